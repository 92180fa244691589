// Trigger definitions and their firing.

#include <algorithm>

#include "routine/plpgsql_state.hpp"
#include "routine/routines.hpp"
#include "routine/triggers.hpp"
#include "tarvik-core/exec/ddl.hpp"
#include "tarvik-core/exec/views.hpp"
#include "tarvik-values/datetime.hpp"
#include "tarvik-core/exec/statement_text.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "tarvik-sql/printer.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

// A queued AFTER event: everything its firing needs, copied, so that later changes to the
// table's definition in the same statement do not change what fires.
struct PendingAfterEvent {
  std::string relation;
  std::vector<std::pair<std::string, DataType>> columns;
  TriggerDef trigger;
  TriggerEvent event = TriggerEvent::Insert;
  // Both rows stay empty for a statement-level event; for a row event each is set only when the
  // caller passed one.
  std::optional<std::vector<Value>> old_row;
  std::optional<std::vector<Value>> new_row;
};

namespace {

using Columns = std::vector<std::pair<std::string, DataType>>;

std::string_view event_text(TriggerEvent e) {
  switch (e) {
    case TriggerEvent::Insert: return "INSERT";
    case TriggerEvent::Update: return "UPDATE";
    case TriggerEvent::Delete: return "DELETE";
    case TriggerEvent::Truncate: return "TRUNCATE";
  }
  // Reached only by a value that has no case above.
  return "";
}

std::string_view timing_text(TriggerTiming t) {
  switch (t) {
    case TriggerTiming::Before: return "BEFORE";
    case TriggerTiming::After: return "AFTER";
    case TriggerTiming::InsteadOf: return "INSTEAD OF";
  }
  return "";
}

// Keeps the order of the definition, since values are matched to columns by position.
Columns table_columns(const TableDef& def) {
  Columns out;
  for (const auto& c : def.columns) out.emplace_back(c.name, c.type);
  return out;
}

// Names the positions of the joined row that a WHEN condition reads. For columns a and b the scope
// is new.a, new.b, old.a, old.b, so old.a is position 2. fire_trigger_taking joins the values in
// this order and create_trigger lists the types in it, so the three must change together.
std::vector<ScopeColumn> old_new_column_scope(const std::vector<std::string>& names) {
  std::vector<ScopeColumn> out;
  for (const auto& n : names) out.push_back(ScopeColumn{"new", n});
  for (const auto& n : names) out.push_back(ScopeColumn{"old", n});
  return out;
}

bool has_event(const TriggerDef& t, TriggerEvent e) { return std::find(t.events.begin(), t.events.end(), e) != t.events.end(); }

// Decides whether a row-level trigger fires, before its WHEN condition is looked at. A column list
// narrows UPDATE only: with the list {price}, an UPDATE assigning {name} does not match and one
// assigning {name, price} does. A null `changed` means the assigned columns are not known, and the
// trigger then matches.
bool matches_row(const TriggerDef& t, TriggerTiming timing, TriggerEvent event, const std::vector<std::string>* changed) {
  if (!t.enabled || t.timing != timing || !t.row || !has_event(t, event)) return false;
  if (event != TriggerEvent::Update || t.columns.empty() || !changed) return true;
  for (const auto& c : *changed)
    if (std::find(t.columns.begin(), t.columns.end(), c) != t.columns.end()) return true;
  return false;
}

// fire_trigger with the rows handed over, so that the row a BEFORE trigger goes on with is
// not copied on its way through.
SqlResult<std::optional<std::vector<Value>>> fire_trigger_taking(ExecContext& ctx, const std::string& relation,
                                                                 const Columns& columns, const TriggerDef& trigger,
                                                                 TriggerEvent event,
                                                                 std::optional<std::vector<Value>> old_row,
                                                                 std::optional<std::vector<Value>> new_row) {
  using Out = std::optional<std::vector<Value>>;
  // A reference to the parameter, not a copy: it may be moved from on the early return below, but
  // not after the rows have gone into the TriggerCall.
  Out& unchanged = event == TriggerEvent::Delete ? old_row : new_row;
  if (trigger.when) {
    std::vector<Value> row;
    // A missing row is filled with as many default values as there are columns, so that the old
    // row's columns keep their positions. With two columns, an old row alone still starts at
    // position 2.
    for (const auto* r : {&new_row, &old_row}) {
      if (*r) row.insert(row.end(), (*r)->begin(), (*r)->end());
      else row.resize(row.size() + columns.size());
    }
    // Every row of a statement fires with the same condition: it is compiled once per
    // statement for the columns it sees, unless compiling folds in what may change
    // meanwhile (a subquery's value, a setting).
    std::string key = "trigger when:";
    // Each text part ends with a zero byte, so that neighbouring parts cannot run together: "ab"
    // with "c" and "a" with "bc" give different keys. Column names and types belong to the key
    // because the compiled condition depends on both.
    key.append(relation).push_back('\0');
    key.append(trigger.name).push_back('\0');
    key.append(*trigger.when).push_back('\0');
    for (const auto& c : columns) key.append(c.first).append(1, static_cast<char>(c.second)).push_back('\0');
    std::shared_ptr<const CompiledExprEntry> condition;
    // Copying the shared pointer keeps the entry alive here, whatever happens to the map while the
    // condition is evaluated.
    if (auto kept = ctx.compiled.find(key); kept != ctx.compiled.end()) condition = kept->second;
    if (!condition) {
      std::vector<std::string> names;
      for (const auto& c : columns) names.push_back(c.first);
      sql::Expr parsed = TARVIK_TRY(parse_expr_text(*trigger.when));
      const bool reusable = plpgsql::compiled_form_lasts(parsed);
      auto entry = std::make_shared<CompiledExprEntry>();
      entry->predicate = TARVIK_TRY(compile_expr_ungrouped(statement_scope(ctx, old_new_column_scope(names)), parsed));
      // A condition that is not reusable is left out of the map and compiled again for each
      // firing.
      if (reusable) ctx.compiled.emplace(std::move(key), entry);
      condition = std::move(entry);
    }
    Value v = TARVIK_TRY(eval_expr(*condition->predicate, row, ctx.params));
    // A condition that is not true skips the function without cancelling anything: the caller gets
    // a row and goes on with it, whereas an empty result would cancel the write of that row.
    if (TARVIK_TRY(value_truth(v)) != Truth::True) return std::move(unchanged);
  }
  // The trigger stores just the function's name, so the function is looked up at each firing, and
  // one that no longer exists is reported here.
  auto def = TARVIK_TRY(find_routine(ctx, trigger.function));
  if (!def) return std::unexpected(SqlError::make(sqlstate::undefined_function, "trigger function " + trigger.function + "() does not exist"));
  TriggerCall call;
  call.columns = columns;
  call.trigger_name = trigger.name;
  call.table_name = relation;
  call.args = trigger.args;
  call.old_row = std::move(old_row);
  call.new_row = std::move(new_row);
  call.when = timing_text(trigger.timing);
  call.level = trigger.row ? "ROW" : "STATEMENT";
  call.op = event_text(event);
  RoutineOutput out;
  {
    // The block ends both guards as soon as the call returns, on the error path too.
    TriggerDepthScope depth;
    // The rows handed over, and those the caller goes on to write, have the layout the
    // relation had when its statement began.
    const TableBeingWritten being_written(relation);
    // The argument list is empty because the trigger's own arguments travel in call.args. `call`
    // is a local, so the pointer to it is good only during this call.
    out = TARVIK_TRY(call_routine(ctx, *def, {}, &call));
  }
  if (out.kind == RoutineOutput::Kind::TriggerRow) return std::move(out.trigger_row);
  // Any other kind of output counts as no row, which fire_before_row_triggers takes as a
  // cancellation.
  return Out{};
}

}  // namespace

