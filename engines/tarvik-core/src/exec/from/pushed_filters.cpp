// Conditions pushed into the FROM items they name: a conjunct of the WHERE clause, or of an ON
// condition, that names the columns of one table alone narrows that table's rows as it is
// read, so that a join pairs only the rows that can meet it and holds no others.
//
// A conjunct goes down through the joins between its clause and the table as far as the
// rows it would drop are dropped anyway: through inner and cross joins, and into the preserved
// (left) side of a LEFT join. A WHERE conjunct never goes into a LEFT join's nullable side, which
// it sees null-extended; an ON conjunct of a LEFT join that names its nullable side alone goes
// there (a right row that fails it matches no left row), and one that names the preserved side
// alone stays (every left row is kept, matched or not).
//
// Pushing changes no answer and raises no error: the conjunct is made only of nodes that
// depend on nothing but its columns, constants and parameters (as the comma list's early
// conjuncts are), a row it cannot be evaluated on is kept, and the WHERE clause and each ON
// condition are still evaluated in full where they stand, which reports that row's error if
// the row reaches them. It also chooses how the table is read, as a WHERE clause does for a
// table read alone.

#include <algorithm>
#include <type_traits>

#include "exec/from/join_terms.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/exec/views.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "tarvik-sql/conjuncts.hpp"
#include "tarvik-sql/walk.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::core {

sql::Expr conjunction(const std::vector<const sql::Expr*>& terms) {
  if (terms.size() == 1) return *terms.front();
  sql::BoolExpr all;
  all.kind = sql::BoolExpr::Kind::And;
  for (const auto* t : terms) all.args.push_back(*t);
  return sql::Expr(std::move(all));
}

void append_where_conjuncts(const sql::Expr& where, std::vector<const sql::Expr*>& out) {
  const std::size_t written = out.size();
  sql::append_conjuncts(where, out);
  const std::size_t end = out.size();
  for (std::size_t i = written; i < end; ++i) sql::append_conjuncts_of_every_branch(*out[i], out);
}

bool pure_node(const sql::Expr& e) {
  const auto* like = e.as<sql::Like>();
  return (like && like->kind != sql::Like::Kind::Similar) || e.is<sql::ColumnRef>() || e.is<sql::Literal>() || e.is<sql::TypedString>() || e.is<sql::Param>() ||
         e.is<sql::UnaryOp>() || e.is<sql::BinaryOp>() || e.is<sql::BoolExpr>() || e.is<sql::IsNull>() ||
         e.is<sql::IsBool>() || e.is<sql::IsDistinct>() || e.is<sql::InList>() || e.is<sql::Between>() ||
         e.is<sql::Cast>() || e.is<sql::Case>();
}

bool repeatable_node(const sql::Expr& e) {
  const auto* call = e.as<sql::FunctionCall>();
  return pure_node(e) || (call && repeatable_builtin_call(*call));
}

bool qualifiers_of(const sql::TableRef& t, std::vector<std::string>& out) {
  return std::visit(
      [&](const auto& node) -> bool {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, sql::Join>) {
          if (node.alias) {
            out.push_back(ident_to_name(node.alias->name));
            return true;
          }
          return qualifiers_of(*node.left, out) && qualifiers_of(*node.right, out);
        } else if constexpr (std::is_same_v<T, sql::TableName>) {
          if (node.alias) {
            out.push_back(ident_to_name(node.alias->name));
            return true;
          }
          if (node.name.parts.empty()) return false;
          out.push_back(ident_to_name(node.name.parts.back()));
          return true;
        } else {
          if (!node.alias) return false;
          out.push_back(ident_to_name(node.alias->name));
          return true;
        }
      },
      t.node);
}

const std::vector<const sql::Expr*>* PushedFilters::of(const sql::TableRef& item) const {
  for (const auto& i : items)
    if (i.item == &item) return &i.conjuncts;
  return nullptr;
}

