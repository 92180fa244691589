// Query bodies other than a lone SELECT: UNION, INTERSECT and EXCEPT over whole row lists,
// and VALUES lists. Row identity is the row key text, so nulls meet nulls and an integral
// float meets the equal integer.

#include <unordered_map>
#include <unordered_set>

#include "select_internal.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core::select {

namespace {

// An operand with its own WITH, ORDER BY or LIMIT was written in parentheses and runs as a
// query of its own.
SqlResult<StatementResult> run_operand(ExecContext& ctx, const sql::Query& q) {
  if (q.with || !q.order_by.empty() || q.limit || q.offset || q.fetch || q.with_ties) return execute_query(ctx, q);
  return execute_set_expr(ctx, q);
}

std::string_view op_word(sql::SetOperation::Op op) {
  switch (op) {
    case sql::SetOperation::Op::Union: return "UNION";
    case sql::SetOperation::Op::Intersect: return "INTERSECT";
    case sql::SetOperation::Op::Except: return "EXCEPT";
  }
  return "UNION";
}

SqlResult<StatementResult> set_operation(ExecContext& ctx, const sql::SetOperation& op) {
  StatementResult left = TARVIK_TRY(run_operand(ctx, *op.left));
  StatementResult right = TARVIK_TRY(run_operand(ctx, *op.right));
  if (left.columns.size() != right.columns.size()) {
    return std::unexpected(SqlError::make(
        sqlstate::syntax_error, "each " + std::string(op_word(op.op)) + " query must have the same number of columns"));
  }
  // A date meeting a timestamp is compared and sent as the timestamp of its midnight.
  const auto same = [](std::vector<Value>& row) -> std::vector<Value>& { return row; };
  for (std::size_t i = 0; i < left.columns.size(); ++i) {
    const std::string& a = left.columns[i].type;
    const std::string& b = right.columns[i].type;
    if ((a == "date" && b == "timestamp") || (a == "timestamp" && b == "date")) {
      TARVIK_TRY(dates_to_timestamps(left.rows, i, same));
      TARVIK_TRY(dates_to_timestamps(right.rows, i, same));
      left.columns[i].type = "timestamp";
    }
  }
  // Both operands are held whole while they are combined.
  MemoryCharge held;
  TARVIK_TRY(held.add(rows_bytes(left.rows) + rows_bytes(right.rows)));
  std::vector<std::vector<Value>> rows;
  if (op.op == sql::SetOperation::Op::Union) {
    rows = std::move(left.rows);
    for (auto& r : right.rows) rows.push_back(std::move(r));
  } else {
    std::unordered_map<std::string, std::size_t> counts;
    for (const auto& r : right.rows) {
      auto [at, fresh] = counts.try_emplace(group_key_text(r), 0);
      if (fresh) TARVIK_TRY(held.add(at->first.capacity() + 64));
      ++at->second;
    }
    bool keep_matches = op.op == sql::SetOperation::Op::Intersect;
    for (auto& r : left.rows) {
      auto it = counts.find(group_key_text(r));
      bool matched = it != counts.end() && it->second > 0;
      if (matched && op.all) --it->second;
      if (matched == keep_matches) rows.push_back(std::move(r));
    }
  }
  if (!op.all) {
    std::unordered_set<std::string> seen;
    std::vector<std::vector<Value>> unique;
    for (auto& r : rows) {
      auto [at, fresh] = seen.insert(group_key_text(r));
      if (!fresh) continue;
      TARVIK_TRY(held.add(at->capacity() + 64));
      unique.push_back(std::move(r));
    }
    rows = std::move(unique);
  }
  std::vector<StatementColumn> columns = std::move(left.columns);
  // "text" is what an all-null column is typed; the other side may know better. Numbers of
  // two types are named for the one that holds both, as each row keeps its own kind.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].type == "text" && right.columns[i].type != "text") columns[i].type = right.columns[i].type;
    else if (auto wider = wider_number_type(columns[i].type, right.columns[i].type)) columns[i].type = std::string(*wider);
  }
  return select_result(std::move(columns), std::move(rows));
}

SqlResult<StatementResult> values_list(ExecContext& ctx, const sql::Values& values) {
  CompileScope scope = statement_scope(ctx, {});
  std::vector<std::vector<Value>> rows;
  rows.reserve(values.rows.size());
  for (const auto& row : values.rows) {
    std::vector<Value> out;
    out.reserve(row.size());
    for (const auto& e : row) {
      Expr compiled = TARVIK_TRY(compile_expr_ungrouped(scope, e));
      out.push_back(TARVIK_TRY(eval_expr(compiled, std::span<const Value>{}, ctx.params)));
    }
    rows.push_back(std::move(out));
  }
  std::size_t width = rows.empty() ? 0 : rows.front().size();
  for (const auto& r : rows) {
    if (r.size() != width) return std::unexpected(SqlError::make(sqlstate::syntax_error, "VALUES lists must all be the same length"));
  }
  TARVIK_TRY(widen_mixed_dates(rows, width, [](std::vector<Value>& row) -> std::vector<Value>& { return row; }));
  std::vector<StatementColumn> columns;
  for (std::size_t i = 0; i < width; ++i) {
    columns.push_back(StatementColumn{"column" + std::to_string(i + 1), result_column_type_name(std::nullopt, rows, i)});
  }
  return select_result(std::move(columns), std::move(rows));
}

}  // namespace

SqlResult<StatementResult> execute_set_expr(ExecContext& ctx, const sql::Query& body) {
  if (const auto* s = std::get_if<sql::Select>(&body.body)) return execute_select(ctx, *s, nullptr);
  if (const auto* v = std::get_if<sql::Values>(&body.body)) return values_list(ctx, *v);
  if (const auto* op = std::get_if<sql::SetOperation>(&body.body)) return set_operation(ctx, *op);
  return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "this query form is not supported yet"));
}

}  // namespace tarvik::core::select