SqlResult<std::optional<std::vector<Value>>> fire_trigger(ExecContext& ctx, const std::string& relation,
                                                          const Columns& columns, const TriggerDef& trigger,
                                                          TriggerEvent event,
                                                          const std::optional<std::vector<Value>>& old_row,
                                                          const std::optional<std::vector<Value>>& new_row) {
  // Both rows are copied into the by-value parameters here, so the caller's stay intact.
  return fire_trigger_taking(ctx, relation, columns, trigger, event, old_row, new_row);
}

namespace {

// Keeps two rules that the rest relies on: a name occurs once in a list, and the list is in name
// order, which is the order the firing loops walk. Adding b to {a, c} gives {a, b, c}. It changes
// the list in memory only; create_trigger saves it.
SqlResult<void> add_trigger_to_list(TriggerDef def, const sql::CreateTrigger& st, const std::string& table,
                                    std::vector<TriggerDef>& list) {
  // Reads def by reference, so each use has to come before def is moved into the list.
  auto same = [&](const TriggerDef& t) { return t.name == def.name; };
  if (std::any_of(list.begin(), list.end(), same)) {
    if (!st.or_replace)
      return std::unexpected(
          SqlError::make(sqlstate::duplicate_object, "trigger \"" + def.name + "\" for relation \"" + table + "\" already exists"));
    std::erase_if(list, same);
  }
  list.push_back(std::move(def));
  // Names compare byte by byte, so "B" comes before "a".
  std::stable_sort(list.begin(), list.end(), [](const TriggerDef& a, const TriggerDef& b) { return a.name < b.name; });
  return {};
}

}  // namespace

