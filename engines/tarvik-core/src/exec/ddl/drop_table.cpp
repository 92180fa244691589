// DROP TABLE: every name checked first, then foreign keys from other tables dealt with, then
// the rows, index entries and catalog records removed.

#include <algorithm>

#include "schema_objects.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-core/storage/data_keys.hpp"
#include "tarvik-core/storage/storage_tx.hpp"

namespace tarvik::core {

SqlResult<StatementResult> execute_drop_table(ExecContext& ctx, const sql::Drop& d) {
  std::vector<TableDef> tables;
  for (const auto& written : d.names) {
    std::string name = TARVIK_TRY(resolve_relation_name(written));
    auto def = TARVIK_TRY(load_table_def(ctx.tx, name));
    if (!def) {
      if (TARVIK_TRY(ctx.tx.get_meta("view/" + name)))
        return std::unexpected(SqlError::make("42809", "\"" + name + "\" is a view; use DROP VIEW"));
      if (d.if_exists) continue;
      return std::unexpected(SqlError::make("42P01", "table \"" + name + "\" does not exist"));
    }
    if (def->materialized)
      return std::unexpected(
          SqlError::make("42809", "\"" + name + "\" is a materialized view; use DROP MATERIALIZED VIEW"));
    if (std::none_of(tables.begin(), tables.end(), [&](const TableDef& t) { return t.name == name; }))
      tables.push_back(std::move(*def));
  }
  auto dropped = [&](std::string_view name) {
    return std::any_of(tables.begin(), tables.end(), [&](const TableDef& t) { return t.name == name; });
  };
  for (const auto& table : tables) {
    for (auto& [referencing, fk] : TARVIK_TRY(referencing_foreign_keys(ctx.tx, table.name))) {
      if (dropped(referencing.name)) continue;
      if (!d.cascade)
        return std::unexpected(SqlError::make(
            "2BP01", "cannot drop table " + table.name + " because constraint " + fk.name + " on table " +
                         referencing.name + " depends on it; use DROP TABLE \u2026 CASCADE"));
      // Reload: an earlier key of the same table may already have been removed.
      auto current = TARVIK_TRY(require_table(ctx, referencing.name));
      std::erase_if(current.foreign_keys, [&](const ForeignKeyDef& k) { return k.name == fk.name; });
      TARVIK_TRY(save_table_def(ctx.tx, current));
    }
  }
  for (const auto& table : tables) {
    TARVIK_TRY(ctx.tx.delete_data_prefix(table_rows_prefix(table.id)));
    TARVIK_TRY(ctx.tx.delete_data_prefix(table_unique_prefix(table.id)));
    TARVIK_TRY(ctx.tx.delete_data_prefix(table_index_prefix(table.id)));
    TARVIK_TRY(ctx.tx.delete_data_prefix(table_vector_prefix(table.id)));
    TARVIK_TRY(ctx.tx.del("catalog", table.name));
  }
  StatementResult r;
  r.command = "DROP TABLE";
  return r;
}

}  // namespace tarvik::core
