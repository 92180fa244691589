#include "exec/dml/dml_target.hpp"

#include "exec/not_built.hpp"
#include "vellistor/try.hpp"

namespace tarvik::core {

SqlResult<TableDef> load_writable_table(ExecContext& ctx, std::string_view name, std::string_view operation) {
  if (TARVIK_TRY(ctx.tx.get_meta("view/" + std::string(name))))
    return std::unexpected(SqlError::make("42809", "cannot " + std::string(operation) + " view \"" + std::string(name) +
                                                       "\"; views are read-only unless an INSTEAD OF trigger handles the change"));
  auto def = TARVIK_TRY(load_table_def(ctx.tx, name));
  if (!def) return std::unexpected(SqlError::make("42P01", "relation \"" + std::string(name) + "\" does not exist"));
  if (def->materialized)
    return std::unexpected(SqlError::make("42809", "cannot " + std::string(operation) + " materialized view \"" +
                                                       std::string(name) + "\"; use REFRESH MATERIALIZED VIEW"));
  return std::move(*def);
}

namespace dml {

SqlResult<DmlTarget> check_dml_target(ExecContext& ctx, const sql::ObjectName& table,
                                      const std::optional<sql::Ident>& alias) {
  std::string name = TARVIK_TRY(resolve_relation_name(table));
  TableDef def = TARVIK_TRY(load_writable_table(ctx, name, "change"));
  return DmlTarget{std::move(def), alias ? ident_to_name(*alias) : name};
}

SqlResult<void> refuse_with(const std::optional<sql::WithClause>& with) {
  if (with) return std::unexpected(not_supported_yet("WITH in front of INSERT, UPDATE or DELETE"));
  return {};
}

SqlResult<void> raise_serial(ExecContext& ctx, const TableDef& def, const ColumnDef& col, const Value& v) {
  if (!col.serial || v.is_null()) return {};
  auto as_int = v.cast(DataType::Int);
  if (!as_int || as_int->kind() != Value::Kind::Int) return {};
  return ctx.tx.raise_sequence("seq/" + std::to_string(def.id) + "/" + col.name, as_int->as_int());
}

}  // namespace dml
}  // namespace tarvik::core