namespace {

std::string last_part(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

}  // namespace

std::optional<std::vector<ScopeColumn>> known_columns(ExecContext& ctx, const sql::TableRef& t, bool views) {
  if (const auto* j = std::get_if<sql::Join>(&t.node)) {
    if (j->alias || j->natural) return std::nullopt;
    auto left = known_columns(ctx, *j->left, views);
    if (!left) return std::nullopt;
    auto right = known_columns(ctx, *j->right, views);
    if (!right) return std::nullopt;
    left->insert(left->end(), right->begin(), right->end());
    return left;
  }
  const auto* table = std::get_if<sql::TableName>(&t.node);
  if (!table || table->name.parts.empty() || (table->alias && !table->alias->columns.empty())) return std::nullopt;
  if (table->name.parts.size() == 1) {
    // A WITH query's rows are made before the FROM clause that reads them: its columns are
    // those rows' columns, under the name it is read by.
    const std::string name = ident_to_name(table->name.parts[0]);
    if (auto cte = ctx.ctes.find(name); cte != ctx.ctes.end()) {
      if (!cte->second) return std::nullopt;
      const std::string qualifier = table->alias ? ident_to_name(table->alias->name) : name;
      std::vector<ScopeColumn> out;
      for (const auto& c : cte->second->columns) out.push_back(ScopeColumn{qualifier, c.name});
      return out;
    }
  }
  auto resolved = resolve_relation_name(table->name);
  if (!resolved) return std::nullopt;
  auto view = find_view(ctx.tx, *resolved);
  if (!view) return std::nullopt;
  const std::string qualifier = table->alias ? ident_to_name(table->alias->name) : last_part(*resolved);
  std::vector<ScopeColumn> out;
  if (*view) {
    if (!views) return std::nullopt;
    for (const auto& c : (*view)->def.columns) out.push_back(ScopeColumn{qualifier, c});
    return out;
  }
  auto def = require_shared_table(ctx, *resolved);
  if (!def) return std::nullopt;
  out.reserve((*def)->columns.size());
  for (const auto& c : (*def)->columns) out.push_back(table_scope_column(qualifier, c));
  return out;
}

std::optional<int> operand_side(const sql::Expr& e, const ColumnSide& side_of) {
  std::optional<int> side;
  bool usable = true;
  sql::visit(e, [&](const sql::Expr& n) {
    if (!repeatable_node(n)) {
      usable = false;
      return sql::Walk::Stop;
    }
    const auto* c = n.as<sql::ColumnRef>();
    if (!c) return sql::Walk::Continue;
    const std::optional<int> here = c->star ? std::nullopt : side_of(*c);
    if (!here || (side && *side != *here)) {
      usable = false;
      return sql::Walk::Stop;
    }
    side = here;
    return sql::Walk::Continue;
  });
  if (!usable) return std::nullopt;
  return side;
}

std::optional<int> column_side(const sql::ColumnRef& c, const std::vector<ScopeColumn>& left,
                               const std::vector<ScopeColumn>& right) {
  if (c.star || c.parts.empty() || c.parts.size() > 2) return std::nullopt;
  std::optional<std::string> qualifier;
  if (c.parts.size() == 2) qualifier = ident_to_name(c.parts[0]);
  const std::string name = ident_to_name(c.parts.back());
  auto l = lookup_column(left, qualifier, name);
  auto r = lookup_column(right, qualifier, name);
  if (!l || !r || l->has_value() == r->has_value()) return std::nullopt;
  return l->has_value() ? 0 : 1;
}

namespace {

// A FROM item as the planning sees it before it is opened: its columns when its stored
// definitions give them, and the qualifiers they go by.
struct Unit {
  std::optional<std::vector<ScopeColumn>> columns;
  std::vector<std::string> qualifiers;
  bool qualifiers_known = false;
};

Unit unit_of(ExecContext& ctx, const sql::TableRef& t) {
  Unit u;
  u.columns = known_columns(ctx, t);
  u.qualifiers_known = qualifiers_of(t, u.qualifiers);
  return u;
}

// The one unit whose columns the conjunct names, when it may be pushed there: it is made of
// pure nodes only and names at least one column, and each column it names is one column of
// that unit among the columns of all the units. An unqualified name needs every unit's columns
// known; a qualified one the columns of its qualifier's unit, and the qualifiers of the units
// whose columns are not known.
//
// `column IN (SELECT ...)` over an uncorrelated subquery counts as pure where the statement
// keeps its subqueries' rows: the subquery then runs once for the statement, so the pushed
// conjunct, its key lookups and the clause it comes from all see one set of rows.
bool kept_in_subquery(const ExecContext& ctx, const sql::Expr& e) {
  const auto* s = e.as<sql::Subquery>();
  if (!s || s->kind != sql::Subquery::Kind::In || s->negated || !s->needle || !ctx.kept_subquery_rows) return false;
  auto contained = query_is_self_contained(*s->query);
  return contained && *contained;
}

std::optional<std::size_t> sole_unit(const ExecContext& ctx, const sql::Expr& conjunct, const std::vector<Unit>& units) {
  std::vector<ScopeColumn> known;
  std::vector<std::size_t> owner;
  bool all_known = true;
  for (std::size_t u = 0; u < units.size(); ++u) {
    if (!units[u].columns) {
      all_known = false;
      continue;
    }
    known.insert(known.end(), units[u].columns->begin(), units[u].columns->end());
    owner.insert(owner.end(), units[u].columns->size(), u);
  }
  std::optional<std::size_t> sole;
  bool usable = true;
  sql::ExprVisitor place_names;
  place_names = [&](const sql::Expr& e) {
    if (kept_in_subquery(ctx, e)) {
      if (!sql::visit(**e.as<sql::Subquery>()->needle, place_names)) return sql::Walk::Stop;
      return sql::Walk::Skip;
    }
    if (!pure_node(e)) {
      usable = false;
      return sql::Walk::Stop;
    }
    const auto* c = e.as<sql::ColumnRef>();
    if (!c) return sql::Walk::Continue;
    if (c->star || c->parts.empty() || c->parts.size() > 2) {
      usable = false;
      return sql::Walk::Stop;
    }
    std::optional<std::string> qualifier;
    if (c->parts.size() == 2) qualifier = ident_to_name(c->parts[0]);
    if (!all_known) {
      bool clear = qualifier.has_value();
      for (const auto& u : units) {
        if (u.columns) continue;
        clear = clear && u.qualifiers_known &&
                std::find(u.qualifiers.begin(), u.qualifiers.end(), *qualifier) == u.qualifiers.end();
      }
      if (!clear) {
        usable = false;
        return sql::Walk::Stop;
      }
    }
    auto at = lookup_column(known, qualifier, ident_to_name(c->parts.back()));
    if (!at || !*at || (sole && *sole != owner[**at])) {
      usable = false;
      return sql::Walk::Stop;
    }
    sole = owner[**at];
    return sql::Walk::Continue;
  };
  sql::visit(conjunct, place_names);
  if (!usable) return std::nullopt;
  return sole;
}

void push_to(const sql::TableRef& item, std::vector<const sql::Expr*> conjuncts, PushedFilters& out) {
  if (conjuncts.empty()) return;
  for (auto& i : out.items) {
    if (i.item != &item) continue;
    i.conjuncts.insert(i.conjuncts.end(), conjuncts.begin(), conjuncts.end());
    return;
  }
  out.items.push_back(PushedFilters::Item{&item, std::move(conjuncts)});
}

// Places conjuncts that may narrow the rows of `t` (each names its columns alone, and `t`'s
// rows reach the clause they come from unpadded) and the ON conjuncts of the joins inside it.
void place(ExecContext& ctx, const sql::TableRef& t, std::vector<const sql::Expr*> conjuncts, PushedFilters& out) {
  const auto* j = std::get_if<sql::Join>(&t.node);
  if (!j) {
    push_to(t, std::move(conjuncts), out);
    return;
  }
  const bool left_join = j->kind == sql::Join::Kind::Left;
  if (j->alias || j->natural ||
      (j->kind != sql::Join::Kind::Inner && j->kind != sql::Join::Kind::Cross && !left_join))
    return;
  const std::vector<Unit> sides{unit_of(ctx, *j->left), unit_of(ctx, *j->right)};
  std::vector<const sql::Expr*> to_left, to_right;
  for (const auto* c : conjuncts) {
    const auto side = sole_unit(ctx, *c, sides);
    if (side == 0u)
      to_left.push_back(c);
    else if (side == 1u && !left_join)
      to_right.push_back(c);
  }
  if (j->on && j->kind != sql::Join::Kind::Cross) {
    std::vector<const sql::Expr*> terms;
    sql::append_conjuncts(*j->on, terms);
    for (const auto* c : terms) {
      const auto side = sole_unit(ctx, *c, sides);
      if (side == 0u && !left_join)
        to_left.push_back(c);
      else if (side == 1u)
        to_right.push_back(c);
    }
  }
  place(ctx, *j->left, std::move(to_left), out);
  place(ctx, *j->right, std::move(to_right), out);
}

// The columns a compiled condition reads, marked in `read`; false when it holds a subquery.
bool mark_columns(const Expr& e, std::vector<bool>& read) {
  if (e.kind == ExprKind::Subquery) return false;
  if (e.kind == ExprKind::Column && e.index < read.size()) read[e.index] = true;
  for (const auto& c : e.children)
    if (!mark_columns(c, read)) return false;
  return true;
}

// Takes a FROM item's rows as it reads them and passes on those the pushed condition does not
// rule out: a row on which it is false or null is dropped, one it cannot be evaluated on (or
// every row, when it does not compile over the item's columns) goes on. They go to the sink
// when it takes them, and are kept here otherwise, within the bound the item keeps.
class PushedFilter final : public JoinedRows {
 public:
  PushedFilter(ExecContext& ctx, const sql::Expr& condition, JoinedRows* sink)
      : ctx_(ctx), condition_(condition), sink_(sink) {}

