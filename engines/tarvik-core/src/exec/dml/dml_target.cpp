/*
 * Finds the table a data-changing statement writes, refuses views and materialized views, and
 * settles which privileges and compiled form the statement works with. A lookup goes through
 * load_writable, which asks the thread's kept tables under the current catalog generation first
 * and otherwise decodes the stored definition. Kept plans take their target from kept_target, and
 * before a later run holds compares the definition's address with the one found now. The remaining
 * helpers answer narrower questions: whether the target is a view, whether SELECT is needed, and
 * how a serial column's sequence follows explicit values.
 */
#include "tarvik-core/exec/routine_hooks.hpp"
#include "exec/dml/dml_target.hpp"

#include "exec/not_built.hpp"
#include "exec/table/catalog_generation.hpp"
#include "exec/table/table_def_cache.hpp"
#include "tarvik-core/exec/query.hpp"
#include "tarvik-core/exec/views.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

// The stored definition as the one decoded copy every statement shares.
SqlResult<std::shared_ptr<const TableDef>> load_writable_def(ExecContext& ctx, std::string_view name,
                                                             std::string_view operation) {
  // Asked before the catalog, so that the name of a view gets the error about views and not one
  // about a relation that does not exist.
  if (TARVIK_TRY(ctx.tx.get_meta("view/" + std::string(name))))
    return std::unexpected(SqlError::make(sqlstate::wrong_object_type, "cannot " + std::string(operation) + " view \"" + std::string(name) +
                                                       "\"; views are read-only unless an INSTEAD OF trigger handles the change"));
  auto bytes = TARVIK_TRY(ctx.tx.get("catalog", std::string(name)));
  if (!bytes) return std::unexpected(SqlError::make(sqlstate::undefined_table, "relation \"" + std::string(name) + "\" does not exist"));
  auto def = TARVIK_TRY(TableDefCache::shared().decode(*bytes));
  if (def->materialized)
    return std::unexpected(SqlError::make(sqlstate::wrong_object_type, "cannot " + std::string(operation) + " materialized view \"" +
                                                       std::string(name) + "\"; use REFRESH MATERIALIZED VIEW"));
  return def;
}

}  // namespace

// Gives the caller a copy of its own; the shared definition stays const.
SqlResult<TableDef> load_writable_table(ExecContext& ctx, std::string_view name, std::string_view operation) {
  return *TARVIK_TRY(load_writable_def(ctx, name, operation));
}

