/*
 * Adapts the free functions of the routine layer to the RoutineHooks interface, so that a caller
 * reaches stored routines and triggers through one object. Apart from call_function, each override
 * hands its arguments straight on and returns what comes back. call_function also reduces a
 * routine's output to the single value an expression can use. The class adds no state: what a call
 * works on comes in through its arguments, and one shared instance serves every caller.
 */
#include "routine/stored_routine_hooks.hpp"

#include "routine/routines.hpp"
#include "routine/triggers.hpp"
#include "vellistor/try.hpp"

namespace tarvik::core {

namespace {

// The qualified names reach the free functions of the routine layer, which share the
// hooks' names.
class StoredRoutineHooks final : public RoutineHooks {
 public:
  SqlResult<StatementResult> create_routine(ExecContext& ctx, const sql::CreateFunction& st,
                                            bool is_procedure) override {
    return core::create_routine(ctx, st, is_procedure);
  }
  SqlResult<StatementResult> drop_routines(ExecContext& ctx, const sql::Drop& st) override {
    return core::drop_routines(ctx, st);
  }
  SqlResult<StatementResult> create_trigger(ExecContext& ctx, const sql::CreateTrigger& st) override {
    return core::create_trigger(ctx, st);
  }
  SqlResult<StatementResult> drop_trigger(ExecContext& ctx, const sql::Drop& st) override {
    return core::drop_trigger(ctx, st);
  }
  SqlResult<StatementResult> execute_call(ExecContext& ctx, const sql::Call& st) override {
    return core::execute_call(ctx, st);
  }
  SqlResult<StatementResult> execute_do(ExecContext& ctx, std::string body) override {
    return core::execute_do(ctx, std::move(body));
  }

  // An empty pointer in a successful result means that no routine has the name, which is how
  // create_trigger and the firing code read it; an error means the lookup itself failed.
  SqlResult<std::shared_ptr<const RoutineDef>> find_routine(ExecContext& ctx, std::string_view name) override {
    return core::find_routine(ctx, name);
  }
  RoutineFacts routine_facts(const RoutineDef& def) override { return core::routine_facts(def); }
  // Only the first row of a routine's output counts. field is 1-based, and 0 asks for the result
  // as a whole: for a first row (7, 8), field 2 gives 8, field 3 gives NULL, and field 0 gives 7,
  // or the text of the whole row when the routine is declared to return a table.
  SqlResult<Value> call_function(ExecContext& ctx, const RoutineDef& def, std::vector<Value> args,
                                 std::size_t field) override {
    RoutineOutput out = TARVIK_TRY(call_routine(ctx, def, std::move(args), nullptr));
    if (out.kind == RoutineOutput::Kind::Rows) {
      // No row is a NULL row, and so NULL in each of its fields.
      if (out.rows.rows.empty() || out.rows.rows[0].empty()) return Value::null();
      std::vector<Value>& row = out.rows.rows[0];
      // Testing field > 0 first keeps the unsigned field - 1 from wrapping round.
      if (field > 0) return field <= row.size() ? std::move(row[field - 1]) : Value::null();
      if (def.returns.kind == RoutineReturn::Kind::Table) return Value::text(composite_text(row));
      return std::move(row[0]);
    }
    // A trigger's row is no value for an expression, so it reads as NULL.
    if (out.kind == RoutineOutput::Kind::TriggerRow) return Value::null();
    return std::move(out.value);
  }
  SqlResult<void> feed_table_function_rows(ExecContext& ctx, const std::string& name, std::vector<Value> args,
                                           SetRowFeed& feed) override {
    return core::feed_table_function_rows(ctx, name, std::move(args), feed);
  }
  SqlResult<void> feed_set_returning_function(const std::string& name, const std::vector<Value>& args,
                                              SetRowFeed& feed) override {
    return core::feed_set_returning_function(name, args, feed);
  }

  SqlResult<std::optional<std::vector<Value>>> fire_before_row_triggers(
      ExecContext& ctx, const TableDef& table, TriggerEvent event, const std::vector<Value>* old_row,
      std::optional<std::vector<Value>> new_row, const std::vector<std::string>* changed) override {
    return core::fire_before_row_triggers(ctx, table, event, old_row, std::move(new_row), changed);
  }
  // Both rows are borrowed for the call only: the queue keeps copies, so the caller may reuse or
  // free them at once.
  void queue_after_row_triggers(ExecContext& ctx, const TableDef& table, TriggerEvent event,
                                const std::vector<Value>* old_row, const std::vector<Value>* new_row,
                                const std::vector<std::string>* changed) override {
    core::queue_after_row_triggers(ctx, table, event, old_row, new_row, changed);
  }
  SqlResult<void> fire_statement_triggers(ExecContext& ctx, const TableDef& table, bool after,
                                          TriggerEvent event) override {
    return core::fire_statement_triggers(ctx, table, after, event);
  }
  SqlResult<void> drain_after_trigger_queue(ExecContext& ctx) override { return core::drain_after_trigger_queue(ctx); }
  SqlResult<std::vector<std::vector<Value>>> fire_instead_of_triggers(
      ExecContext& ctx, const ViewDef& view, const std::vector<std::pair<std::string, DataType>>& columns,
      TriggerEvent event, const std::vector<RowPair>& rows) override {
    return core::fire_instead_of_triggers(ctx, view, columns, event, rows);
  }
  SqlResult<void> set_trigger_enabled(TableDef& table, std::string_view name, bool enabled) override {
    return core::set_trigger_enabled(table, name, enabled);
  }
  bool has_triggers_for(const TableDef& def, TriggerEvent event) override {
    return core::has_triggers_for(def, event);
  }
};

}  // namespace

RoutineHooks& stored_routine_hooks() {
  // Built on the first call, which the language guards against concurrent callers, and kept until
  // the process ends, so the reference may be held. A field added to the class would be shared by
  // all callers.
  static StoredRoutineHooks hooks;
  return hooks;
}

}  // namespace tarvik::core