// Column lists and WHEN conditions are not looked at, so true means that a trigger may fire, not
// that one will.
bool has_triggers_for(const TableDef& def, TriggerEvent event) {
  return std::any_of(def.triggers.begin(), def.triggers.end(),
                     [&](const TriggerDef& t) { return t.enabled && has_event(t, event); });
}

SqlResult<void> set_trigger_enabled(TableDef& table, std::string_view name, bool enabled) {
  // These two words are tested before any name, and they succeed on a table without triggers as
  // well.
  if (name == "all" || name == "user") {
    for (auto& t : table.triggers) t.enabled = enabled;
    return {};
  }
  // Names are unique within a table, so the first match is the only one.
  for (auto& t : table.triggers)
    if (t.name == name) {
      t.enabled = enabled;
      return {};
    }
  return std::unexpected(SqlError::make(sqlstate::undefined_object, "trigger \"" + std::string(name) + "\" for table \"" + table.name +
                                                     "\" does not exist"));
}

// Checks the function, the relation, the columns and the condition before anything is saved, so a
// refused statement leaves the stored definitions as they were. The relation is looked up as a
// view first, and that answer decides both which timings are allowed and which definition is saved
// at the end.
SqlResult<StatementResult> create_trigger(ExecContext& ctx, const sql::CreateTrigger& st) {
  std::string function = TARVIK_TRY(resolve_relation_name(st.function));
  auto routine = TARVIK_TRY(find_routine(ctx, function));
  if (!routine) return std::unexpected(SqlError::make(sqlstate::undefined_function, "function " + function + "() does not exist"));
  if (routine->returns.kind != RoutineReturn::Kind::Trigger)
    return std::unexpected(SqlError::make(sqlstate::invalid_function_definition, "function " + function + " must return type trigger"));

  TriggerDef def;
  def.name = ident_to_name(st.name);
  switch (st.timing) {
    case sql::CreateTrigger::Timing::Before: def.timing = TriggerTiming::Before; break;
    case sql::CreateTrigger::Timing::After: def.timing = TriggerTiming::After; break;
    case sql::CreateTrigger::Timing::InsteadOf: def.timing = TriggerTiming::InsteadOf; break;
  }
  std::string table = TARVIK_TRY(resolve_relation_name(st.table));
  auto view = TARVIK_TRY(load_view(ctx.tx, table));
  std::vector<std::string> columns;
  // The new row's columns, then the old row's, as the WHEN condition reads them; a view's
  // columns have no declared types, so its condition's result is learnt only when it fires.
  std::vector<ColumnDef> typed;
  if (!view) {
    if (def.timing == TriggerTiming::InsteadOf)
      return std::unexpected(
          SqlError::make(sqlstate::wrong_object_type, "\"" + table + "\" is a table; tables cannot have INSTEAD OF triggers"));
    TableDef t = TARVIK_TRY(require_table(ctx, table));
    if (t.materialized)
      return std::unexpected(SqlError::make(sqlstate::wrong_object_type, "\"" + table + "\" is a materialized view; it cannot have triggers"));
    for (const auto& c : t.columns) columns.push_back(c.name);
    typed = t.columns;
    // The column types are listed twice to match old_new_column_scope: for id and name the list is
    // id, name, id, name.
    typed.insert(typed.end(), t.columns.begin(), t.columns.end());
  } else {
    if (def.timing != TriggerTiming::InsteadOf)
      return std::unexpected(SqlError::make(sqlstate::wrong_object_type, "\"" + table + "\" is a view; views take INSTEAD OF triggers"));
    columns = view->columns;
  }
  for (const auto& c : st.update_columns) {
    std::string name = ident_to_name(c);
    if (std::find(columns.begin(), columns.end(), name) == columns.end())
      return std::unexpected(
          SqlError::make(sqlstate::undefined_column, "column \"" + name + "\" of relation \"" + table + "\" does not exist"));
    def.columns.push_back(name);
  }
  // Whatever is not one of the first three words is taken as TRUNCATE, so a further event word
  // would need its own branch ahead of the last one.
  for (const auto& e : st.events) {
    if (e == "insert") def.events.push_back(TriggerEvent::Insert);
    else if (e == "update") def.events.push_back(TriggerEvent::Update);
    else if (e == "delete") def.events.push_back(TriggerEvent::Delete);
    else def.events.push_back(TriggerEvent::Truncate);
  }
  def.row = st.row;
  if (st.when) {
    // Statement triggers fire without rows, so a condition would have nothing to read.
    if (!st.row) return std::unexpected(SqlError::make(sqlstate::syntax_error, "statement triggers cannot have WHEN conditions"));
    // The condition is stored as SQL text and parsed again when the trigger fires. Only the copy
    // used for the name search is lowered; the stored text keeps its case.
    std::string text = sql::to_sql(*st.when);
    std::string lowered = text;
    for (auto& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Refused only when INSERT is the sole event. A trigger for INSERT OR UPDATE may mention OLD,
    // and on an INSERT it then reads the filler values put in for the missing row.
    if (def.events.size() == 1 && def.events[0] == TriggerEvent::Insert && sql_mentions_name(lowered, "old"))
      return std::unexpected(SqlError::make(sqlstate::invalid_column_reference, "INSERT trigger's WHEN condition cannot reference OLD values"));
    if (def.events.size() == 1 && def.events[0] == TriggerEvent::Delete && sql_mentions_name(lowered, "new"))
      return std::unexpected(SqlError::make(sqlstate::invalid_column_reference, "DELETE trigger's WHEN condition cannot reference NEW values"));
    // Compiled only to report a bad condition now rather than at the first write; the compiled
    // form is dropped and the text is what is kept.
    const Expr condition = TARVIK_TRY(compile_expr_ungrouped(statement_scope(ctx, old_new_column_scope(columns)), *st.when));
    if (!typed.empty()) TARVIK_TRY(require_condition(condition, typed, "WHEN"));
    def.when = std::move(text);
  }
  def.function = function;
  def.args = st.args;
  def.enabled = true;
  def.created_at = format_timestamp(ctx.now_micros);

  if (view) {
    TARVIK_TRY(add_trigger_to_list(std::move(def), st, table, view->triggers));
    TARVIK_TRY(save_view_meta(ctx.tx, *view));
  } else {
    // Loaded again because the definition read above ended with its block. A duplicate name fails
    // before the save.
    TableDef t = TARVIK_TRY(require_table(ctx, table));
    TARVIK_TRY(add_trigger_to_list(std::move(def), st, table, t.triggers));
    TARVIK_TRY(save_table_def(ctx.tx, t));
  }
  StatementResult r;
  r.command = "CREATE TRIGGER";
  return r;
}

SqlResult<StatementResult> drop_trigger(ExecContext& ctx, const sql::Drop& st) {
  if (!st.table || st.names.empty()) return std::unexpected(SqlError::make(sqlstate::syntax_error, "DROP TRIGGER name ON table"));
  std::string name = TARVIK_TRY(resolve_relation_name(st.names.front()));
  std::string table = TARVIK_TRY(resolve_relation_name(*st.table));
  auto named = [&](const TriggerDef& t) { return t.name == name; };
  std::size_t removed = 0;
  auto view = TARVIK_TRY(load_view(ctx.tx, table));
  std::optional<TableDef> def;
  if (view) {
    removed = std::erase_if(view->triggers, named);
  } else {
    def = TARVIK_TRY(load_table_def(ctx.tx, table));
    if (!def) return std::unexpected(SqlError::make(sqlstate::undefined_table, "relation \"" + table + "\" does not exist"));
    removed = std::erase_if(def->triggers, named);
  }
  // With IF EXISTS, a missing trigger is a success and nothing is written back; a definition is
  // saved only when something was removed from it.
  if (removed == 0) {
    if (!st.if_exists)
      return std::unexpected(
          SqlError::make(sqlstate::undefined_object, "trigger \"" + name + "\" for table \"" + table + "\" does not exist"));
  } else if (view) {
    TARVIK_TRY(save_view_meta(ctx.tx, *view));
  } else {
    TARVIK_TRY(save_table_def(ctx.tx, *def));
  }
  StatementResult r;
  r.command = "DROP TRIGGER";
  return r;
}

// Runs the matching triggers as a chain, each receiving the new row the one before gave back: if
// the first turns a = 1 into a = 2, the second sees a = 2. The first to give no row ends the
// chain, and later triggers do not fire. `changed` stays as passed, so a column set by a trigger
// does not make a later trigger's column list match.
SqlResult<std::optional<std::vector<Value>>> fire_before_row_triggers(ExecContext& ctx, const TableDef& table,
                                                                      TriggerEvent event,
                                                                      const std::vector<Value>* old_row,
                                                                      std::optional<std::vector<Value>> new_row,
                                                                      const std::vector<std::string>* changed) {
  using Out = std::optional<std::vector<Value>>;
  std::optional<std::vector<Value>> old_copy;
  // Each trigger sees the same old row, so it is kept here and copied for each firing instead of
  // being handed over.
  if (old_row) old_copy = *old_row;
  Columns columns;
  for (const auto& t : table.triggers) {
    if (!matches_row(t, TriggerTiming::Before, event, changed)) continue;
    // Built at the first match, so that a row no trigger matches does not pay for it.
    if (columns.empty()) columns = table_columns(table);
    // The row fired with is replaced by what the trigger gives back, so it is handed over.
    auto fired = TARVIK_TRY(fire_trigger_taking(ctx, table.name, columns, t, event, old_copy,
                                                event == TriggerEvent::Delete ? new_row : std::move(new_row)));
    if (!fired) return Out{};
    // For DELETE the row given back only says whether to go on; its contents are ignored and the
    // old row is returned in the end.
    if (event != TriggerEvent::Delete) new_row = std::move(fired);
  }
  return event == TriggerEvent::Delete ? old_copy : new_row;
}

// Adds one event per matching trigger, each with its own copies: two triggers and 1000 rows make
// 2000 entries. The WHEN condition is not evaluated here but when the queue is drained.
void queue_after_row_triggers(ExecContext& ctx, const TableDef& table, TriggerEvent event,
                              const std::vector<Value>* old_row, const std::vector<Value>* new_row,
                              const std::vector<std::string>* changed) {
  for (const auto& t : table.triggers) {
    if (!matches_row(t, TriggerTiming::After, event, changed)) continue;
    auto e = std::make_shared<PendingAfterEvent>();
    e->relation = table.name;
    e->columns = table_columns(table);
    e->trigger = t;
    e->event = event;
    if (old_row) e->old_row = *old_row;
    if (new_row) e->new_row = *new_row;
    ctx.pending_after.push_back(std::move(e));
  }
}

SqlResult<void> fire_statement_triggers(ExecContext& ctx, const TableDef& table, bool after, TriggerEvent event) {
  for (const auto& t : table.triggers) {
    if (!t.enabled || t.row || !has_event(t, event)) continue;
    if (!after && t.timing == TriggerTiming::Before) {
      // The row given back is dropped: a statement trigger cannot cancel the statement by
      // returning nothing, only by failing.
      TARVIK_TRY(fire_trigger(ctx, table.name, table_columns(table), t, event, std::nullopt, std::nullopt));
    } else if (after && t.timing == TriggerTiming::After) {
      auto e = std::make_shared<PendingAfterEvent>();
      e->relation = table.name;
      e->columns = table_columns(table);
      e->trigger = t;
      e->event = event;
      // Joins the same queue as the row events, so it fires after those already queued.
      ctx.pending_after.push_back(std::move(e));
    }
  }
  return {};
}

SqlResult<void> drain_after_trigger_queue(ExecContext& ctx) {
  while (!ctx.pending_after.empty()) {
    // The queue is emptied before its events fire, because a trigger's function may queue more,
    // and growing the vector during the loop would invalidate the iteration. If three events queue
    // two more, the next round fires those two. After an error, the rest of the round is discarded
    // with `taken`.
    auto taken = std::exchange(ctx.pending_after, {});
    for (const auto& e : taken)
      TARVIK_TRY(fire_trigger(ctx, e->relation, e->columns, e->trigger, e->event, e->old_row, e->new_row));
  }
  return {};
}

SqlResult<std::vector<std::vector<Value>>> fire_instead_of_triggers(ExecContext& ctx, const ViewDef& view,
                                                                   const Columns& columns, TriggerEvent event,
                                                                   const std::vector<RowPair>& rows) {
  // Points into the view's own list, which must stay unchanged until the last row has fired. The
  // list is in name order, so the first match is the first by name, and it alone handles the rows.
  const TriggerDef* first = nullptr;
  for (const auto& t : view.triggers)
    if (t.enabled && t.timing == TriggerTiming::InsteadOf && t.row && has_event(t, event)) {
      first = &t;
      break;
    }
  // Tested before the rows are looked at, so a write that touches no row is refused as well.
  if (!first) {
    std::string upper(event_text(event)), lower = upper;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::unexpected(SqlError::make(sqlstate::wrong_object_type, "cannot " + lower + " view \"" + view.name +
                                                       "\"; views change only through an INSTEAD OF " + upper +
                                                       " trigger"));
  }
  std::vector<std::vector<Value>> handled;
  for (const auto& [old_row, new_row] : rows) {
    auto fired = TARVIK_TRY(fire_trigger(ctx, view.name, columns, *first, event, old_row, new_row));
    // No row back means that the trigger did not handle this one, so it is left out: of three rows
    // with one such answer, two are returned.
    if (!fired) continue;
    // A DELETE reports the old row, whatever row the function gave back, and falls back on that
    // row only when there is no old one.
    if (event == TriggerEvent::Delete) handled.push_back(old_row ? *old_row : *fired);
    else handled.push_back(std::move(*fired));
  }
  return handled;
}

}  // namespace tarvik::core
