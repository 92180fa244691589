// The whole FROM clause: the items of each entry joined left to right, the entries of a
// comma list combined by inner join, earlier entries on the left.
//
// A comma list with a WHERE clause does not build its cross product first: each conjunct of
// the WHERE that names columns of the entries alone (and nothing that could run differently
// when evaluated once more, such as a function or a subquery) joins the entries as soon as the
// last entry it names is joined, so that a conjunct equating two entries becomes a key of that
// hash join. The WHERE clause is still evaluated in full over the joined rows: a conjunct that
// fails to evaluate here keeps its row, so that the error, if the row reaches the WHERE, is
// reported there as before. Dropping a row early that the WHERE would drop changes nothing
// else.
//
// A conjunct that names one entry alone narrows that entry's rows before it joins: as the
// entry is read when it can be pushed there (see pushed_filters.cpp), over its opened rows
// otherwise.
//
// The entries are joined in their order when each one is connected by a conjunct to those
// before it, and the rows keep the cross product's order. Otherwise an entry that a conjunct
// connects to those already joined goes first, so that two entries no condition relates are
// not paired into their cross product while a condition could pair them; entries that no
// conjunct connects at all are joined as groups of their own, paired smallest first. The rows
// then come in the order of that join, with their columns in the clause's order.
//
// Inner and cross joins written with JOIN are one join of their tables too: when one of them,
// as written, has no ON conjunct relating its two sides, its tables (and those of the comma
// list around it) are joined by the same rule, their ON conjuncts beside the WHERE's. Outer
// joins keep their place: a LEFT join is one table of that join, its nullable side joined
// inside it as written.

#include <algorithm>

#include "exec/from/join_terms.hpp"
#include "tarvik-core/exec/from.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/exec/views.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "tarvik-sql/walk.hpp"
#include "tarvik-base/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

// The left side of a cross join offered to the sink as the left item makes its rows: each one
// is paired with every right row as it comes, in the order the join gives its pairs, so that
// neither the left rows nor the pairs are kept and a LIMIT stops the left item too. The sink
// is told the rows come in the left item's order.
class CrossJoinFeed final : public JoinedRows {
 public:
  CrossJoinFeed(const RowSet& right, JoinedRows& sink) : right_(right), sink_(sink) {}

  bool open(const RowFeedShape& left) override {
    // A qualifier named on both sides is the join's error to report, over the kept rows.
    for (const auto& r : right_.columns)
      for (const auto& l : left.columns)
        if (r.relation == l.relation) return false;
    columns_ = left.columns;
    columns_.insert(columns_.end(), right_.columns.begin(), right_.columns.end());
    types_ = left.types;
    types_.insert(types_.end(), right_.types.begin(), right_.types.end());
    RowFeedShape shape{columns_, types_, left.columns.size()};
    if (!left.single_row) {
      shape.order = left.order;
      shape.fixed = left.fixed;
      shape.descending = left.descending;
    }
    shape.kept_bound = std::min(left.kept_bound, kMaxJoinedRows);
    shape.past_bound = too_many_joined_rows();
    taken_ = sink_.open(shape);
    return taken_;
  }
  SqlResult<bool> row(std::span<const Value> left, std::span<const Value>, std::optional<std::size_t>) override {
    for (std::size_t i = 0; i < right_.rows.size(); ++i) {
      TARVIK_TRY(check_interrupt());
      if (!TARVIK_TRY(sink_.row(left, right_.rows[i], i))) return false;
    }
    return true;
  }

  bool taken() const { return taken_; }
  RowSet joined() const {
    RowSet out;
    out.columns = columns_;
    out.types = types_;
    return out;
  }

 private:
  const RowSet& right_;
  JoinedRows& sink_;
  bool taken_ = false;
  std::vector<ScopeColumn> columns_;
  std::vector<std::optional<DataType>> types_;
};

// A cross join of a FROM item and a row set, streamed when the sink takes its rows. The right
// side is made first, so that the left can stream into it; when the right side fails, the
// left is opened as it would have been first, and its error, if any, is the one reported.
// An empty right side pairs with nothing: the left is kept, as any join keeps it.
SqlResult<RowSet> stream_cross_join(ExecContext& ctx, const sql::TableRef& left, const sql::TableRef& right_item,
                                    const PushedFilters& pushed, JoinedRows* sink) {
  auto right = open_pushed_item(ctx, right_item, pushed);
  if (!right) {
    TARVIK_TRY(open_pushed_item(ctx, left, pushed));
    return std::unexpected(std::move(right.error()));
  }
  std::optional<CrossJoinFeed> feed;
  if (sink && !right->rows.empty()) feed.emplace(*right, *sink);
  RowSet current = TARVIK_TRY(open_pushed_item(ctx, left, pushed, feed ? &*feed : nullptr));
  if (feed && feed->taken()) return feed->joined();
  return execute_join(ctx, std::move(current), std::move(*right), nullptr, JoinKind::Inner,
                      feed ? nullptr : sink);
}

