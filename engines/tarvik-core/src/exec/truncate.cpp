// TRUNCATE: tables emptied by key prefix rather than row by row. Foreign keys hold at table
// level: a referenced table goes only together with the tables that reference it, which
// CASCADE adds. Each removed row still reaches the change feed as a delete.

#include <algorithm>

#include "tarvik-core/exec/routine_hooks.hpp"
#include "tarvik-core/exec/statement_text.hpp"
#include "tarvik-core/exec/dml.hpp"
#include "tarvik-core/exec/hnsw.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-storage/data_keys.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

bool listed(const std::vector<TableDef>& targets, std::string_view name) {
  return std::any_of(targets.begin(), targets.end(), [&](const TableDef& t) { return t.name == name; });
}

}  // namespace

SqlResult<StatementResult> execute_truncate(ExecContext& ctx, const sql::Truncate& truncate) {
  TARVIK_TRY(require_admin(ctx, "TRUNCATE"));
  std::vector<TableDef> targets;
  for (const auto& name : truncate.tables) {
    std::string resolved = TARVIK_TRY(resolve_relation_name(name));
    if (TARVIK_TRY(ctx.tx.get_meta("view/" + resolved)))
      return std::unexpected(SqlError::make(sqlstate::wrong_object_type, "\"" + resolved + "\" is a view"));
    TableDef def = TARVIK_TRY(load_writable_table(ctx, resolved, "truncate"));
    if (!listed(targets, def.name)) targets.push_back(std::move(def));
  }
  // The closure over referencing tables; the list grows while it is walked.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::string target = targets[i].name;
    for (auto& [referencing, fk] : TARVIK_TRY(referencing_foreign_keys(ctx.tx, target))) {
      if (listed(targets, referencing.name)) continue;
      if (!truncate.cascade)
        return std::unexpected(SqlError::make(
            sqlstate::feature_not_supported, "cannot truncate a table referenced in a foreign key constraint: " + referencing.name +
                         " references " + target + " (" + fk.name + "); use TRUNCATE \u2026 CASCADE"));
      targets.push_back(std::move(referencing));
    }
  }
  for (const auto& def : targets) TARVIK_TRY(refuse_if_being_written(def.name, "TRUNCATE"));
  // The BEFORE triggers of every table fire before any table is emptied, the AFTER ones
  // after all of them are.
  for (const auto& def : targets)
    TARVIK_TRY(routine_hooks().fire_statement_triggers(ctx, def, false, TriggerEvent::Truncate));

  for (const auto& def : targets) {
    for (const auto& row : TARVIK_TRY(scan_table_rows(ctx.tx, def))) record_row_change(ctx, def, "delete", &row.values, nullptr);
    TARVIK_TRY(ctx.tx.delete_data_prefix(table_rows_prefix(def.id)));
    TARVIK_TRY(ctx.tx.delete_data_prefix(table_unique_prefix(def.id)));
    TARVIK_TRY(ctx.tx.delete_data_prefix(table_index_prefix(def.id)));
    // An HNSW index keeps its next node id, so that no state of it after the emptying has the
    // meta record of one before (readers share decoded nodes by that record).
    std::vector<std::pair<const IndexDef*, std::uint64_t>> next_ids;
    for (const auto& index : def.indexes)
      if (auto graph = HnswIndex::open(ctx.tx, def.id, index)) next_ids.emplace_back(&index, TARVIK_TRY(graph->read_meta()).next);
    TARVIK_TRY(ctx.tx.delete_data_prefix(table_vector_prefix(def.id)));
    for (const auto& [index, next] : next_ids) {
      HnswMeta emptied;
      emptied.next = next;
      if (next > 0) TARVIK_TRY(HnswIndex::open(ctx.tx, def.id, *index)->write_meta(emptied));
    }
    if (truncate.restart_identity)
      for (const auto& c : def.columns)
        if (c.serial) TARVIK_TRY(ctx.tx.set_sequence("seq/" + std::to_string(def.id) + "/" + c.name, 0));
  }
  for (const auto& def : targets)
    TARVIK_TRY(routine_hooks().fire_statement_triggers(ctx, def, true, TriggerEvent::Truncate));
  return StatementResult{"TRUNCATE TABLE", {}, {}, 0, {}};
}

}  // namespace tarvik::core
