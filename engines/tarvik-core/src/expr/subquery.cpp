// Subqueries in expressions: binding the outer columns they use to placeholders past the
// statement's parameters, and folding uncorrelated ones.
//
// The outer columns are found by name (free_column_refs): a reference that no level of the
// subquery answers and that this scope has becomes `$n`, numbered past the parameters the
// subquery will run with, the same column always the same placeholder. A reference inside a
// nested subquery is bound here too: the nested query runs within this one, whose parameters
// end with these outer values. Nothing runs before the binding is done, so no value of an
// outer column is ever guessed.

#include <algorithm>
#include <string>

#include "expr/compile_internal.hpp"
#include "expr/value_ops.hpp"
#include "tarvik-core/expr/callbacks.hpp"
#include "tarvik-sql/conjuncts.hpp"
#include "tarvik-sql/walk.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

using namespace ev;

namespace {

// The subquery node that runs `query` for a row, with the outer row's columns `outer` bound to
// its placeholders; `lookup`, when given, answers the rows it can without a run.
Expr subquery_node(std::unique_ptr<sql::Query> query, SubqueryKind kind, std::vector<std::uint32_t> outer,
                   bool negated, std::shared_ptr<TieLookup> lookup = nullptr) {
  auto sub = std::make_shared<SubqueryExpr>();
  sub->query = std::move(query);
  sub->kind = kind;
  sub->outer_columns = std::move(outer);
  sub->lookup = std::move(lookup);
  Expr e;
  e.kind = ExprKind::Subquery;
  e.negated = negated;
  e.subquery = std::move(sub);
  return e;
}

// The outer references one subquery may bind, one fewer than this.
constexpr std::size_t kMaxOuterReferences = 32;

// The column of `scope` that a reference left free by the subquery names, read as the
// compiler reads c, t.c and public.t.c; none when the scope has no such column.
std::expected<std::optional<std::uint32_t>, SqlError> outer_column(const CompileScope& scope, const sql::ColumnRef& c) {
  const auto& p = c.parts;
  if (p.size() == 1) return lookup_column(scope.columns, std::nullopt, ident_to_name(p[0]));
  if (p.size() == 2) return lookup_column(scope.columns, ident_to_name(p[0]), ident_to_name(p[1]));
  if (p.size() == 3 && !p[0].quoted && p[0].value == "public")
    return lookup_column(scope.columns, ident_to_name(p[1]), ident_to_name(p[2]));
  return std::optional<std::uint32_t>{};
}

// Whether the expression holds one of the placeholders [first, first + count).
bool mentions_outer(const sql::Expr& e, int first, std::size_t count) {
  bool found = false;
  sql::visit(e, [&](const sql::Expr& x) {
    if (const auto* p = x.as<sql::Param>(); p && p->number >= first && p->number < first + static_cast<int>(count)) {
      found = true;
      return sql::Walk::Stop;
    }
    return sql::Walk::Continue;
  });
  return found;
}

// Whether the outer side of a tie gives one value for the outer row however often and
// wherever it is evaluated: placeholders, constants, operators and repeatable built-in
// functions over them; no column of the subquery, no other function, no subquery.
bool outer_side_form(const sql::Expr& e) {
  bool usable = true;
  sql::visit(e, [&](const sql::Expr& n) {
    const auto* op = n.as<sql::BinaryOp>();
    const auto* call = n.as<sql::FunctionCall>();
    if ((op && !op->schema.empty()) ||
        !(op || (call && repeatable_builtin_call(*call)) || n.is<sql::Param>() || n.is<sql::Literal>() ||
          n.is<sql::TypedString>() || n.is<sql::UnaryOp>() || n.is<sql::Cast>())) {
      usable = false;
      return sql::Walk::Stop;
    }
    return sql::Walk::Continue;
  });
  return usable;
}

// The inner values a lookup holds at most; past them the subquery runs per row as written.
constexpr std::size_t kMaxLookupValues = 2'000'000;

// One equality of the subquery's condition between a column of its table and an expression
// of the outer row.
struct Tie {
  const sql::Expr* inner = nullptr;  // a column reference
  const sql::Expr* outer = nullptr;  // over placeholders of the outer row only
};

// The value rows of `ties` under the conditions `rest` of the subquery's one table: one run,
// none when it fails or holds too many values.
std::optional<QueryRows> tie_values(ExecCallbacks& cb, const sql::Query& query, const std::vector<Tie>& ties,
                                    std::vector<sql::Expr> rest) {
  const auto& select = std::get<sql::Select>(query.body);
  sql::Query values = query;
  auto& body = std::get<sql::Select>(values.body);
  body.items.clear();
  for (const Tie& t : ties) body.items.push_back(sql::SelectItem{*t.inner, std::nullopt});
  body.distinct = sql::Select::Distinct::None;
  if (rest.empty())
    body.where.reset();
  else if (rest.size() == 1)
    body.where = std::move(rest.front());
  else
    body.where = sql::Expr(sql::BoolExpr{sql::BoolExpr::Kind::And, std::move(rest)}, select.where->location);
  values.limit.reset();
  auto rows = cb.run_subquery(values, {});
  if (!rows || rows->column_count != ties.size() || rows->rows.size() > kMaxLookupValues / ties.size())
    return std::nullopt;
  return std::move(*rows);
}

// The outer side of a tie compiled over the outer row: the placeholders [first, ...) become
// the outer columns they stand for.
std::optional<Expr> compile_outer_side(const CompileScope& scope, const sql::Expr& side, int first,
                                       const std::vector<std::uint32_t>& outer) {
  if (const auto* p = side.as<sql::Param>(); p && p->number >= first)
    return Expr::of(ExprKind::Column, outer[static_cast<std::size_t>(p->number - first)]);
  CompileScope params;
  params.principal = scope.principal;
  params.statement_time = scope.statement_time;
  params.params = scope.params;
  params.params.resize(scope.params.size() + outer.size());
  auto compiled = compile_expr_ungrouped(params, side);
  if (!compiled) return std::nullopt;
  const auto own = static_cast<std::uint32_t>(scope.params.size());
  visit_expr_nodes(*compiled, [&](Expr& n) {
    if (n.kind == ExprKind::Param && n.index >= own) n = Expr::of(ExprKind::Column, outer[n.index - own]);
  });
  return std::move(*compiled);
}

// EXISTS over one stored table whose only ties to the outer row are equalities between a
// column that no key or index of the table leads and an expression of the outer row: run for
// each outer row, it would read the whole table each time. The tied columns' values under its
// other conditions are read once instead, and each outer row looked up among them: EXISTS
// holds where its values are there, and a null, or values not there, give false, as the
// subquery would. `query` has its outer references bound to the placeholders from `first`
// (of outer row positions `outer`). None when the subquery has another form, or its one run
// fails: it then runs per row as written, and fails where it is reached.
//
// One tie to a plain outer column becomes a membership test among the values; any other set
// of ties the subquery's lookup (TieLookup), which leaves to the subquery the rows it cannot
// answer.
std::optional<Expr> exists_as_lookup(ExecCallbacks& cb, const CompileScope& scope, const sql::Query& query,
                                     int first, const std::vector<std::uint32_t>& outer, bool negated) {
  const auto* select = std::get_if<sql::Select>(&query.body);
  if (!select || query.with || !query.order_by.empty() || query.offset || query.with_ties || !query.locking.empty())
    return std::nullopt;
  if (query.limit) {
    // LIMIT n of a positive n keeps a row where there is one.
    const auto* lit = query.limit->as<sql::Literal>();
    if (!lit || lit->kind != sql::Literal::Kind::Number || lit->value.empty() ||
        lit->value.find_first_not_of("0123456789") != std::string::npos || lit->value.find_first_not_of('0') == std::string::npos)
      return std::nullopt;
  }
  if (select->from.size() != 1 || !select->where || !select->group_by.empty() || select->having ||
      !select->windows.empty() || select->distinct == sql::Select::Distinct::On)
    return std::nullopt;
  const auto* table = std::get_if<sql::TableName>(&select->from.front().node);
  if (!table || (table->alias && !table->alias->columns.empty())) return std::nullopt;
  // The select list is never looked at by EXISTS; only one that cannot fail or aggregate is
  // left out.
  for (const auto& item : select->items)
    if (!item.expr.is<sql::Literal>() && !item.expr.is<sql::ColumnRef>()) return std::nullopt;
  const std::vector<const sql::Expr*> conjuncts = sql::conjuncts(*select->where);
  std::vector<Tie> ties;
  std::vector<sql::Expr> rest;
  for (const sql::Expr* c : conjuncts) {
    if (!mentions_outer(*c, first, outer.size())) {
      rest.push_back(*c);
      continue;
    }
    const auto* eq = c->as<sql::BinaryOp>();
    if (!eq || eq->op != "=" || !eq->schema.empty()) return std::nullopt;
    const auto is_column = [](const sql::Expr& e) {
      const auto* ref = e.as<sql::ColumnRef>();
      return ref && !ref->star && !ref->parts.empty();
    };
    const auto is_outer = [&](const sql::Expr& e) { return mentions_outer(e, first, outer.size()) && outer_side_form(e); };
    if (is_column(*eq->left) && is_outer(*eq->right))
      ties.push_back(Tie{&*eq->left, &*eq->right});
    else if (is_column(*eq->right) && is_outer(*eq->left))
      ties.push_back(Tie{&*eq->right, &*eq->left});
    else
      return std::nullopt;
  }
  if (ties.empty() || ties.size() >= kMaxOuterReferences) return std::nullopt;
  for (const Tie& t : ties)
    if (!cb.unkeyed_column(select->from.front(), ident_to_name(t.inner->as<sql::ColumnRef>()->parts.back())))
      return std::nullopt;

  const auto* plain = ties.front().outer->as<sql::Param>();
  if (ties.size() == 1 && outer.size() == 1 && plain) {
    auto rows = tie_values(cb, query, ties, std::move(rest));
    if (!rows) return std::nullopt;
    Expr in;
    in.kind = ExprKind::InList;
    in.children.reserve(rows->rows.size() + 1);
    in.children.push_back(Expr::of(ExprKind::Column, outer.front()));
    for (auto& row : rows->rows)
      if (!row.empty() && !row[0].is_null()) in.children.push_back(Expr::constant(std::move(row[0])));
    index_in_list(in);
    Expr holds;
    holds.kind = ExprKind::IsBool;
    holds.truth = true;
    holds.negated = negated;
    holds.children.push_back(std::move(in));
    return holds;
  }

  auto lookup = std::make_shared<TieLookup>();
  for (const Tie& t : ties) {
    auto side = compile_outer_side(scope, *t.outer, first, outer);
    if (!side) return std::nullopt;
    lookup->outer_sides.push_back(std::move(*side));
  }
  auto rows = tie_values(cb, query, ties, std::move(rest));
  if (!rows) return std::nullopt;
  const std::size_t width = ties.size();
  lookup->kinds.assign(width, Value::Kind::Null);
  lookup->values.reserve(rows->rows.size() * width);
  for (auto& row : rows->rows) {
    if (std::ranges::any_of(row, [](const Value& v) { return v.is_null(); })) continue;
    for (std::size_t i = 0; i < width; ++i) {
      const Value::Kind k = row[i].kind();
      if ((k != Value::Kind::Int && k != Value::Kind::Text) || (lookup->kinds[i] != Value::Kind::Null && lookup->kinds[i] != k))
        return std::nullopt;
      lookup->kinds[i] = k;
      lookup->values.push_back(std::move(row[i]));
    }
  }
  const auto held = static_cast<std::uint32_t>(lookup->values.size() / width);
  lookup->order.resize(held);
  for (std::uint32_t r = 0; r < held; ++r) lookup->order[r] = r;
  const auto less = [&](std::uint32_t a, std::uint32_t b) {
    const Value* x = lookup->values.data() + std::size_t{a} * width;
    const Value* y = lookup->values.data() + std::size_t{b} * width;
    for (std::size_t i = 0; i < width; ++i)
      if (auto c = x[i].compare(y[i]).value().value(); c != 0) return c < 0;
    return false;
  };
  std::sort(lookup->order.begin(), lookup->order.end(), less);

  return subquery_node(std::make_unique<sql::Query>(query), SubqueryKind::Exists, outer, negated, std::move(lookup));
}

}  // namespace

