#pragma once

// What the executor needs of stored routines and triggers, which sit above it: writes fire
// triggers, FROM and expressions call functions, and CALL, DO and the routine and trigger DDL
// are statements like any other. The routine layer implements this interface, since routine
// bodies run statements through the executor; it is installed once, where the statement
// engine is assembled, before any statement runs.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik-core/exec/set_row_feed.hpp"
#include "tarvik-core/expr/callbacks.hpp"
#include "tarvik-core/session/exec_context.hpp"
#include "tarvik-sql/ast.hpp"
#include "tarvik-values/catalog/routine_def.hpp"
#include "tarvik-values/catalog/table_def.hpp"
#include "tarvik-values/catalog/view_def.hpp"

namespace tarvik::core {

// The (old, new) rows of one write to a view.
using RowPair = std::pair<std::optional<std::vector<Value>>, std::optional<std::vector<Value>>>;

class RoutineHooks {
 public:
  virtual ~RoutineHooks() = default;

  virtual SqlResult<StatementResult> create_routine(ExecContext& ctx, const sql::CreateFunction& st,
                                                    bool is_procedure) = 0;
  virtual SqlResult<StatementResult> drop_routines(ExecContext& ctx, const sql::Drop& st) = 0;
  virtual SqlResult<StatementResult> create_trigger(ExecContext& ctx, const sql::CreateTrigger& st) = 0;
  virtual SqlResult<StatementResult> drop_trigger(ExecContext& ctx, const sql::Drop& st) = 0;
  virtual SqlResult<StatementResult> execute_call(ExecContext& ctx, const sql::Call& st) = 0;
  virtual SqlResult<StatementResult> execute_do(ExecContext& ctx, std::string body) = 0;

  // The stored routine of that name; null when there is none.
  virtual SqlResult<std::shared_ptr<const RoutineDef>> find_routine(ExecContext& ctx, std::string_view name) = 0;
  virtual RoutineFacts routine_facts(const RoutineDef& def) = 0;
  // A stored function called in an expression: its value, or with `field` > 0 that field of
  // the row it returns.
  virtual SqlResult<Value> call_function(ExecContext& ctx, const RoutineDef& def, std::vector<Value> args,
                                         std::size_t field) = 0;
  // A function in FROM, stored or built in.
  virtual SqlResult<void> feed_table_function_rows(ExecContext& ctx, const std::string& name,
                                                   std::vector<Value> args, SetRowFeed& feed) = 0;
  // A built-in set-returning function.
  virtual SqlResult<void> feed_set_returning_function(const std::string& name, const std::vector<Value>& args,
                                                      SetRowFeed& feed) = 0;

  // The row to write (for DELETE the old row), or none when a trigger cancelled the
  // operation on this row. `changed` lists the assigned columns of an UPDATE.
  virtual SqlResult<std::optional<std::vector<Value>>> fire_before_row_triggers(
      ExecContext& ctx, const TableDef& table, TriggerEvent event, const std::vector<Value>* old_row,
      std::optional<std::vector<Value>> new_row, const std::vector<std::string>* changed) = 0;
  virtual void queue_after_row_triggers(ExecContext& ctx, const TableDef& table, TriggerEvent event,
                                        const std::vector<Value>* old_row, const std::vector<Value>* new_row,
                                        const std::vector<std::string>* changed) = 0;
  // BEFORE statement triggers fire at once, AFTER ones are queued.
  virtual SqlResult<void> fire_statement_triggers(ExecContext& ctx, const TableDef& table, bool after,
                                                  TriggerEvent event) = 0;
  // Fires the queued AFTER events, and those they queue in turn, until the queue stays empty.
  virtual SqlResult<void> drain_after_trigger_queue(ExecContext& ctx) = 0;
  // A write to a view carried out by its INSTEAD OF trigger for the event; gives the rows
  // the trigger handled.
  virtual SqlResult<std::vector<std::vector<Value>>> fire_instead_of_triggers(
      ExecContext& ctx, const ViewDef& view, const std::vector<std::pair<std::string, DataType>>& columns,
      TriggerEvent event, const std::vector<RowPair>& rows) = 0;
  // ALTER TABLE ... ENABLE / DISABLE TRIGGER on the definition in memory.
  virtual SqlResult<void> set_trigger_enabled(TableDef& table, std::string_view name, bool enabled) = 0;
  // Whether the table has an enabled trigger for the event, of any timing and level.
  virtual bool has_triggers_for(const TableDef& def, TriggerEvent event) = 0;
};

// The installed routine layer. Running a statement before one is installed is a fault of
// the program's assembly, and stops it.
RoutineHooks& routine_hooks();
// Installs the routine layer for the process; it must outlive every statement.
void install_routine_hooks(RoutineHooks& hooks);

}  // namespace tarvik::core