// A join with an ON condition whose left side is one FROM item: the right side is made
// first, so that the left can be probed against it row by row as it is read (see probe_join);
// when the right side fails, the left is opened as it would have been first, and its error, if
// any, is the one reported.
//
// Given a sink, the join is the whole FROM clause: when every conjunct of the WHERE clause was
// pushed into the right side of an inner join and every right row met them, every joined row
// meets the WHERE clause, and the sink is told so.
SqlResult<RowSet> probe_join_entry(ExecContext& ctx, const sql::Join& join, const PushedFilters& pushed,
                                   JoinedRows* sink) {
  bool right_met = false;
  auto right = open_pushed_item(ctx, *join.right, pushed, nullptr, &right_met);
  if (!right) {
    TARVIK_TRY(open_pushed_item(ctx, *join.left, pushed));
    return std::unexpected(std::move(right.error()));
  }
  const JoinKind kind = join.kind == sql::Join::Kind::Left ? JoinKind::Left : JoinKind::Inner;
  bool filtered = false;
  if (sink && kind == JoinKind::Inner && right_met && !pushed.where_terms.empty()) {
    const auto* on_right = pushed.of(*join.right);
    filtered = on_right && std::all_of(pushed.where_terms.begin(), pushed.where_terms.end(), [&](const sql::Expr* t) {
                 return std::find(on_right->begin(), on_right->end(), t) != on_right->end();
               });
  }
  return probe_join(ctx, *join.left, pushed, std::move(*right), *join.on, kind, sink, filtered);
}

std::size_t leaf_count(const sql::TableRef& t);
bool plainly_connected(ExecContext& ctx, const sql::TableRef& t);
SqlResult<RowSet> execute_leaves(ExecContext& ctx, std::span<const sql::TableRef> from, const sql::Expr* where,
                                 const PushedFilters& pushed, JoinedRows* sink);

SqlResult<RowSet> execute_written_join(ExecContext& ctx, const sql::Join* join, const PushedFilters& pushed,
                                       JoinedRows* sink);

// A join with an alias, (a JOIN b ON ...) AS j: its columns go by the alias alone, renamed by
// the alias's column list, as the columns of a subquery do. The rows are made whole before
// they are renamed, so no sink sees the names inside.
SqlResult<RowSet> execute_aliased_join(ExecContext& ctx, const sql::Join& join, const PushedFilters& pushed) {
  RowSet rows = TARVIK_TRY(execute_written_join(ctx, &join, pushed, nullptr));
  const auto& names = join.alias->columns;
  if (names.size() > rows.columns.size())
    return std::unexpected(SqlError::make(sqlstate::syntax_error, "too many column names: " + std::to_string(names.size()) +
                                                                      " given for " + std::to_string(rows.columns.size()) +
                                                                      " columns"));
  rows.filtered = false;
  const std::string qualifier = ident_to_name(join.alias->name);
  for (std::size_t i = 0; i < rows.columns.size(); ++i) {
    rows.columns[i].relation = qualifier;
    if (i < names.size()) rows.columns[i].name = ident_to_name(names[i]);
  }
  return rows;
}

// One entry of the FROM clause; `filter` is the WHERE clause of an item read alone, which
// chooses how it is read, and `pushed` what narrows its items' rows.
SqlResult<RowSet> execute_entry(ExecContext& ctx, const sql::TableRef& entry, const sql::Expr* filter,
                                const PushedFilters& pushed, JoinedRows* sink) {
  auto* join = std::get_if<sql::Join>(&entry.node);
  if (!join) return filter ? open_from_item(ctx, entry, filter, sink) : open_pushed_item(ctx, entry, pushed, sink);
  if (join->alias) return execute_aliased_join(ctx, *join, pushed);
  return execute_written_join(ctx, join, pushed, sink);
}

// A join as written, whatever alias it has.
SqlResult<RowSet> execute_written_join(ExecContext& ctx, const sql::Join* join, const PushedFilters& pushed,
                                       JoinedRows* sink) {
  if (join->kind == sql::Join::Kind::Cross && sink && !std::holds_alternative<sql::Join>(join->left->node))
    return stream_cross_join(ctx, *join->left, *join->right, pushed, sink);
  if ((join->kind == sql::Join::Kind::Inner || join->kind == sql::Join::Kind::Left) && join->on && !join->natural &&
      !std::holds_alternative<sql::Join>(join->left->node))
    return probe_join_entry(ctx, *join, pushed, sink);
  // The preserved side of a LEFT join is joined on its own, in the order its conditions allow.
  const sql::TableRef& left = *join->left;
  const bool left_leaves = join->kind == sql::Join::Kind::Left && leaf_count(left) >= 3 && !plainly_connected(ctx, left);
  RowSet current = TARVIK_TRY(left_leaves ? execute_leaves(ctx, std::span(&left, 1), nullptr, pushed, nullptr)
                                          : execute_entry(ctx, left, nullptr, pushed, nullptr));
  // The right item is opened before the operator is looked at, so its errors come first.
  RowSet right = TARVIK_TRY(open_pushed_item(ctx, *join->right, pushed));
  JoinKind kind = JoinKind::Inner;
  switch (join->kind) {
    case sql::Join::Kind::Inner:
    case sql::Join::Kind::Cross:
      break;
    case sql::Join::Kind::Left:
      kind = JoinKind::Left;
      break;
    default:
      return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "only INNER, LEFT and CROSS joins are supported yet"));
  }
  if (join->kind == sql::Join::Kind::Cross) return execute_join(ctx, std::move(current), std::move(right), nullptr, kind, sink);
  if (join->natural) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "NATURAL joins are not supported"));
  std::optional<sql::Expr> condition;
  if (join->on) {
    condition = *join->on;
  } else if (!join->using_columns.empty()) {
    std::string l = current.columns.empty() ? std::string() : current.columns.front().relation;
    std::string r = right.columns.empty() ? std::string() : right.columns.front().relation;
    condition = TARVIK_TRY(using_join_condition(join->using_columns, l, r));
  }
  return execute_join(ctx, std::move(current), std::move(right), condition ? &*condition : nullptr, kind, sink);
}

