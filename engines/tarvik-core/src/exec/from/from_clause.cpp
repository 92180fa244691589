// The whole FROM clause: the items of each entry joined left to right, the entries of a
// comma list combined by inner join, earlier entries on the left.
//
// A comma list with a WHERE clause does not build its cross product first: each conjunct of
// the WHERE that names columns of the entries alone (and nothing that could run differently
// when evaluated once more, such as a function or a subquery) joins the entries as soon as the
// last entry it names is joined, so that a conjunct equating two entries becomes a key of that
// hash join. The WHERE clause is still evaluated in full over the joined rows: a conjunct that
// fails to evaluate here keeps its row, so that the error, if the row reaches the WHERE, is
// reported there as before. An inner join keeps the cross product's row order, and dropping
// a row early that the WHERE would drop changes nothing else.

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

SqlResult<RowSet> execute_entry(ExecContext& ctx, const sql::TableRef& entry, const sql::Expr* filter,
                                JoinedRows* sink) {
  auto* join = std::get_if<sql::Join>(&entry.node);
  if (!join) return open_from_item(ctx, entry, filter, sink);
  if (join->kind == sql::Join::Kind::Cross && sink && !std::holds_alternative<sql::Join>(join->left->node))
    return stream_cross_join(ctx, *join->left, *join->right, sink);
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

// The last entry a conjunct names, when it may join entries early: it names at least one
// column, each one exactly one column of the clause, and is made only of nodes whose value
// depends on nothing but those columns, constants and parameters.
std::optional<std::size_t> last_entry_named(const sql::Expr& conjunct, const std::vector<ScopeColumn>& all,
                                            const std::vector<std::size_t>& entry_of) {
  bool usable = true;
  std::optional<std::size_t> last;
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
      last = std::max(last.value_or(0), entry_of[**at]);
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
  if (!usable) return std::nullopt;
  return last;
}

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
  // only the first entry waits for the first join.
  std::vector<std::vector<const sql::Expr*>> at_join(from.size());
  std::vector<const sql::Expr*> conjuncts;
  flatten_and(where, conjuncts);
  for (const sql::Expr* c : conjuncts)
    if (auto last = last_entry_named(*c, all, entry_of)) at_join[std::max<std::size_t>(*last, 1)].push_back(c);

  RowSet result = std::move(entries[0]);
  for (std::size_t i = 1; i < entries.size(); ++i) {
    JoinedRows* last = i + 1 == entries.size() ? sink : nullptr;
    if (at_join[i].empty()) {
      result = TARVIK_TRY(execute_join(ctx, std::move(result), std::move(entries[i]), nullptr, JoinKind::Inner, last));
      continue;
    }
    const sql::Expr condition = conjunction(at_join[i]);
    result = TARVIK_TRY(execute_join(ctx, std::move(result), std::move(entries[i]), &condition, JoinKind::Inner,
                                     last, ConditionFailure::KeepsRow));
  }
  return result;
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
