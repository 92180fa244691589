#include "context_callbacks.hpp"

#include "routine/routines.hpp"
#include "tarvik-core/exec/query.hpp"
#include "vellistor/try.hpp"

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

std::expected<std::optional<RoutineFacts>, SqlError> ContextCallbacks::find_routine(std::string_view name) {
  auto def = TARVIK_TRY(tarvik::core::find_routine(ctx_, name));
  if (!def) return std::optional<RoutineFacts>{};
  return std::optional(routine_facts(*def));
}

std::expected<Value, SqlError> ContextCallbacks::call_function(std::string_view name, std::vector<Value> args) {
  auto def = TARVIK_TRY(tarvik::core::find_routine(ctx_, name));
  if (!def) return std::unexpected(SqlError::make("42883", "function " + std::string(name) + "() does not exist"));
  RoutineOutput out = TARVIK_TRY(call_routine(ctx_, *def, std::move(args), nullptr));
  if (out.kind == RoutineOutput::Kind::Rows) {
    if (out.rows.rows.empty() || out.rows.rows[0].empty()) return Value::null();
    return std::move(out.rows.rows[0][0]);
  }
  if (out.kind == RoutineOutput::Kind::TriggerRow) return Value::null();
  return std::move(out.value);
}

}  // namespace tarvik::core