sql::Expr qualified_column(const std::string& table, const std::string& column) {
  sql::ColumnRef ref;
  ref.parts.push_back(sql::Ident{table, true});
  ref.parts.push_back(sql::Ident{column, true});
  return sql::Expr(std::move(ref));
}

// The entries a conjunct names, in ascending order, when it may join entries early: it names
// at least one column, each one exactly one column of the clause, and is made only of nodes
// whose value depends on nothing but those columns, constants and parameters (repeatable
// built-in functions included).
std::optional<std::vector<std::size_t>> entries_named(const sql::Expr& conjunct, const std::vector<ScopeColumn>& all,
                                                      const std::vector<std::size_t>& entry_of) {
  bool usable = true;
  std::vector<std::size_t> named;
  sql::visit(conjunct, [&](const sql::Expr& e) {
    if (auto* c = e.as<sql::ColumnRef>()) {
      std::optional<std::string> qualifier;
      if (c->star || c->parts.empty() || c->parts.size() > 2) {
        usable = false;
        return sql::Walk::Stop;
      }
      if (c->parts.size() == 2) qualifier = ident_to_name(c->parts[0]);
      auto at = lookup_column(all, qualifier, ident_to_name(c->parts.back()));
      if (!at || !*at) {
        usable = false;
        return sql::Walk::Stop;
      }
      named.push_back(entry_of[**at]);
      return sql::Walk::Continue;
    }
    if (!repeatable_node(e)) {
      usable = false;
      return sql::Walk::Stop;
    }
    return sql::Walk::Continue;
  });
  if (!usable || named.empty()) return std::nullopt;
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  return named;
}

// The order the entries of `members` (ascending) are joined in: the first, then again and
// again the first not yet joined that a conjunct connects to those joined (it names that entry
// and some joined ones, and no other), or the first not yet joined when none is connected. So
// no two entries are paired into their cross product while a condition could pair them.
std::vector<std::size_t> join_order(const std::vector<std::size_t>& members, std::size_t count,
                                    const std::vector<std::vector<std::size_t>>& named) {
  std::vector<std::size_t> order{members.front()};
  std::vector<bool> joined(count, false);
  joined[members.front()] = true;
  while (order.size() < members.size()) {
    std::optional<std::size_t> next;
    for (std::size_t m = 1; m < members.size() && !next; ++m) {
      const std::size_t i = members[m];
      if (joined[i]) continue;
      for (const auto& entries : named) {
        bool names_i = false, names_joined = false, names_other = false;
        for (std::size_t e : entries) {
          if (e == i)
            names_i = true;
          else if (joined[e])
            names_joined = true;
          else
            names_other = true;
        }
        if (names_i && names_joined && !names_other) {
          next = i;
          break;
        }
      }
    }
    if (!next)
      for (std::size_t m = 1; m < members.size() && !next; ++m)
        if (!joined[members[m]]) next = members[m];
    joined[*next] = true;
    order.push_back(*next);
  }
  return order;
}

// The entries that conjuncts naming several entries connect, directly or through others, each
// group ascending and the groups by their first entry.
std::vector<std::vector<std::size_t>> connected_groups(std::size_t count,
                                                       const std::vector<std::vector<std::size_t>>& named) {
  std::vector<std::size_t> group(count);
  for (std::size_t i = 0; i < count; ++i) group[i] = i;
  auto root = [&](std::size_t i) {
    while (group[i] != i) i = group[i] = group[group[i]];
    return i;
  };
  for (const auto& entries : named)
    for (std::size_t e : entries) {
      const std::size_t a = root(entries.front()), b = root(e);
      group[std::max(a, b)] = std::min(a, b);
    }
  std::vector<std::vector<std::size_t>> out;
  std::vector<std::size_t> slot(count, SIZE_MAX);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t r = root(i);
    if (slot[r] == SIZE_MAX) {
      slot[r] = out.size();
      out.emplace_back();
    }
    out[slot[r]].push_back(i);
  }
  return out;
}

// Takes the rows of a join made in another order than the FROM clause's and gives them to the
// sink with their columns in the clause's order, as rows of one source.
class ReorderedRows final : public JoinedRows {
 public:
  ReorderedRows(std::vector<std::size_t> from_position, JoinedRows& sink)
      : from_position_(std::move(from_position)), sink_(sink) {}

