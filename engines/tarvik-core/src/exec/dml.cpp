/*
 * Gives the entry points for INSERT, UPDATE and DELETE, and for the row and key checks around
 * them, a fixed answer: an error that names the feature. No argument is read and no storage is
 * touched. When dispatch gets such an error, run_sql_statement returns it unchanged and leaves the
 * trigger queue alone.
 */
#include "tarvik-core/exec/dml.hpp"

#include "not_built.hpp"

namespace tarvik::core {

SqlResult<StatementResult> execute_insert(ExecContext&, const sql::Insert&) {
  return std::unexpected(not_supported_yet("INSERT"));
}
SqlResult<StatementResult> execute_update(ExecContext&, const sql::Update&) {
  return std::unexpected(not_supported_yet("UPDATE"));
}
SqlResult<StatementResult> execute_delete(ExecContext&, const sql::Delete&) {
  return std::unexpected(not_supported_yet("DELETE"));
}
SqlResult<void> check_row_constraints(ExecContext&, const CompiledTable&, std::vector<Value>&) {
  return std::unexpected(not_supported_yet("row checks"));
}
SqlResult<void> check_foreign_keys(ExecContext&, const TableDef&, std::span<const Value>, int) {
  return std::unexpected(not_supported_yet("foreign keys"));
}
// The result is an error rather than false, so a caller cannot mistake it for a row that was
// looked for and not found.
SqlResult<bool> referenced_row_exists(ExecContext&, const TableDef&, const std::vector<std::string>&,
                                      std::span<const Value>) {
  return std::unexpected(not_supported_yet("foreign keys"));
}
SqlResult<std::variant<InsertedRow, InsertConflict>> insert_row(ExecContext&, const CompiledTable&,
                                                                std::vector<Value>, bool) {
  return std::unexpected(not_supported_yet("INSERT"));
}
SqlResult<void> update_row(ExecContext&, const CompiledTable&, const std::string&, const std::vector<Value>&,
                           std::vector<Value>, int) {
  return std::unexpected(not_supported_yet("UPDATE"));
}
SqlResult<bool> delete_row(ExecContext&, const CompiledTable&, const std::string&, const std::vector<Value>&, int) {
  return std::unexpected(not_supported_yet("DELETE"));
}
// Returns void and so has no way to report an error; a call does nothing.
void record_row_change(ExecContext&, const TableDef&, std::string_view, const std::vector<Value>*,
                       const std::vector<Value>*) {}

}  // namespace tarvik::core
