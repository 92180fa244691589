#include "context_callbacks.hpp"

#include "tarvik-core/exec/query.hpp"

namespace tarvik::core {

std::expected<QueryRows, SqlError> ContextCallbacks::run_subquery(const sql::Query& query,
                                                                 std::vector<Value> extra) {
  std::vector<Value> params = ctx_.params;
  for (auto& v : extra) params.push_back(std::move(v));
  ExecContext child(ctx_.tx, ctx_.principal, std::move(params), ctx_.now_micros);
  child.outer_frame = ctx_.outer_frame;
  child.ctes = ctx_.ctes;
  SqlResult<StatementResult> result;
  {
    CurrentContextScope current(child);
    result = execute_query(child, query);
  }
  ctx_.absorb_child(child);
  if (!result) return std::unexpected(result.error());
  QueryRows rows;
  rows.column_count = result->columns.size();
  rows.rows = std::move(result->rows);
  return rows;
}

std::expected<std::optional<RoutineFacts>, SqlError> ContextCallbacks::find_routine(std::string_view) {
  // Stored routines are not part of this build yet: no name is a stored routine.
  return std::optional<RoutineFacts>{};
}

std::expected<Value, SqlError> ContextCallbacks::call_function(std::string_view name, std::vector<Value>) {
  return std::unexpected(SqlError::make("42883", "function " + std::string(name) + "() does not exist"));
}

}  // namespace tarvik::core