  bool open(const RowFeedShape& shape) override {
    if (auto c = compile_expr_ungrouped(statement_scope(ctx_, shape.columns), condition_)) compiled_ = std::move(*c);
    RowFeedShape passed = shape;
    // The rows met the pushed conjuncts, not the whole clause they came from.
    passed.filtered = false;
    streaming_ = sink_ && sink_->open(passed);
    if (!streaming_) {
      kept_.columns = shape.columns;
      kept_.types = shape.types;
      kept_bound_ = shape.kept_bound;
      past_bound_ = shape.past_bound;
    }
    taken_ = true;
    return true;
  }
  SqlResult<bool> row(std::span<const Value> left, std::span<const Value> right,
                      std::optional<std::size_t> right_row) override {
    if (compiled_) {
      auto meets = eval_condition(*compiled_, EvalInput{left, ctx_.params, {}});
      if (meets && !*meets) return true;
      unmet_ = unmet_ || !meets;
    }
    if (streaming_) return sink_->row(left, right, right_row);
    if (kept_.rows.size() >= kept_bound_) [[unlikely]]
      return std::unexpected(past_bound_ ? *past_bound_ : too_many_joined_rows());
    TARVIK_TRY(kept_.held.add_row(left));
    kept_.rows.emplace_back(left.begin(), left.end());
    return true;
  }
  // Kept rows are read whole by the join after them.
  const std::vector<bool>* columns_read() const override {
    if (!streaming_) return nullptr;
    const std::vector<bool>* after = sink_->columns_read();
    if (!after || !compiled_) return after;
    read_ = *after;
    if (!mark_columns(*compiled_, read_)) return nullptr;
    return &read_;
  }

