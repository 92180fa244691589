/*
 * The functions returning SqlResult yield an error without reading their arguments, so SELECT,
 * stored queries and RETURNING fail as ordinary errors that the caller must check.
 */
#include "tarvik-core/exec/query.hpp"

#include "not_built.hpp"

namespace tarvik::core {

SqlResult<StatementResult> execute_query(ExecContext&, const sql::Query&) {
  return std::unexpected(not_supported_yet("SELECT"));
}
SqlResult<sql::Query> decode_stored_query(std::string_view) {
  return std::unexpected(SqlError::make("XX000", "a stored query could not be read"));
}
SqlResult<StatementResult> build_dml_result(ExecContext&, const std::vector<sql::SelectItem>*,
                                            const std::vector<ScopeColumn>&,
                                            const std::vector<std::vector<Value>>&, std::string_view) {
  return std::unexpected(not_supported_yet("RETURNING"));
}
// Gives the same name for a known type, an absent one or an empty row set, and has no error path.
std::string result_column_type_name(std::optional<DataType>, const std::vector<std::vector<Value>>&, std::size_t) {
  return "text";
}

}  // namespace tarvik::core
