#include "tarvik-core/exec/table.hpp"

#include "not_built.hpp"

namespace tarvik::core {

SqlResult<void> require_admin(const ExecContext& ctx, std::string_view what) {
  if (ctx.principal.admin) return {};
  return std::unexpected(SqlError::make("42501", std::string(what) + " needs an admin key"));
}

SqlResult<std::optional<TableDef>> load_table_def(StorageTx&, std::string_view) {
  return std::unexpected(not_supported_yet("reading tables"));
}
SqlResult<void> save_table_def(StorageTx&, const TableDef&) {
  return std::unexpected(not_supported_yet("saving tables"));
}
SqlResult<TableDef> require_table(ExecContext&, std::string_view) {
  return std::unexpected(not_supported_yet("reading tables"));
}
SqlResult<void> require_table_privilege(ExecContext&, const TableDef&, Privilege) {
  return std::unexpected(not_supported_yet("table privileges"));
}
void record_ddl(ExecContext&, std::string_view, std::string_view) {}
std::string cut_statement_text(std::string_view sql) { return std::string(sql); }

CompileScope statement_scope(const ExecContext& ctx, std::vector<ScopeColumn> columns) {
  CompileScope scope;
  scope.columns = std::move(columns);
  scope.principal = ctx.principal;
  scope.params = ctx.params;
  scope.statement_time = ctx.now_micros;
  return scope;
}

SqlResult<CompiledTable> compile_table(ExecContext&, TableDef, std::string_view) {
  return std::unexpected(not_supported_yet("compiling tables"));
}
SqlResult<Value> eval_const_expr(ExecContext&, const sql::Expr&) {
  return std::unexpected(not_supported_yet("constant expressions"));
}
SqlResult<bool> rls_row_visible(ExecContext&, const CompiledTable&, TableCommand, std::span<const Value>) {
  return std::unexpected(not_supported_yet("row-level security"));
}
SqlResult<void> check_rls_new_row(ExecContext&, const CompiledTable&, TableCommand, std::span<const Value>) {
  return std::unexpected(not_supported_yet("row-level security"));
}

}  // namespace tarvik::core
