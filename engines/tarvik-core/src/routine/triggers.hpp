#pragma once

// Triggers: CREATE and DROP TRIGGER, and the firing of stored triggers around the writes of a
// statement. BEFORE row triggers fire in name order and may change or cancel the row; AFTER
// events wait in the statement's queue until the statement has finished.

#include <optional>
#include <vector>

#include "tarvik-values/catalog/table_def.hpp"
#include "tarvik-values/catalog/view_def.hpp"
#include "tarvik-core/exec/routine_hooks.hpp"
#include "tarvik-core/session/exec_context.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core {

SqlResult<StatementResult> create_trigger(ExecContext& ctx, const sql::CreateTrigger& st);
SqlResult<StatementResult> drop_trigger(ExecContext& ctx, const sql::Drop& st);

// The row to write (for DELETE the old row), or none when a trigger cancelled the operation
// on this row. `changed` lists the assigned columns of an UPDATE.
SqlResult<std::optional<std::vector<Value>>> fire_before_row_triggers(ExecContext& ctx, const TableDef& table,
                                                                      TriggerEvent event,
                                                                      const std::vector<Value>* old_row,
                                                                      std::optional<std::vector<Value>> new_row,
                                                                      const std::vector<std::string>* changed);
void queue_after_row_triggers(ExecContext& ctx, const TableDef& table, TriggerEvent event,
                              const std::vector<Value>* old_row, const std::vector<Value>* new_row,
                              const std::vector<std::string>* changed);
// BEFORE statement triggers fire at once, AFTER ones are queued.
SqlResult<void> fire_statement_triggers(ExecContext& ctx, const TableDef& table, bool after, TriggerEvent event);
// Fires the queued AFTER events, and those they queue in turn, until the queue stays empty.
SqlResult<void> drain_after_trigger_queue(ExecContext& ctx);

// Fires one trigger of `relation` once: its WHEN condition, then its function. Gives the row
// to go on with, none when the function returned NULL (a WHEN that is not true gives the row
// unchanged: the old row for DELETE, the new row otherwise).
SqlResult<std::optional<std::vector<Value>>> fire_trigger(ExecContext& ctx, const std::string& relation,
                                                          const std::vector<std::pair<std::string, DataType>>& columns,
                                                          const TriggerDef& trigger, TriggerEvent event,
                                                          const std::optional<std::vector<Value>>& old_row,
                                                          const std::optional<std::vector<Value>>& new_row);

// The (old, new) rows of a write to a view, carried out by its first INSTEAD OF trigger for
// the event; gives the rows the trigger handled.
SqlResult<std::vector<std::vector<Value>>> fire_instead_of_triggers(
    ExecContext& ctx, const ViewDef& view, const std::vector<std::pair<std::string, DataType>>& columns,
    TriggerEvent event, const std::vector<RowPair>& rows);

// ALTER TABLE ... ENABLE / DISABLE TRIGGER on the definition in memory (the caller saves
// it): "all" and "user" name every trigger of the table.
SqlResult<void> set_trigger_enabled(TableDef& table, std::string_view name, bool enabled);

// Whether the table has an enabled trigger for the event, of any timing and level.
bool has_triggers_for(const TableDef& def, TriggerEvent event);

}  // namespace tarvik::core
