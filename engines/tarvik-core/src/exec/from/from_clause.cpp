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
// The entries are joined in their order when each one is connected by a conjunct to those
// before it, and the rows keep the cross product's order. Otherwise an entry that a conjunct
// connects to those already joined goes first, so that two entries no condition relates are
// not paired into their cross product while a condition could pair them; the rows then come
// in the order of that join, with their columns in the clause's order.

#include <algorithm>

#include "tarvik-core/exec/from.hpp"
#include "tarvik-core/exec/statement_interrupt.hpp"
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
                                    JoinedRows* sink) {
  auto right = open_from_item(ctx, right_item, nullptr);
  if (!right) {
    TARVIK_TRY(open_from_item(ctx, left, nullptr));
    return std::unexpected(std::move(right.error()));
  }
  std::optional<CrossJoinFeed> feed;
  if (sink && !right->rows.empty()) feed.emplace(*right, *sink);
  RowSet current = TARVIK_TRY(open_from_item(ctx, left, nullptr, feed ? &*feed : nullptr));
  if (feed && feed->taken()) return feed->joined();
  return execute_join(ctx, std::move(current), std::move(*right), nullptr, JoinKind::Inner,
                      feed ? nullptr : sink);
}

// A join with an ON condition whose left side is one FROM item: the right side is made
// first, so that the left can be probed against it row by row as it is read (see probe_join);
// when the right side fails, the left is opened as it would have been first, and its error, if
// any, is the one reported.
SqlResult<RowSet> probe_join_entry(ExecContext& ctx, const sql::Join& join, JoinedRows* sink) {
  auto right = open_from_item(ctx, *join.right, nullptr);
  if (!right) {
    TARVIK_TRY(open_from_item(ctx, *join.left, nullptr));
    return std::unexpected(std::move(right.error()));
  }
  const JoinKind kind = join.kind == sql::Join::Kind::Left ? JoinKind::Left : JoinKind::Inner;
  return probe_join(ctx, *join.left, std::move(*right), *join.on, kind, sink);
}

