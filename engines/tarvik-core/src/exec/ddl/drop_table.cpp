// DROP of tables, indexes, schemas and enumerated types. Tables are all checked first, then
// foreign keys from other tables dealt with, then rows, index entries and records removed.

#include <algorithm>

#include "exec/table/catalog_generation.hpp"
#include "schema_objects.hpp"
#include "tarvik-core/exec/ddl.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/exec/views.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-storage/data_keys.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

// Resolves the whole list before the caller acts on it, so a name that cannot be resolved stops
// the statement ahead of the first removal.
SqlResult<std::vector<std::string>> resolved_names(const sql::Drop& d) {
  std::vector<std::string> out;
  for (const auto& written : d.names) out.push_back(TARVIK_TRY(resolve_relation_name(written)));
  return out;
}

// Works in passes over the whole list: load and refuse, dependent views, foreign keys from
// outside, then removal. Keeping them apart lets two tables that refer to each other be dropped
// together without CASCADE.
SqlResult<void> drop_tables(ExecContext& ctx, const std::vector<std::string>& names, bool if_exists, bool cascade) {
  std::vector<TableDef> tables;
  for (const auto& name : names) {
    auto def = TARVIK_TRY(load_table_def(ctx.tx, name));
    if (!def) {
      // Tested before if_exists, so DROP TABLE IF EXISTS on a view is still an error and not
      // silently skipped.
      if (TARVIK_TRY(ctx.tx.get_meta("view/" + name)))
        return std::unexpected(SqlError::make(sqlstate::wrong_object_type, "\"" + name + "\" is a view; use DROP VIEW"));
      if (if_exists) continue;
      return std::unexpected(SqlError::make(sqlstate::undefined_table, "table \"" + name + "\" does not exist"));
    }
    if (def->materialized)
      return std::unexpected(
          SqlError::make(sqlstate::wrong_object_type, "\"" + name + "\" is a materialized view; use DROP MATERIALIZED VIEW"));
    TARVIK_TRY(refuse_if_being_written(name, "DROP TABLE"));
    // DROP TABLE a, a loads the same definition twice, as nothing has been deleted yet; the second
    // copy is left out.
    if (std::none_of(tables.begin(), tables.end(), [&](const TableDef& t) { return t.name == name; }))
      tables.push_back(std::move(*def));
  }
  auto dropped = [&](std::string_view name) {
    return std::any_of(tables.begin(), tables.end(), [&](const TableDef& t) { return t.name == name; });
  };
  for (const auto& table : tables)
    TARVIK_TRY(check_dependent_views(ctx, table.name, std::nullopt, cascade, "drop table " + table.name));
  for (const auto& table : tables) {
    for (auto& [referencing, fk] : TARVIK_TRY(referencing_foreign_keys(ctx.tx, table.name))) {
      // Covers self-references as well as keys between tables of the list: both ends go away, so
      // they need neither CASCADE nor an update.
      if (dropped(referencing.name)) continue;
      if (!cascade)
        return std::unexpected(SqlError::make(
            sqlstate::dependent_objects_still_exist, "cannot drop table " + table.name + " because constraint " + fk.name + " on table " +
                         referencing.name + " depends on it; use DROP TABLE \u2026 CASCADE"));
      // Read again: an earlier key of the same table may already have been removed.
      auto current = TARVIK_TRY(require_table(ctx, referencing.name));
      std::erase_if(current.foreign_keys, [&](const ForeignKeyDef& k) { return k.name == fk.name; });
      TARVIK_TRY(save_table_def(ctx.tx, current));
    }
  }
  for (const auto& table : tables) {
    // Stored data is keyed by the table's id and the catalog record by its name, so the id must be
    // taken from the loaded definition. Rows, unique entries, index entries and vector structures
    // each have a prefix of their own.
    TARVIK_TRY(ctx.tx.delete_data_prefix(table_rows_prefix(table.id)));
    TARVIK_TRY(ctx.tx.delete_data_prefix(table_unique_prefix(table.id)));
    TARVIK_TRY(ctx.tx.delete_data_prefix(table_index_prefix(table.id)));
    TARVIK_TRY(ctx.tx.delete_data_prefix(table_vector_prefix(table.id)));
    TARVIK_TRY(ctx.tx.del("catalog", table.name));
  }
  // Reached even if IF EXISTS skipped all the names and nothing was removed.
  return bump_catalog_generation(ctx.tx);
}

