// CREATE TABLE: the definition built from column definitions and table constraints, the
// constraints installed, the record written to "catalog". A new table holds no rows, and its
// serial sequences come into being with the first INSERT that draws from them.

#include "tarvik-values/datetime.hpp"
#include "tarvik-core/exec/ddl.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

SqlResult<void> start_new_table(ExecContext& ctx, TableDef& def) {
  auto id = TARVIK_TRY(ctx.tx.next_sequence_value("next_table_id"));
  if (id <= 0 || id > static_cast<std::int64_t>(UINT32_MAX))
    return std::unexpected(SqlError::make(sqlstate::numeric_value_out_of_range, "no table ids are left in this database"));
  def.id = static_cast<std::uint32_t>(id);
  // Only admins read a new table until a policy lets others.
  def.rls_enabled = true;
  def.next_index_id = 1;
  def.created_at = format_timestamp(ctx.now_micros);
  return {};
}

SqlResult<StatementResult> execute_create_table(ExecContext& ctx, const sql::CreateTable& create) {
  if (create.temporary) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "this CREATE TABLE form is not supported"));
  std::string name = TARVIK_TRY(resolve_relation_name(create.name));
  TARVIK_TRY(check_object_name(name));
  if (auto dot = name.find('.'); dot != std::string::npos) {
    std::string schema = name.substr(0, dot);
    if (!TARVIK_TRY(ctx.tx.get_meta("schema/" + schema)))
      return std::unexpected(SqlError::make(sqlstate::invalid_schema_name, "schema \"" + schema + "\" does not exist"));
  }
  bool exists = TARVIK_TRY(load_table_def(ctx.tx, name)).has_value() ||
                TARVIK_TRY(ctx.tx.get_meta("view/" + name)).has_value();
  StatementResult done;
  done.command = "CREATE TABLE";
  if (exists) {
    if (create.if_not_exists) return done;
    return std::unexpected(SqlError::make(sqlstate::duplicate_table, "relation \"" + name + "\" already exists"));
  }
  if (create.columns.empty()) return std::unexpected(SqlError::make(sqlstate::invalid_table_definition, "a table needs at least one column"));

  PendingConstraints pending;
  TableDef def;
  def.name = name;
  for (const auto& column : create.columns) {
    auto built = TARVIK_TRY(build_column_def(ctx, column, pending, true));
    if (def.find_column(built.name))
      return std::unexpected(SqlError::make(sqlstate::duplicate_column, "column \"" + built.name + "\" specified more than once"));
    def.columns.push_back(std::move(built));
  }
  for (const auto& constraint : create.constraints) TARVIK_TRY(collect_table_constraint(constraint, pending));

  TARVIK_TRY(start_new_table(ctx, def));
  TARVIK_TRY(install_constraints(ctx, def, std::move(pending), false));
  TARVIK_TRY(save_table_def(ctx.tx, def));
  return done;
}

}  // namespace tarvik::core