  bool open(const RowFeedShape& shape) override {
    columns_.resize(shape.columns.size());
    types_.resize(shape.types.size());
    for (std::size_t i = 0; i < from_position_.size(); ++i) {
      columns_[from_position_[i]] = shape.columns[i];
      if (i < shape.types.size()) types_[from_position_[i]] = shape.types[i];
    }
    RowFeedShape reordered{columns_, types_, columns_.size()};
    reordered.filtered = shape.filtered;
    reordered.kept_bound = shape.kept_bound;
    reordered.past_bound = shape.past_bound;
    row_.resize(columns_.size());
    return sink_.open(reordered);
  }
  SqlResult<bool> row(std::span<const Value> left, std::span<const Value> right, std::optional<std::size_t>) override {
    static const Value null_value;
    for (std::size_t i = 0; i < from_position_.size(); ++i) {
      const Value& v = i < left.size() ? left[i] : i - left.size() < right.size() ? right[i - left.size()] : null_value;
      row_[from_position_[i]] = v;
    }
    return sink_.row(row_, {}, std::nullopt);
  }

 private:
  std::vector<std::size_t> from_position_;
  JoinedRows& sink_;
  std::vector<ScopeColumn> columns_;
  std::vector<std::optional<DataType>> types_;
  std::vector<Value> row_;
};

// Passes on the rows that meet a condition, evaluated over each whole row; a row it cannot be
// evaluated on fails the statement. It declines the rows when the condition does not compile,
// so that filter_rows reports the error over the kept rows.
class ConditionFilter final : public JoinedRows {
 public:
  ConditionFilter(ExecContext& ctx, const sql::Expr& condition, JoinedRows& sink)
      : ctx_(ctx), condition_(condition), sink_(sink) {}

  bool open(const RowFeedShape& shape) override {
    auto c = compile_expr_ungrouped(statement_scope(ctx_, shape.columns), condition_);
    if (!c) return false;
    compiled_ = std::move(*c);
    return sink_.open(shape);
  }
  SqlResult<bool> row(std::span<const Value> left, std::span<const Value> right,
                      std::optional<std::size_t> right_row) override {
    row_.assign(left.begin(), left.end());
    row_.insert(row_.end(), right.begin(), right.end());
    if (!TARVIK_TRY(eval_condition(*compiled_, EvalInput{row_, ctx_.params, {}}))) return true;
    return sink_.row(left, right, right_row);
  }

 private:
  ExecContext& ctx_;
  const sql::Expr& condition_;
  JoinedRows& sink_;
  std::optional<Expr> compiled_;
  std::vector<Value> row_;
};

SqlResult<void> filter_rows(ExecContext& ctx, RowSet& rows, const sql::Expr& condition) {
  const Expr compiled = TARVIK_TRY(compile_expr_ungrouped(statement_scope(ctx, rows.columns), condition));
  std::size_t kept = 0;
  for (auto& row : rows.rows) {
    if (!TARVIK_TRY(eval_condition(compiled, EvalInput{row, ctx.params, {}}))) {
      std::vector<Value>().swap(row);
      continue;
    }
    if (&rows.rows[kept] != &row) rows.rows[kept] = std::move(row);
    ++kept;
  }
  rows.rows.resize(kept);
  return {};
}

// Inner and cross joins are one join of their leaves, which may be joined in any order; an
// outer join, a join with USING, NATURAL or an alias, or a parenthesised join under any of
// them is one leaf, joined inside as written.
bool joins_leaves(const sql::Join& j) {
  return !j.alias && !j.natural && j.using_columns.empty() &&
         ((j.kind == sql::Join::Kind::Inner && j.on) || j.kind == sql::Join::Kind::Cross);
}

// A conjunct of an ON condition, with the leaves of the join it was written on: its names must
// mean there what they mean over all the leaves.
struct OnTerm {
  const sql::Expr* conjunct = nullptr;
  std::size_t first_leaf = 0, end_leaf = 0;
};

// One inner or cross join as written: its left leaves, its right leaves, and its ON conjuncts.
struct WrittenJoin {
  std::size_t first_leaf = 0, first_right = 0, end_leaf = 0;
  std::size_t first_term = 0, end_term = 0;
};

struct JoinLeaves {
  std::vector<const sql::TableRef*> leaves;
  std::vector<OnTerm> on;
  std::vector<WrittenJoin> joins;
};

void collect_leaves(const sql::TableRef& t, JoinLeaves& out) {
  const auto* j = std::get_if<sql::Join>(&t.node);
  if (!j || !joins_leaves(*j)) {
    out.leaves.push_back(&t);
    return;
  }
  WrittenJoin written;
  written.first_leaf = out.leaves.size();
  collect_leaves(*j->left, out);
  written.first_right = out.leaves.size();
  collect_leaves(*j->right, out);
  written.end_leaf = out.leaves.size();
  written.first_term = out.on.size();
  if (j->on) {
    std::vector<const sql::Expr*> terms;
    sql::append_conjuncts(*j->on, terms);
    for (const auto* c : terms) out.on.push_back(OnTerm{c, written.first_leaf, written.end_leaf});
  }
  written.end_term = out.on.size();
  out.joins.push_back(written);
}