SqlResult<StatementResult> drop_indexes(ExecContext& ctx, const sql::Drop& d) {
  for (const auto& name : TARVIK_TRY(resolved_names(d))) {
    // DROP INDEX names no table: a name that several tables hold (from before index names
    // were kept unique per database, or a unique constraint named alike) would otherwise
    // drop more than the caller meant.
    std::vector<TableDef> holders;
    // Loaded anew for each name, so the second name of a list sees the definition saved for the
    // first, even when both are on one table.
    for (auto& def : TARVIK_TRY(load_all_table_defs(ctx.tx))) {
      bool has = std::any_of(def.indexes.begin(), def.indexes.end(), [&](const IndexDef& i) { return i.name == name; }) ||
                 std::any_of(def.uniques.begin(), def.uniques.end(), [&](const UniqueDef& u) { return u.name == name; });
      if (has) holders.push_back(std::move(def));
    }
    // Two holders are refused whether the name is an index or a unique constraint on them. A table
    // that has both under the name counts once, and the lookup below then takes the index.
    if (holders.size() > 1) {
      std::string tables;
      for (const auto& h : holders) tables += (tables.empty() ? "" : ", ") + h.name;
      return std::unexpected(SqlError::make(
          sqlstate::ambiguous_alias, "index name \"" + name + "\" is held by more than one table (" + tables +
                       "); drop it with ALTER TABLE ... DROP CONSTRAINT on one of them"));
    }
    if (holders.empty()) {
      if (d.if_exists) continue;
      return std::unexpected(SqlError::make(sqlstate::undefined_object, "index \"" + name + "\" does not exist"));
    }
    TableDef& def = holders.front();
    TARVIK_TRY(refuse_if_being_written(def.name, "DROP INDEX on"));
    auto index = std::find_if(def.indexes.begin(), def.indexes.end(), [&](const IndexDef& i) { return i.name == name; });
    if (index != def.indexes.end()) {
      // Both prefixes are cleared whatever the index kind: ordinary entries lie under the first,
      // vector structures under the second.
      TARVIK_TRY(ctx.tx.delete_data_prefix(index_prefix(def.id, index->id)));
      TARVIK_TRY(ctx.tx.delete_data_prefix(vector_index_prefix(def.id, index->id)));
      def.indexes.erase(index);
    } else {
      // This search cannot fail: the table was kept as a holder because an index or a unique
      // constraint has the name, and no index did.
      auto unique = std::find_if(def.uniques.begin(), def.uniques.end(), [&](const UniqueDef& u) { return u.name == name; });
      TARVIK_TRY(drop_unique_constraint(ctx, def, static_cast<std::size_t>(unique - def.uniques.begin()), d.cascade));
    }
    // Serves both branches. drop_unique_constraint saves the other tables it changes but leaves
    // def to its caller.
    TARVIK_TRY(save_table_def(ctx.tx, def));
  }
  return command_only("DROP INDEX");
}

SqlResult<StatementResult> drop_schemas(ExecContext& ctx, const sql::Drop& d) {
  for (const auto& name : TARVIK_TRY(resolved_names(d))) {
    if (!TARVIK_TRY(ctx.tx.get_meta("schema/" + name))) {
      if (d.if_exists) continue;
      return std::unexpected(SqlError::make(sqlstate::invalid_schema_name, "schema \"" + name + "\" does not exist"));
    }
    std::vector<std::string> inside;
    // The dot is part of the prefix, so dropping schema app takes app.users and leaves apple.users
    // alone.
    for (const auto& def : TARVIK_TRY(load_all_table_defs(ctx.tx)))
      if (def.name.starts_with(name + ".")) inside.push_back(def.name);
    if (!inside.empty()) {
      if (!d.cascade)
        return std::unexpected(SqlError::make(
            sqlstate::dependent_objects_still_exist, "cannot drop schema " + name + " because tables are in it; use DROP SCHEMA \u2026 CASCADE"));
      // The names come straight from the catalog, so a missing one is a real error and if_exists
      // is false. Cascade is true because foreign keys from tables outside the schema have to go
      // too.
      TARVIK_TRY(drop_tables(ctx, inside, false, true));
    }
    TARVIK_TRY(ctx.tx.delete_meta("schema/" + name));
  }
  return command_only("DROP SCHEMA");
}