SqlResult<RowSet> execute_entry(ExecContext& ctx, const sql::TableRef& entry, const sql::Expr* filter,
                                JoinedRows* sink) {
  auto* join = std::get_if<sql::Join>(&entry.node);
  if (!join) return open_from_item(ctx, entry, filter, sink);
  if (join->kind == sql::Join::Kind::Cross && sink && !std::holds_alternative<sql::Join>(join->left->node))
    return stream_cross_join(ctx, *join->left, *join->right, sink);
  if ((join->kind == sql::Join::Kind::Inner || join->kind == sql::Join::Kind::Left) && join->on && !join->natural &&
      !std::holds_alternative<sql::Join>(join->left->node))
    return probe_join_entry(ctx, *join, sink);
  RowSet current = TARVIK_TRY(execute_entry(ctx, *join->left, nullptr, nullptr));
  // The right item is opened before the operator is looked at, so its errors come first.
  RowSet right = TARVIK_TRY(open_from_item(ctx, *join->right, nullptr));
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

void flatten_and(const sql::Expr& e, std::vector<const sql::Expr*>& out) {
  if (auto* b = e.as<sql::BoolExpr>(); b && b->kind == sql::BoolExpr::Kind::And) {
    for (const auto& a : b->args) flatten_and(a, out);
    return;
  }
  out.push_back(&e);
}

// The entries a conjunct names, in ascending order, when it may join entries early: it names
// at least one column, each one exactly one column of the clause, and is made only of nodes
// whose value depends on nothing but those columns, constants and parameters.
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
    const bool pure = e.is<sql::Literal>() || e.is<sql::TypedString>() || e.is<sql::Param>() ||
                      e.is<sql::UnaryOp>() || e.is<sql::BinaryOp>() || e.is<sql::BoolExpr>() ||
                      e.is<sql::IsNull>() || e.is<sql::IsBool>() || e.is<sql::IsDistinct>() ||
                      e.is<sql::InList>() || e.is<sql::Between>() || e.is<sql::Cast>() || e.is<sql::Case>();
    if (!pure) {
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

// The order the entries are joined in: the first entry, then again and again the first entry
// not yet joined that a conjunct connects to those joined (it names that entry and some joined
// ones, and no other), or the first entry not yet joined when none is connected. So no two
// entries are paired into their cross product while a condition could pair them.
std::vector<std::size_t> join_order(std::size_t count, const std::vector<std::vector<std::size_t>>& named) {
  std::vector<std::size_t> order{0};
  std::vector<bool> joined(count, false);
  joined[0] = true;
  while (order.size() < count) {
    std::optional<std::size_t> next;
    for (std::size_t i = 1; i < count && !next; ++i) {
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
      for (std::size_t i = 1; i < count && !next; ++i)
        if (!joined[i]) next = i;
    joined[*next] = true;
    order.push_back(*next);
  }
  return order;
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

sql::Expr conjunction(const std::vector<const sql::Expr*>& terms) {
  if (terms.size() == 1) return *terms.front();
  sql::BoolExpr all;
  all.kind = sql::BoolExpr::Kind::And;
  for (const auto* t : terms) all.args.push_back(*t);
  return sql::Expr(std::move(all));
}

SqlError duplicate_table(const std::string& name) {
  return SqlError::make(sqlstate::duplicate_alias, "table name \"" + name + "\" specified more than once");
}

// A comma list: every entry opened in order (a qualifier named twice fails as soon as the
// second entry is open, as the cross join of the two would), then joined with the WHERE
// conjuncts each join can apply.
SqlResult<RowSet> execute_comma_list(ExecContext& ctx, const std::vector<sql::TableRef>& from, const sql::Expr& where,
                                     JoinedRows* sink) {
  std::vector<RowSet> entries;
  std::vector<ScopeColumn> all;
  std::vector<std::size_t> entry_of;
  entries.reserve(from.size());
  for (std::size_t i = 0; i < from.size(); ++i) {
    RowSet entry = TARVIK_TRY(execute_entry(ctx, from[i], nullptr, nullptr));
    if (!all.empty() && !entry.columns.empty()) {
      for (const auto& r : entry.columns)
        for (const auto& l : all)
          if (r.relation == l.relation) return std::unexpected(duplicate_table(r.relation));
    }
    all.insert(all.end(), entry.columns.begin(), entry.columns.end());
    entry_of.insert(entry_of.end(), entry.columns.size(), i);
    entries.push_back(std::move(entry));
  }
  // The conjuncts each join applies, in the order the WHERE clause gives them; one that names
  // only the first entry joined waits for the first join.
  std::vector<const sql::Expr*> conjuncts;
  flatten_and(where, conjuncts);
  std::vector<const sql::Expr*> usable;
  std::vector<std::vector<std::size_t>> named;
  for (const sql::Expr* c : conjuncts) {
    if (auto entries = entries_named(*c, all, entry_of)) {
      usable.push_back(c);
      named.push_back(std::move(*entries));
    }
  }
  const std::vector<std::size_t> order = join_order(from.size(), named);
  std::vector<std::size_t> step_of(from.size());
  for (std::size_t s = 0; s < order.size(); ++s) step_of[order[s]] = s;
  std::vector<std::vector<const sql::Expr*>> at_join(from.size());
  for (std::size_t c = 0; c < usable.size(); ++c) {
    std::size_t last = 0;
    for (std::size_t e : named[c]) last = std::max(last, step_of[e]);
    at_join[std::max<std::size_t>(last, 1)].push_back(usable[c]);
  }

  // Joined in another order, the rows have their columns put back in the clause's order.
  const bool reordered = !std::is_sorted(order.begin(), order.end());
  std::vector<std::size_t> from_position;
  std::optional<ReorderedRows> put_back;
  if (reordered) {
    std::vector<std::size_t> first_column(from.size() + 1, 0);
    for (std::size_t i = 0; i < from.size(); ++i) first_column[i + 1] = first_column[i] + entries[i].columns.size();
    for (std::size_t e : order)
      for (std::size_t c = first_column[e]; c < first_column[e + 1]; ++c) from_position.push_back(c);
    if (sink) put_back.emplace(from_position, *sink);
  }
  JoinedRows* final_sink = put_back ? &*put_back : sink;

  RowSet result = std::move(entries[order[0]]);
  for (std::size_t s = 1; s < order.size(); ++s) {
    JoinedRows* last = s + 1 == order.size() ? final_sink : nullptr;
    RowSet& next = entries[order[s]];
    if (at_join[s].empty()) {
      result = TARVIK_TRY(execute_join(ctx, std::move(result), std::move(next), nullptr, JoinKind::Inner, last));
      continue;
    }
    const sql::Expr condition = conjunction(at_join[s]);
    result = TARVIK_TRY(execute_join(ctx, std::move(result), std::move(next), &condition, JoinKind::Inner, last,
                                     ConditionFailure::KeepsRow));
  }
  if (!reordered) return result;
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
  return out;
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
  if (from.size() > 1 && where) return execute_comma_list(ctx, from, *where, sink);
  const sql::Expr* filter = from.size() == 1 && !std::holds_alternative<sql::Join>(from.front().node) ? where : nullptr;
  if (from.size() == 2 && sink && !std::holds_alternative<sql::Join>(from[0].node) &&
      !std::holds_alternative<sql::Join>(from[1].node))
    return stream_cross_join(ctx, from[0], from[1], sink);
  RowSet result;
  for (std::size_t i = 0; i < from.size(); ++i) {
    const bool last = i + 1 == from.size();
    RowSet current = TARVIK_TRY(execute_entry(ctx, from[i], filter, last && i == 0 ? sink : nullptr));
    if (i == 0)
      result = std::move(current);
    else
      result = TARVIK_TRY(
          execute_join(ctx, std::move(result), std::move(current), nullptr, JoinKind::Inner, last ? sink : nullptr));
  }
  return result;
}

}  // namespace tarvik::core