std::size_t leaf_count(const sql::TableRef& t) {
  const auto* j = std::get_if<sql::Join>(&t.node);
  if (!j || !joins_leaves(*j)) return 1;
  return leaf_count(*j->left) + leaf_count(*j->right);
}

// Calls `on_ref` for every column the expression names, while it answers true; false where the
// expression holds a subquery, a star or a name of more than two parts, or `on_ref` said no.
template <class OnRef>
bool each_plain_column_ref(const sql::Expr& expr, OnRef&& on_ref) {
  bool ok = true;
  sql::visit(expr, [&](const sql::Expr& e) {
    if (e.is<sql::Subquery>() || e.is<sql::QuantifiedSubquery>()) {
      ok = false;
      return sql::Walk::Stop;
    }
    auto* c = e.as<sql::ColumnRef>();
    if (!c) return sql::Walk::Continue;
    if (c->star || c->parts.empty() || c->parts.size() > 2 || !on_ref(*c)) {
      ok = false;
      return sql::Walk::Stop;
    }
    return sql::Walk::Continue;
  });
  return ok;
}

// Whether every column the conjunct names is one column of `columns`, and the same one among
// all the leaves' columns `all` (where those of `columns` start at `offset`).
bool names_resolve_within(const sql::Expr& conjunct, const std::vector<ScopeColumn>& columns,
                          const std::vector<ScopeColumn>& all, std::size_t offset) {
  return each_plain_column_ref(conjunct, [&](const sql::ColumnRef& c) {
    std::optional<std::string> qualifier;
    if (c.parts.size() == 2) qualifier = ident_to_name(c.parts[0]);
    const std::string name = ident_to_name(c.parts.back());
    auto local = lookup_column(columns, qualifier, name);
    auto global = lookup_column(all, qualifier, name);
    return local && *local && global && *global && **global == **local + offset;
  });
}

// One FROM entry's leaves joined as the entry is written.
SqlResult<RowSet> join_as_written(ExecContext& ctx, const sql::TableRef& t, std::vector<RowSet>& leaves,
                                  std::size_t& next, JoinedRows* sink) {
  const auto* j = std::get_if<sql::Join>(&t.node);
  if (!j || !joins_leaves(*j)) return std::move(leaves[next++]);
  RowSet left = TARVIK_TRY(join_as_written(ctx, *j->left, leaves, next, nullptr));
  RowSet right = TARVIK_TRY(join_as_written(ctx, *j->right, leaves, next, nullptr));
  return execute_join(ctx, std::move(left), std::move(right), j->on ? &*j->on : nullptr, JoinKind::Inner, sink);
}

SqlError duplicate_table(const std::string& name) {
  return SqlError::make(sqlstate::duplicate_alias, "table name \"" + name + "\" specified more than once");
}