  bool taken() const { return taken_; }
  bool streaming() const { return streaming_; }
  RowSet& kept() { return kept_; }
  // Whether every row passed on met the condition: it compiled, and no row failed it.
  bool met() const { return compiled_ && !unmet_; }

 private:
  ExecContext& ctx_;
  const sql::Expr& condition_;
  JoinedRows* sink_;
  std::optional<Expr> compiled_;
  bool taken_ = false;
  bool streaming_ = false;
  bool unmet_ = false;
  RowSet kept_;
  std::size_t kept_bound_ = SIZE_MAX;
  std::optional<SqlError> past_bound_;
  mutable std::vector<bool> read_;
};

}  // namespace

SqlResult<void> narrow_rows(ExecContext& ctx, RowSet& rows, const sql::Expr& condition) {
  auto compiled = compile_expr_ungrouped(statement_scope(ctx, rows.columns), condition);
  if (!compiled) return {};
  std::size_t kept = 0;
  for (auto& row : rows.rows) {
    auto meets = eval_condition(*compiled, EvalInput{row, ctx.params, {}});
    if (meets && !*meets) {
      rows.held.give_back(row_bytes(row));
      std::vector<Value>().swap(row);
      continue;
    }
    if (&rows.rows[kept] != &row) rows.rows[kept] = std::move(row);
    ++kept;
  }
  rows.rows.resize(kept);
  return {};
}

PushedFilters plan_pushed_filters(ExecContext& ctx, const std::vector<sql::TableRef>& from, const sql::Expr* where) {
  PushedFilters out;
  std::vector<std::vector<const sql::Expr*>> named(from.size());
  // One item read alone takes the whole WHERE clause as it is.
  const bool alone = from.size() == 1 && !std::holds_alternative<sql::Join>(from.front().node);
  if (where && !alone) {
    std::vector<const sql::Expr*> conjuncts;
    append_where_conjuncts(*where, conjuncts);
    std::vector<Unit> units;
    for (const auto& item : from) units.push_back(unit_of(ctx, item));
    for (const auto* c : conjuncts) {
      if (auto u = sole_unit(ctx, *c, units))
        named[*u].push_back(c);
      else if (from.size() == 1)
        // The clause's only item is a join whose columns are not all known before it runs (a
        // subquery in it): each join inside places the conjunct by its own sides, or keeps it.
        named[0].push_back(c);
    }
    out.where_terms = std::move(conjuncts);
  }
  for (std::size_t i = 0; i < from.size(); ++i) {
    if (alone) break;
    place(ctx, from[i], std::move(named[i]), out);
  }
  return out;
}

SqlResult<RowSet> open_pushed_item(ExecContext& ctx, const sql::TableRef& item, const PushedFilters& pushed,
                                   JoinedRows* sink, bool* met) {
  if (met) *met = false;
  const auto* conjuncts = pushed.of(item);
  if (!conjuncts) return open_from_item(ctx, item, nullptr, sink);
  const sql::Expr condition = conjunction(*conjuncts);
  PushedFilter filter(ctx, condition, sink);
  RowSet rows = TARVIK_TRY(open_from_item(ctx, item, &condition, &filter));
  rows.filtered = false;
  if (filter.taken() && !filter.streaming()) {
    if (met) *met = filter.met();
    return std::move(filter.kept());
  }
  if (!filter.taken()) TARVIK_TRY(narrow_rows(ctx, rows, condition));
  return rows;
}

}  // namespace tarvik::core