namespace dml {

// A table that fails to load returns before `keep`, so refusals are worked out again each time.
// That is why `operation`, which only words those errors, is no part of the key.
SqlResult<WritableTable> load_writable(ExecContext& ctx, std::string_view name, std::string_view operation,
                                       std::string_view scope_name) {
  const auto generation = TARVIK_TRY(catalog_generation(ctx.tx));
  if (generation)
    if (auto kept = WritableTables::here().find(*generation, name, scope_name); kept.def) return kept;
  WritableTable table{TARVIK_TRY(load_writable_def(ctx, name, operation)), nullptr};
  // Without a generation nothing could tell when an entry is outdated, so the table is neither
  // kept nor compiled here; compile_writable then compiles it for the statement.
  if (!generation) return table;
  // Compiling such a table reads nothing of the statement and cannot fail.
  if (compiles_alike_for_all(*table.def))
    table.compiled = std::make_shared<const CompiledTable>(TARVIK_TRY(compile_table(ctx, *table.def, scope_name)));
  // The scope name belongs to the key because the compiled form depends on it: `t` and `t AS x`
  // are two entries.
  WritableTables::here().keep(*generation, name, scope_name, table);
  return table;
}

SqlResult<std::shared_ptr<const CompiledTable>> compile_writable(ExecContext& ctx, const WritableTable& table,
                                                                 std::string_view scope_name) {
  if (table.compiled) return table.compiled;
  return std::make_shared<const CompiledTable>(TARVIK_TRY(compile_table(ctx, *table.def, scope_name)));
}

// For `UPDATE t AS x` the table is looked up as `t` and its scope name is `x`; without an alias
// both are `t`.
SqlResult<DmlTarget> check_dml_target(ExecContext& ctx, const sql::ObjectName& table,
                                      const std::optional<sql::Ident>& alias) {
  std::string name = TARVIK_TRY(resolve_relation_name(table));
  std::string scope_name = alias ? ident_to_name(*alias) : name;
  auto loaded = TARVIK_TRY(load_writable(ctx, name, "change", scope_name));
  return DmlTarget{std::move(loaded), std::move(scope_name)};
}

bool KeptTarget::holds(ExecContext& ctx) const {
  // Every run of a kept plan asks this, and the table is mostly among the thread's kept ones:
  // found there, it is told apart by its address, without taking and giving back shares of it.
  if (auto generation = catalog_generation(ctx.tx); generation && *generation)
    if (const TableDef* kept = WritableTables::here().find_def(**generation, name, scope_name))
      return kept == def.get();
  // Reached when there is no generation to ask by or the thread keeps no such entry. The load may
  // keep one, which lets the next run take the short way above.
  auto now = load_writable(ctx, name, operation, scope_name);
  return now && now->def.get() == def.get();
}

std::optional<KeptTarget> kept_target(ExecContext& ctx, const sql::ObjectName& table,
                                      const std::optional<sql::Ident>& alias, std::string_view operation,
                                      TriggerEvent event) {
  auto name = resolve_relation_name(table);
  if (!name) return std::nullopt;
  std::string scope_name = alias ? ident_to_name(*alias) : *name;
  auto loaded = load_writable(ctx, *name, operation, scope_name);
  // No compiled form means the table had no generation or does not compile alike for all
  // statements, so a plan could not reuse it.
  if (!loaded || !loaded->compiled) return std::nullopt;
  // The kept plans write rows without firing triggers.
  if (routine_hooks().has_triggers_for(*loaded->def, event)) return std::nullopt;
  // Read before the return below moves the definition out of `loaded`.
  std::vector<std::optional<DataType>> types = declared_column_types(*loaded->def);
  // `operation` is held as a view of the caller's text, which must outlive the plan, as a literal
  // does.
  return KeptTarget{std::move(loaded->def), std::move(loaded->compiled), std::move(*name), std::move(scope_name),
                    operation, std::move(types)};
}

SqlResult<std::optional<ViewDef>> view_target(ExecContext& ctx, const sql::ObjectName& table) {
  auto name = resolve_relation_name(table);
  // A name that does not resolve is the table path's to refuse.
  if (!name) return std::optional<ViewDef>{};
  return load_view(ctx.tx, *name);
}

SqlResult<void> refuse_with(const std::optional<sql::WithClause>& with) {
  if (with) return std::unexpected(not_supported_yet("WITH in front of INSERT, UPDATE or DELETE"));
  return {};
}

SqlResult<bool> require_select_to_read(ExecContext& ctx, const TableDef& def, const std::vector<ScopeColumn>& scope,
                                       std::size_t stored, std::span<const sql::Expr* const> exprs, bool returning) {
  // A missing privilege is held back, not returned at once: it counts only if the expressions turn
  // out to read stored columns.
  auto readable = require_table_privilege(ctx, def, Privilege::Select);
  const bool policed = def.rls_enabled && !ctx.principal.admin;
  // What the statement reads is worked out only where it decides something.
  if (readable && (returning || !policed)) return returning;
  const bool reads = TARVIK_TRY(reads_scope_columns(statement_scope(ctx, scope), stored, exprs));
  if (!readable && reads) return std::unexpected(std::move(readable.error()));
  // With SELECT granted and row policies in force, `SET f = true` gives false here and `SET f = f`
  // gives true.
  return returning || (policed && reads);
}

SqlResult<void> raise_serial(ExecContext& ctx, const TableDef& def, const ColumnDef& col, const Value& v) {
  if (!col.serial || v.is_null()) return {};
  auto as_int = v.cast(DataType::Int);
  if (!as_int || as_int->kind() != Value::Kind::Int) return {};
  // The key must match the one fill_insert_row draws from: for table id 7 and column `n` both use
  // `seq/7/n`, and an explicit 50 raises that sequence with 50.
  return ctx.tx.raise_sequence("seq/" + std::to_string(def.id) + "/" + col.name, as_int->as_int());
}

}  // namespace dml
}  // namespace tarvik::core