SqlResult<StatementResult> drop_types(ExecContext& ctx, const sql::Drop& d) {
  for (const auto& name : TARVIK_TRY(resolved_names(d))) {
    if (!TARVIK_TRY(ctx.tx.get_meta("enum/" + name))) {
      if (d.if_exists) continue;
      return std::unexpected(SqlError::make(sqlstate::undefined_object, "type \"" + name + "\" does not exist"));
    }
    // Removes the label record and nothing else. Columns built by build_column_def are text and
    // carry the labels in their own check.
    TARVIK_TRY(ctx.tx.delete_meta("enum/" + name));
  }
  return command_only("DROP TYPE");
}

}  // namespace

// Takes the constraint off def along with the foreign keys that rest on its columns. The position
// must be valid, as at() throws otherwise, and the caller must save def afterwards.
SqlResult<void> drop_unique_constraint(ExecContext& ctx, TableDef& def, std::size_t position, bool cascade) {
  // A copy, because the element is erased from def.uniques at the end.
  const UniqueDef unique = def.uniques.at(position);
  const std::set<std::string> columns(unique.columns.begin(), unique.columns.end());
  for (auto& [referencing, fk] : TARVIK_TRY(referencing_foreign_keys(ctx.tx, def.name))) {
    // Compared as sets, the way has_matching_key accepts them: a key that references (b, a)
    // depends on a constraint over (a, b).
    if (std::set<std::string>(fk.ref_columns.begin(), fk.ref_columns.end()) != columns) continue;
    if (!cascade)
      return std::unexpected(SqlError::make(sqlstate::dependent_objects_still_exist, "constraint " + fk.name + " on table " + referencing.name +
                                                         " depends on " + unique.name));
    auto without = [&](const ForeignKeyDef& k) { return k.name == fk.name; };
    // A self-reference is removed from def in memory. Saving a separately loaded copy would be
    // undone when the caller saves def.
    if (referencing.name == def.name) {
      std::erase_if(def.foreign_keys, without);
    } else {
      // Read again for each key: two keys of one table may both depend on the constraint, and
      // saving the copy from the list would bring the first one back.
      auto current = TARVIK_TRY(require_table(ctx, referencing.name));
      std::erase_if(current.foreign_keys, without);
      TARVIK_TRY(save_table_def(ctx.tx, current));
    }
  }
  // The prefix is built from the constraint's id, so other unique constraints of the table keep
  // their entries.
  TARVIK_TRY(ctx.tx.delete_data_prefix(unique_index_prefix(def.id, unique.id)));
  def.uniques.erase(def.uniques.begin() + static_cast<std::ptrdiff_t>(position));
  return {};
}

SqlResult<StatementResult> execute_drop(ExecContext& ctx, const sql::Drop& d) {
  using K = sql::Drop::Kind;
  switch (d.kind) {
    case K::Table:
      // All names are resolved before drop_tables starts, and its error is passed on in place of
      // the command tag.
      TARVIK_TRY(drop_tables(ctx, TARVIK_TRY(resolved_names(d)), d.if_exists, d.cascade));
      return command_only("DROP TABLE");
    case K::Index: return drop_indexes(ctx, d);
    case K::Schema: return drop_schemas(ctx, d);
    case K::Type: return drop_types(ctx, d);
    case K::View:
    // Both view kinds share one path, with a flag telling which was written; the names are handed
    // over unresolved.
    case K::MaterializedView: return drop_view(ctx, d.kind == K::MaterializedView, d.if_exists, d.names, d.cascade);
    case K::Sequence: return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "DROP SEQUENCE is not supported"));
    case K::Domain: return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "DROP DOMAIN is not supported"));
    default: return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "DROP " + d.other_kind + " is not supported"));
  }
}

}  // namespace tarvik::core
