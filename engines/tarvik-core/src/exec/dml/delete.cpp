// DELETE from one table: the rows are chosen first, then each goes with the foreign-key
// actions of the rows that reference it.

#include "tarvik-core/exec/routine_hooks.hpp"
#include <algorithm>

#include "exec/dml/dml_target.hpp"
#include "tarvik-core/exec/query.hpp"
#include "tarvik-core/exec/views.hpp"
#include "vellistor/try.hpp"
#include "exec/write/action_writes.hpp"
#include "exec/write/key_prefetch.hpp"
#include "exec/write/referencing_prefetch.hpp"
#include "tarvik-storage/spread_overlay.hpp"
#include "exec/write/referencing_cache.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

SqlResult<StatementResult> execute_delete(ExecContext& ctx, const sql::Delete& del) {
  if (!del.using_tables.empty()) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "this DELETE form is not supported yet"));
  TARVIK_TRY(dml::refuse_with(del.with));
  if (auto view = TARVIK_TRY(dml::view_target(ctx, del.table))) return delete_from_view(ctx, del, *view);
  auto target = TARVIK_TRY(dml::check_dml_target(ctx, del.table, del.alias));
  TARVIK_TRY(require_table_privilege(ctx, target.def(), Privilege::Delete));
  // RETURNING hands the deleted rows to the caller, who must be one that may read them.
  if (!del.returning.empty()) TARVIK_TRY(require_table_privilege(ctx, target.def(), Privilege::Select));
  const TableBeingWritten being_written(target.def().name);
  const sql::Expr* where = del.where ? &*del.where : nullptr;
  // A lookup by the whole primary key that only exact equalities of the WHERE fixed has found
  // just the rows the condition keeps: it is neither compiled nor evaluated again.
  bool satisfied = false;
  // On a spread database the rows read to choose the deleted ones are kept, so that looking
  // for each again as it goes reads nothing more.
  SpreadOverlay* overlay = ctx.tx.spread_overlay();
  const bool kept = overlay && overlay->keep_visits(true);
  auto source = open_row_source(ctx, target.table.def, target.scope_name, where, &satisfied);
  if (overlay) overlay->keep_visits(kept);
  if (!source) return std::unexpected(std::move(source.error()));
  const auto compiled = TARVIK_TRY(dml::compile_writable(ctx, target.table, target.scope_name));
  const CompiledTable& table = *compiled;
  // A condition that reads the stored columns tells what they hold.
  const sql::Expr* reads[] = {where};
  const bool readable =
      TARVIK_TRY(dml::require_select_to_read(ctx, table.def, table.scope, table.scope.size(), reads, !del.returning.empty()));
  TARVIK_TRY(routine_hooks().fire_statement_triggers(ctx, table.def, false, TriggerEvent::Delete));
  auto rows = TARVIK_TRY(dml::select_target_rows(ctx, table, TableCommand::Delete, satisfied ? nullptr : where, std::move(*source),
                                                       readable));

  write::ReferencingCache cache;
  write::ActionWrites actions(table.def.name);
  std::vector<std::vector<Value>> affected;
  // Each row is looked for again as it goes (an action of a row before may have taken it):
  // on a spread database the rows of a batch are looked for at once, with the rows that
  // reference them, then deleted in order.
  write::KeyPrefetch prefetch(ctx, table.def);
  std::vector<write::GoingRow> going;
  for (std::size_t from = 0; from < rows.size(); from += write::KeyPrefetch::kBatch) {
    const std::size_t to = std::min(rows.size(), from + write::KeyPrefetch::kBatch);
    if (prefetch.active()) {
      going.clear();
      for (std::size_t i = from; i < to; ++i) {
        prefetch.deleting(rows[i].key, rows[i].values);
        going.push_back(write::GoingRow{&rows[i].values, nullptr});
      }
      TARVIK_TRY(prefetch.fetch());
      TARVIK_TRY(write::prefetch_referencing(ctx, table.def, going));
    }
    for (std::size_t i = from; i < to; ++i)
      if (TARVIK_TRY(delete_row(ctx, table.def, rows[i].key, rows[i].values, 0)) ||
          write::ActionWrites::taken_by_action(rows[i].key))
        affected.push_back(std::move(rows[i].values));
  }
  TARVIK_TRY(routine_hooks().fire_statement_triggers(ctx, table.def, true, TriggerEvent::Delete));
  return build_dml_result(ctx, dml::returning_list(del.returning), table.scope, declared_column_types(table.def), affected, "DELETE");
}

}  // namespace tarvik::core
