#include "tarvik-core/exec/routine_hooks.hpp"
#include "action_writes.hpp"
#include "index_entries.hpp"
#include "tarvik-storage/data_keys.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"

namespace tarvik::core {

namespace {

SqlError nested_too_deeply() { return SqlError::make(sqlstate::program_limit_exceeded, "foreign key cascades are nested too deeply"); }

SqlError duplicate(std::string_view name) {
  return SqlError::make(sqlstate::unique_violation, "duplicate key value violates unique constraint \"" + std::string(name) + "\"");
}

// Every primary key column holds the same int or text as before. Only such values are taken
// as they are: the key bytes of an equal int or text are the same, while other kinds could
// be equal as keys yet not be stored alike.
bool same_key_columns(const TableDef& def, const std::vector<Value>& old_row, const std::vector<Value>& new_row) {
  for (const auto& name : def.primary_key) {
    auto pos = def.find_column(name);
    if (!pos || *pos >= old_row.size() || *pos >= new_row.size()) return false;
    const Value& a = old_row[*pos];
    const Value& b = new_row[*pos];
    if (a.kind() != b.kind()) return false;
    if (a.kind() == Value::Kind::Int) {
      if (a.as_int() != b.as_int()) return false;
    } else if (a.kind() == Value::Kind::Text) {
      if (a.as_text() != b.as_text()) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

SqlResult<void> update_row(ExecContext& ctx, const TableDef& def, const std::string& key,
                           const std::vector<Value>& old_row, const std::vector<Value>& new_row, int depth) {
  if (depth > kMaxCascadeDepth) return std::unexpected(nested_too_deeply());
  // The rows to change are all read before the first is written: the writes look at the
  // statement's interrupt as the reads do.
  TARVIK_TRY(check_interrupt());
  // A table without a primary key keeps its row number whatever changes, and a row whose key
  // values are the ones it is stored under keeps its key.
  std::string new_key = same_key_columns(def, old_row, new_row) ? key : TARVIK_TRY(row_key(def, new_row));
  const bool key_changed = new_key != key;
  if (key_changed && TARVIK_TRY(ctx.tx.get_data(new_key))) return std::unexpected(duplicate(def.name + "_pkey"));

  for (const auto& u : def.uniques) {
    auto old_entry = TARVIK_TRY(unique_index_key(ctx, def, u, old_row));
    auto new_entry = TARVIK_TRY(unique_index_key(ctx, def, u, new_row));
    if (!old_entry && !new_entry) continue;
    if (old_entry && new_entry && *old_entry == *new_entry) {
      // Same values: the entry only moves when the row does.
      if (key_changed) TARVIK_TRY(ctx.tx.put_data(*new_entry, new_key));
      continue;
    }
    if (new_entry && TARVIK_TRY(ctx.tx.get_data(*new_entry))) return std::unexpected(duplicate(u.name));
    if (old_entry) TARVIK_TRY(ctx.tx.delete_data(*old_entry));
    if (new_entry) TARVIK_TRY(ctx.tx.put_data(*new_entry, new_key));
  }

  TARVIK_TRY(check_foreign_keys(ctx, def, new_row, &old_row));

  TARVIK_TRY(write::move_index_entries(ctx, def, old_row, key, new_row, new_key));

  if (key_changed) TARVIK_TRY(ctx.tx.delete_data(key));
  TARVIK_TRY(ctx.tx.put_data(new_key, encode_row_for_put(new_row)));
  if (depth > 0)
    write::ActionWrites::changed(key, new_key);
  else if (key_changed)
    write::ActionWrites::moved(key, new_key);
  write::ActionWrites::written_inside(key, new_key);
  record_row_change(ctx, def, "update", &old_row, &new_row);
  return apply_on_update_actions(ctx, def, old_row, new_row, depth);
}

SqlResult<void> update_row_with_triggers(ExecContext& ctx, const TableDef& def, const std::string& key,
                                         const std::vector<Value>& old_row, std::vector<Value> new_row,
                                         const std::vector<std::string>& columns, int depth) {
  // An action of a row before may have changed or taken this one since it was found: it is
  // changed as it is now, and only while it still holds the values it was found by.
  std::optional<std::vector<Value>> current;
  if (write::ActionWrites::touched(key)) {
    current = TARVIK_TRY(write::read_stored_row(ctx, def, key));
    if (!current) return {};
    std::vector<Value> changed = *current;
    for (const auto& name : columns) {
      auto pos = def.find_column(name);
      if (!pos) continue;
      if (!write::same_key_value((*current)[*pos], old_row[*pos])) return {};
      changed[*pos] = std::move(new_row[*pos]);
    }
    new_row = std::move(changed);
  }
  const std::vector<Value>& before = current ? *current : old_row;
  if (!def.triggers.empty()) {
    auto fired = TARVIK_TRY(
        routine_hooks().fire_before_row_triggers(ctx, def, TriggerEvent::Update, &before, std::move(new_row), &columns));
    if (!fired) return {};
    new_row = std::move(*fired);
    TARVIK_TRY(write::refuse_row_changed_by_triggers(ctx, def, key, before, "updated"));
  }
  // A row changed by a foreign-key action is a write like any other: its values take their
  // column types and meet NOT NULL and CHECK.
  CompiledTable compiled = TARVIK_TRY(compile_table(ctx, def, def.name));
  TARVIK_TRY(check_row_constraints(ctx, compiled, new_row));
  TARVIK_TRY(update_row(ctx, def, key, before, new_row, depth + 1));
  if (!def.triggers.empty())
    routine_hooks().queue_after_row_triggers(ctx, def, TriggerEvent::Update, &before, &new_row, &columns);
  return {};
}

}  // namespace tarvik::core