std::expected<Value, SqlError> subquery_rows_value(SubqueryKind kind, bool negated, const QueryRows& rows) {
  if (kind == SubqueryKind::Exists) return vbool(rows.rows.empty() == negated);
  if (rows.column_count != 1) return std::unexpected(SqlError::make(sqlstate::syntax_error, "subquery must return only one column"));
  if (rows.rows.empty()) return vnull();
  if (rows.rows.size() > 1) {
    return std::unexpected(
        SqlError::make(sqlstate::cardinality_violation, "more than one row returned by a subquery used as an expression"));
  }
  return rows.rows[0].empty() ? vnull() : rows.rows[0][0];
}

std::expected<Expr, SqlError> compile_subquery(const CompileScope& scope, GroupingScope& grouping,
                                               const sql::Query& query, SubqueryKind kind,
                                               std::optional<Expr> needle, bool negated) {
  ExecCallbacks* cb = current_exec_callbacks();
  if (!cb) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "subqueries are not supported here"));
  auto copy = std::make_unique<sql::Query>(query);
  // One list entry, and one placeholder, per form written (a and t.a are two), as the
  // evaluator passes one value per entry.
  std::vector<std::uint32_t> outer;
  std::vector<std::vector<std::string>> forms;
  for (sql::Expr* ref : TARVIK_TRY(free_column_refs(*cb, *copy))) {
    const auto& column = *ref->as<sql::ColumnRef>();
    auto pos = TARVIK_TRY(outer_column(scope, column));
    if (!pos) continue;
    std::vector<std::string> form;
    for (const auto& part : column.parts) form.push_back(ident_to_name(part));
    // Over a grouped query the subquery runs once per group, so an outer column it reads must
    // be one the group fixes; any other would be read from one row of the group chosen by
    // chance. Inside an aggregate's arguments the grouping is not in force and every row is
    // read.
    if (grouping.active() &&
        std::find(grouping.group_columns.begin(), grouping.group_columns.end(), *pos) == grouping.group_columns.end()) {
      std::string written;
      for (const auto& part : form) written += (written.empty() ? "" : ".") + part;
      return std::unexpected(SqlError::make(sqlstate::grouping_error,
                                            "subquery uses ungrouped column \"" + written + "\" from outer query"));
    }
    std::size_t slot = 0;
    while (slot < forms.size() && forms[slot] != form) ++slot;
    if (slot == forms.size()) {
      if (slot + 1 >= kMaxOuterReferences)
        return std::unexpected(SqlError::make(sqlstate::program_limit_exceeded, "the subquery refers to too many outer columns"));
      forms.push_back(std::move(form));
      outer.push_back(*pos);
    }
    *ref = sql::Expr(sql::Param{static_cast<int>(scope.params.size() + slot + 1)}, ref->location);
  }
  // A correlated subquery runs for each row; an uncorrelated one runs once, now. One whose run
  // fails on its data (not on its names or its form) is left to run where it is reached, so
  // that it fails only if it is: under a CASE branch not taken, or for no row at all.
  if (kind == SubqueryKind::Exists && !outer.empty()) {
    if (auto lookup = exists_as_lookup(*cb, scope, *copy, static_cast<int>(scope.params.size() + 1), outer, negated))
      return std::move(*lookup);
  }
  std::expected<QueryRows, SqlError> result;
  if (outer.empty()) {
    result = kind == SubqueryKind::In ? cb->run_kept_subquery(*copy) : cb->run_subquery(*copy, {});
    if (!result && (result.error().code.starts_with("42") || result.error().code.starts_with("0A")))
      return std::unexpected(std::move(result.error()));
  }
  if (!outer.empty() || !result) {
    Expr e = subquery_node(std::move(copy), kind, std::move(outer), negated);
    if (needle) e.children.push_back(std::move(*needle));
    return e;
  }
  const QueryRows& rows = *result;
  if (kind == SubqueryKind::In) {
    if (rows.column_count != 1) {
      return std::unexpected(SqlError::make(sqlstate::syntax_error, "subquery must return only one column"));
    }
    Expr e;
    e.kind = ExprKind::InList;
    e.negated = negated;
    e.children.push_back(std::move(*needle));
    for (const auto& row : rows.rows) e.children.push_back(Expr::constant(row.empty() ? vnull() : row[0]));
    index_in_list(e);
    return e;
  }
  return Expr::constant(TARVIK_TRY(subquery_rows_value(kind, negated, rows)));
}

}  // namespace tarvik::core