// Opens the items in order; a qualifier named twice fails as soon as the second item is open,
// as the join of the two would.
SqlResult<std::vector<RowSet>> open_entries(ExecContext& ctx, const std::vector<const sql::TableRef*>& items,
                                            const PushedFilters& pushed) {
  std::vector<RowSet> entries;
  std::vector<std::string> relations;
  entries.reserve(items.size());
  for (const sql::TableRef* item : items) {
    RowSet entry = TARVIK_TRY(execute_entry(ctx, *item, nullptr, pushed, nullptr));
    if (!relations.empty() && !entry.columns.empty()) {
      for (const auto& r : entry.columns)
        if (std::find(relations.begin(), relations.end(), r.relation) != relations.end())
          return std::unexpected(duplicate_table(r.relation));
    }
    for (const auto& c : entry.columns)
      if (relations.empty() || relations.back() != c.relation) relations.push_back(c.relation);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Joins opened entries with the WHERE conjuncts and the ON conjuncts each join can apply. A
// conjunct that names one entry alone narrows its rows before it joins, unless it already did
// as the entry was read (`items`, when given, are the entries' FROM items, and `pushed` what
// their reading applied). The entries that the other conjuncts connect are joined in the order
// join_order gives; when they make several groups, each group is joined on its own and the
// groups are then paired in a cross join, smallest first from three groups on, so that the
// rows held along the way stay those of the smaller groups (two groups keep their order: the
// pair holds both either way). The ON conjuncts are applied as the WHERE's are, a pair they
// cannot be evaluated on kept; they are evaluated again in full over the joined rows, where
// such a pair fails the statement as it does when joined as written.
SqlResult<RowSet> join_entries(ExecContext& ctx, std::vector<RowSet> entries,
                               const std::vector<const sql::TableRef*>* items, const PushedFilters& pushed,
                               const std::vector<const sql::Expr*>& on_terms, const sql::Expr* where,
                               JoinedRows* sink) {
  const std::size_t count = entries.size();
  std::vector<ScopeColumn> all;
  std::vector<std::size_t> entry_of;
  std::vector<std::size_t> first_column(count + 1, 0);
  for (std::size_t i = 0; i < count; ++i) {
    all.insert(all.end(), entries[i].columns.begin(), entries[i].columns.end());
    entry_of.insert(entry_of.end(), entries[i].columns.size(), i);
    first_column[i + 1] = first_column[i] + entries[i].columns.size();
  }
  // The conjuncts each join applies: the ON conditions', then the WHERE clause's, in their
  // order; one that names a single entry narrows that entry first.
  std::vector<const sql::Expr*> conjuncts = on_terms;
  if (where) append_where_conjuncts(*where, conjuncts);
  std::vector<const sql::Expr*> usable;
  std::vector<std::vector<std::size_t>> named;
  std::vector<std::vector<const sql::Expr*>> own(count);
  for (const sql::Expr* c : conjuncts) {
    auto e = entries_named(*c, all, entry_of);
    if (!e) continue;
    if (e->size() == 1) {
      const auto* applied = items ? pushed.of(*(*items)[e->front()]) : nullptr;
      if (!applied || std::find(applied->begin(), applied->end(), c) == applied->end()) own[e->front()].push_back(c);
      continue;
    }
    usable.push_back(c);
    named.push_back(std::move(*e));
  }
  for (std::size_t i = 0; i < count; ++i)
    if (!own[i].empty()) TARVIK_TRY(narrow_rows(ctx, entries[i], conjunction(own[i])));

  std::vector<std::vector<std::size_t>> groups = connected_groups(count, named);
  std::vector<std::size_t> order;
  for (auto& g : groups) {
    g = join_order(g, count, named);
    order.insert(order.end(), g.begin(), g.end());
  }
  std::vector<std::size_t> step_of(count);
  for (std::size_t s = 0; s < order.size(); ++s) step_of[order[s]] = s;
  std::vector<std::vector<const sql::Expr*>> at_join(count);
  for (std::size_t c = 0; c < usable.size(); ++c) {
    std::size_t last = 0;
    for (std::size_t e : named[c]) last = std::max(last, step_of[e]);
    at_join[last].push_back(usable[c]);
  }
  // The entries of a group joined in its order; `last` takes the rows of its last join.
  auto join_group = [&](const std::vector<std::size_t>& group, JoinedRows* last) -> SqlResult<RowSet> {
    RowSet result = std::move(entries[group.front()]);
    for (std::size_t k = 1; k < group.size(); ++k) {
      JoinedRows* to = k + 1 == group.size() ? last : nullptr;
      RowSet& next = entries[group[k]];
      const auto& terms = at_join[step_of[group[k]]];
      if (terms.empty()) {
        result = TARVIK_TRY(execute_join(ctx, std::move(result), std::move(next), nullptr, JoinKind::Inner, to));
        continue;
      }
      const sql::Expr condition = conjunction(terms);
      result = TARVIK_TRY(execute_join(ctx, std::move(result), std::move(next), &condition, JoinKind::Inner, to,
                                       ConditionFailure::KeepsRow));
    }
    return result;
  };
  std::vector<RowSet> joined;
  if (groups.size() > 1) {
    for (const auto& g : groups) joined.push_back(TARVIK_TRY(join_group(g, nullptr)));
    if (groups.size() > 2) {
      std::vector<std::size_t> by_size(groups.size());
      for (std::size_t g = 0; g < by_size.size(); ++g) by_size[g] = g;
      std::stable_sort(by_size.begin(), by_size.end(),
                       [&](std::size_t a, std::size_t b) { return joined[a].rows.size() < joined[b].rows.size(); });
      std::vector<RowSet> sorted;
      order.clear();
      for (std::size_t g : by_size) {
        sorted.push_back(std::move(joined[g]));
        order.insert(order.end(), groups[g].begin(), groups[g].end());
      }
      joined = std::move(sorted);
    }
  }

  // Joined in another order, the rows have their columns put back in the clause's order; the
  // ON conditions then see them as the clause names them.
  const bool reordered = !std::is_sorted(order.begin(), order.end());
  std::optional<sql::Expr> on_condition;
  if (!on_terms.empty()) on_condition = conjunction(on_terms);
  std::optional<ConditionFilter> on_filter;
  JoinedRows* final_sink = sink;
  if (on_condition && sink) final_sink = &on_filter.emplace(ctx, *on_condition, *sink);
  std::vector<std::size_t> from_position;
  std::optional<ReorderedRows> put_back;
  if (reordered) {
    for (std::size_t e : order)
      for (std::size_t c = first_column[e]; c < first_column[e + 1]; ++c) from_position.push_back(c);
    if (final_sink) final_sink = &put_back.emplace(from_position, *final_sink);
  }

  RowSet result;
  if (groups.size() == 1) {
    result = TARVIK_TRY(join_group(groups.front(), final_sink));
  } else {
    result = std::move(joined.front());
    for (std::size_t g = 1; g < joined.size(); ++g)
      result = TARVIK_TRY(execute_join(ctx, std::move(result), std::move(joined[g]), nullptr, JoinKind::Inner,
                                       g + 1 == joined.size() ? final_sink : nullptr));
  }
  if (reordered) {
    RowSet out;
    out.columns.resize(result.columns.size());
    out.types.resize(result.types.size());
    for (std::size_t i = 0; i < from_position.size(); ++i) {
      out.columns[from_position[i]] = std::move(result.columns[i]);
      if (i < result.types.size()) out.types[from_position[i]] = result.types[i];
    }
    out.rows.reserve(result.rows.size());
    for (auto& row : result.rows) {
      std::vector<Value> values(row.size());
      for (std::size_t i = 0; i < row.size() && i < from_position.size(); ++i)
        values[from_position[i]] = std::move(row[i]);
      out.rows.push_back(std::move(values));
      std::vector<Value>().swap(row);
    }
    out.held = std::move(result.held);
    result = std::move(out);
  }
  // Rows a sink took are filtered on their way; kept rows are filtered here.
  if (on_condition) TARVIK_TRY(filter_rows(ctx, result, *on_condition));
  return result;
}

// A comma list: every entry opened in order, narrowed by what is pushed into it, then joined
// with the WHERE conjuncts each join can apply.
SqlResult<RowSet> execute_comma_list(ExecContext& ctx, const std::vector<sql::TableRef>& from, const sql::Expr& where,
                                     const PushedFilters& pushed, JoinedRows* sink) {
  std::vector<const sql::TableRef*> items;
  for (const auto& entry : from) items.push_back(&entry);
  return join_entries(ctx, TARVIK_TRY(open_entries(ctx, items, pushed)), &items, pushed, {}, &where, sink);
}

// The column names of a FROM item made of stored tables only, from their definitions, without
// reading a row; false for anything else (a view, a CTE, a subquery, a function, an alias
// over a join) or a table that cannot be found, which the item's opening reports.
bool column_names_of(ExecContext& ctx, const sql::TableRef& t, std::vector<std::string>& out) {
  if (const auto* j = std::get_if<sql::Join>(&t.node))
    return !j->alias && column_names_of(ctx, *j->left, out) && column_names_of(ctx, *j->right, out);
  const auto* table = std::get_if<sql::TableName>(&t.node);
  if (!table || table->name.parts.empty()) return false;
  if (table->name.parts.size() == 1 && ctx.ctes.contains(ident_to_name(table->name.parts[0]))) return false;
  auto resolved = resolve_relation_name(table->name);
  if (!resolved) return false;
  auto view = find_view(ctx.tx, *resolved);
  if (!view || *view) return false;
  auto def = require_shared_table(ctx, *resolved);
  if (!def) return false;
  for (const auto& c : (*def)->columns) out.push_back(c.name);
  return true;
}

// Whether each inner and cross join of the entry has, as written, an ON conjunct that names
// both of its sides, each column by a qualifier of one side or by a name only one table of
// the join has: then it is joined as written with no table opened ahead of its turn.
bool plainly_connected(ExecContext& ctx, const sql::TableRef& t) {
  const auto* j = std::get_if<sql::Join>(&t.node);
  if (!j || !joins_leaves(*j)) return true;
  // A join of leaves on the right is joined only with the leaves.
  if (const auto* r = std::get_if<sql::Join>(&j->right->node); r && joins_leaves(*r)) return false;
  if (!j->on || !plainly_connected(ctx, *j->left)) return false;
  std::vector<std::string> left, right;
  if (!qualifiers_of(*j->left, left) || !qualifiers_of(*j->right, right)) return false;
  // The column names of each side, looked up at the first unqualified column.
  std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> names;
  bool names_known = true;
  std::vector<const sql::Expr*> terms;
  sql::append_conjuncts(*j->on, terms);
  for (const auto* c : terms) {
    bool on_left = false, on_right = false;
    const bool plain = each_plain_column_ref(*c, [&](const sql::ColumnRef& ref) {
      bool l = false, r = false;
      if (ref.parts.size() == 2) {
        const std::string q = ident_to_name(ref.parts[0]);
        l = std::find(left.begin(), left.end(), q) != left.end();
        r = std::find(right.begin(), right.end(), q) != right.end();
      } else {
        if (!names && names_known) {
          names.emplace();
          names_known = column_names_of(ctx, *j->left, names->first) && column_names_of(ctx, *j->right, names->second);
        }
        if (!names_known) return false;
        const std::string n = ident_to_name(ref.parts[0]);
        const auto in_left = std::count(names->first.begin(), names->first.end(), n);
        const auto in_right = std::count(names->second.begin(), names->second.end(), n);
        l = in_left == 1 && in_right == 0;
        r = in_right == 1 && in_left == 0;
      }
      if (l == r) return false;
      on_left = on_left || l;
      on_right = on_right || r;
      return true;
    });
    if (plain && on_left && on_right) return true;
  }
  return false;
}

// A FROM clause whose inner and cross joins hold three leaves or more: the leaves are opened
// in order and joined as one join. Each entry is joined as written when each of its joins has
// an ON conjunct relating its two sides (and the entries then as a comma list); otherwise the
// leaves are joined in the order the ON and WHERE conjuncts connect them, as a comma list of
// the leaves would be, so that no two leaves no condition relates are paired into their cross
// product while a condition could pair them. An ON conjunct whose names could mean other
// columns outside its join keeps the entries as written.
SqlResult<RowSet> execute_leaves(ExecContext& ctx, std::span<const sql::TableRef> from, const sql::Expr* where,
                                 const PushedFilters& pushed, JoinedRows* sink) {
  JoinLeaves flat;
  for (const auto& entry : from) collect_leaves(entry, flat);
  std::vector<RowSet> leaves = TARVIK_TRY(open_entries(ctx, flat.leaves, pushed));
  std::vector<ScopeColumn> all;
  std::vector<std::size_t> leaf_of;
  std::vector<std::size_t> first_column(leaves.size() + 1, 0);
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    all.insert(all.end(), leaves[i].columns.begin(), leaves[i].columns.end());
    leaf_of.insert(leaf_of.end(), leaves[i].columns.size(), i);
    first_column[i + 1] = first_column[i] + leaves[i].columns.size();
  }
  bool as_written = false;
  std::vector<std::optional<std::vector<std::size_t>>> term_leaves;
  for (const OnTerm& t : flat.on) {
    const auto begin = all.begin() + static_cast<std::ptrdiff_t>(first_column[t.first_leaf]);
    const std::vector<ScopeColumn> local(begin, all.begin() + static_cast<std::ptrdiff_t>(first_column[t.end_leaf]));
    as_written = as_written || !names_resolve_within(*t.conjunct, local, all, first_column[t.first_leaf]);
    term_leaves.push_back(entries_named(*t.conjunct, all, leaf_of));
  }
  bool connected = true;
  for (const WrittenJoin& j : flat.joins) {
    bool relates = false;
    for (std::size_t t = j.first_term; t < j.end_term && !relates; ++t) {
      const auto& named = term_leaves[t];
      relates = named && named->front() < j.first_right && named->back() >= j.first_right;
    }
    connected = connected && relates;
  }
  if (as_written || connected) {
    std::size_t next = 0;
    if (from.size() == 1) return join_as_written(ctx, from.front(), leaves, next, sink);
    std::vector<RowSet> units;
    std::vector<const sql::TableRef*> items;
    for (const auto& entry : from) {
      units.push_back(TARVIK_TRY(join_as_written(ctx, entry, leaves, next, nullptr)));
      items.push_back(&entry);
    }
    return join_entries(ctx, std::move(units), &items, pushed, {}, where, sink);
  }
  std::vector<const sql::Expr*> on_terms;
  for (const OnTerm& t : flat.on) on_terms.push_back(t.conjunct);
  return join_entries(ctx, std::move(leaves), &flat.leaves, pushed, on_terms, where, sink);
}

}  // namespace

