#pragma once

// Stored routines inside the statement layer: their definitions, calls, set-returning
// functions in FROM, DO and CALL, and the trigger event handed to a trigger function.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-values/catalog/routine_def.hpp"
#include "tarvik-core/exec/outer_frame.hpp"
#include "tarvik-core/exec/set_row_feed.hpp"
#include "tarvik-core/session/statement_memory.hpp"
#include "tarvik-core/expr/callbacks.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-core/session/exec_context.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core {

// The trigger event a trigger function sees as NEW, OLD and the tg_ variables.
struct TriggerCall {
  std::vector<std::pair<std::string, DataType>> columns;
  std::optional<std::vector<Value>> new_row;
  std::optional<std::vector<Value>> old_row;
  std::string op;            // "INSERT", "UPDATE", "DELETE", "TRUNCATE"
  std::string trigger_name;
  std::string table_name;
  std::vector<std::string> args;
  std::string when;          // "BEFORE", "AFTER", "INSTEAD OF"
  std::string level;         // "ROW", "STATEMENT"
};

// What one call yields.
struct RoutineOutput {
  enum class Kind : std::uint8_t { Value, Rows, TriggerRow };
  Kind kind = Kind::Value;
  Value value;
  StatementResult rows;                          // Rows: command "SELECT"
  std::optional<std::vector<Value>> trigger_row;  // TriggerRow: absent when NULL was returned

  static RoutineOutput of_value(Value v) {
    RoutineOutput o;
    o.value = std::move(v);
    return o;
  }
  static RoutineOutput of_rows(StatementResult r) {
    RoutineOutput o;
    o.kind = Kind::Rows;
    o.rows = std::move(r);
    return o;
  }
};

// The column type of a result column's type name ("int", "text", ...), none for others.
std::optional<DataType> type_named(std::string_view name);

// The routine of that name from the statement's routine cache or "meta"; null when absent.
SqlResult<std::shared_ptr<const RoutineDef>> find_routine(ExecContext& ctx, std::string_view name);
// Forgets the cached entry, then writes the record.
SqlResult<void> save_routine_def(ExecContext& ctx, const RoutineDef& def);
RoutineFacts routine_facts(const RoutineDef& def);

SqlResult<StatementResult> create_routine(ExecContext& ctx, const sql::CreateFunction& st, bool is_procedure);
SqlResult<StatementResult> drop_routines(ExecContext& ctx, const sql::Drop& st);
// Whether an SQL text calls the routine: its name followed by a "(" token.
bool sql_calls_routine(std::string_view sql, std::string_view name);

// Every invocation of a stored routine ends here.
SqlResult<RoutineOutput> call_routine(ExecContext& ctx, const RoutineDef& def, std::vector<Value> args,
                                      const TriggerCall* trigger);
// A row in the text form of a composite value: "(9,n3)", a NULL field empty, a field that
// is empty or holds a quote, backslash, comma, parenthesis or space in double quotes.
std::string composite_text(const std::vector<Value>& row);
// What a procedure with INOUT arguments answers: one row of their values, one column named
// after each; `values` gives the value of each argument (its position among all).
bool has_inout_args(const RoutineDef& def);
SqlResult<StatementResult> inout_row(const RoutineDef& def, const std::function<Value(std::size_t)>& values);
// An empty result with the routine's output columns.
StatementResult routine_result_shape(const RoutineDef& def);

SqlResult<StatementResult> execute_call(ExecContext& ctx, const sql::Call& st);
SqlResult<StatementResult> execute_do(ExecContext& ctx, std::string body);

// A function in FROM: a stored routine of that name first (its rows are made whole, then
// fed), then the built-ins, which feed each row as they make it.
SqlResult<void> feed_table_function_rows(ExecContext& ctx, const std::string& name, std::vector<Value> args,
                                         SetRowFeed& feed);
SqlResult<void> feed_set_returning_function(const std::string& name, const std::vector<Value>& args,
                                            SetRowFeed& feed);

// The procedural-language runner: one call of a plpgsql routine with its prepared inputs.
SqlResult<RoutineOutput> run_plpgsql_routine(ExecContext& ctx, const RoutineDef& def, const Principal& identity,
                                             std::vector<Value> args, const TriggerCall* trigger);

}  // namespace tarvik::core
