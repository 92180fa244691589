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
#include "tarvik-core/exec/statement_memory.hpp"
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

// The variables a SQL-language body's expressions may name: its input arguments, which are
// its bind parameters $1, $2, ... in order.
struct OuterFrame {
  RoutineArgNames names;
};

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

// Where a function in FROM puts its rows: told its result columns once, before any row,
// then each row as it is made. A failure stops the function and is its result.
class SetRowFeed {
 public:
  virtual ~SetRowFeed() = default;
  virtual SqlResult<void> columns(std::vector<StatementColumn> columns) = 0;
  // Told before the columns, by a function whose rows come in strictly ascending order of
  // their first column.
  virtual void ascending() {}
  // The values are the feed's to take. False: the feed wants no more rows, and the function
  // ends there without an error.
  virtual SqlResult<bool> row(std::vector<Value>& values) = 0;
};

// A feed that keeps every row in a result; past ten million rows it fails with 54000, so a
// series too long to hold is refused before it takes the memory.
class KeptSetRows final : public SetRowFeed {
 public:
  static constexpr std::size_t max_rows = 10'000'000;
  explicit KeptSetRows(std::string function) : function_(std::move(function)) {}
  SqlResult<void> columns(std::vector<StatementColumn> columns) override;
  SqlResult<bool> row(std::vector<Value>& values) override;
  // What keeping one row past the bound fails with.
  SqlError too_many_rows() const;
  StatementResult result;
  // What the kept rows cost the running statement; whoever takes the rows takes it too.
  MemoryCharge held;

 private:
  std::string function_;
};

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