SqlResult<sql::Expr> using_join_condition(const std::vector<sql::Ident>& columns, const std::string& left,
                                          const std::string& right) {
  std::vector<sql::Expr> terms;
  for (const auto& c : columns) {
    std::string name = TARVIK_TRY(resolve_relation_name(sql::ObjectName{{c}}));
    sql::BinaryOp eq;
    eq.op = "=";
    eq.left = qualified_column(left, name);
    eq.right = qualified_column(right, name);
    terms.emplace_back(std::move(eq));
  }
  if (terms.size() == 1) return std::move(terms.front());
  sql::BoolExpr all;
  all.kind = sql::BoolExpr::Kind::And;
  all.args = std::move(terms);
  return sql::Expr(std::move(all));
}

SqlResult<RowSet> execute_from(ExecContext& ctx, const std::vector<sql::TableRef>& from, const sql::Expr* where,
                               JoinedRows* sink) {
  if (from.empty()) {
    RowSet one;
    one.rows.emplace_back();
    return one;
  }
  std::size_t leaves = 0;
  bool plain = true;
  for (const auto& entry : from) {
    leaves += leaf_count(entry);
    plain = plain && plainly_connected(ctx, entry);
  }
  const PushedFilters pushed = plan_pushed_filters(ctx, from, where);
  if (leaves > from.size() && leaves >= 3 && !plain)
    return execute_leaves(ctx, from, where, pushed, sink);
  if (from.size() > 1 && where) return execute_comma_list(ctx, from, *where, pushed, sink);
  const sql::Expr* filter = from.size() == 1 && !std::holds_alternative<sql::Join>(from.front().node) ? where : nullptr;
  if (from.size() == 2 && sink && !std::holds_alternative<sql::Join>(from[0].node) &&
      !std::holds_alternative<sql::Join>(from[1].node))
    return stream_cross_join(ctx, from[0], from[1], pushed, sink);
  RowSet result;
  for (std::size_t i = 0; i < from.size(); ++i) {
    const bool last = i + 1 == from.size();
    RowSet current = TARVIK_TRY(execute_entry(ctx, from[i], filter, pushed, last && i == 0 ? sink : nullptr));
    if (i == 0)
      result = std::move(current);
    else
      result = TARVIK_TRY(
          execute_join(ctx, std::move(result), std::move(current), nullptr, JoinKind::Inner, last ? sink : nullptr));
  }
  return result;
}

}  // namespace tarvik::core
