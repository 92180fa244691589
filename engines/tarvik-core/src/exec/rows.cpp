/*
 * Row, unique and index keys and table scans each return an error before touching storage, so a
 * caller gets no partial key or row list. Only describe_table_access succeeds, with nothing to
 * describe.
 */
#include "tarvik-core/exec/rows.hpp"

#include "not_built.hpp"

namespace tarvik::core {

SqlResult<std::string> row_key(const TableDef&, std::span<const Value>) {
  return std::unexpected(not_supported_yet("row keys"));
}
// The error sits in the outer result, which keeps it distinct from a success holding an empty
// optional.
SqlResult<std::optional<std::string>> unique_index_key(ExecContext&, const TableDef&, const UniqueDef&,
                                                       std::span<const Value>) {
  return std::unexpected(not_supported_yet("unique keys"));
}
SqlResult<std::optional<std::string>> index_entry_key(ExecContext&, const TableDef&, const IndexDef&,
                                                      std::span<const Value>, std::string_view) {
  return std::unexpected(not_supported_yet("index keys"));
}
SqlResult<std::vector<KeyedRow>> scan_table_rows(StorageTx&, const TableDef&) {
  return std::unexpected(not_supported_yet("table scans"));
}
SqlResult<std::vector<KeyedRow>> open_row_source(ExecContext&, const TableDef&, std::string_view, const sql::Expr*) {
  return std::unexpected(not_supported_yet("table scans"));
}
SqlResult<std::optional<std::string>> describe_table_access(ExecContext&, const TableDef&, std::string_view,
                                                            const sql::Expr*) {
  // Wrapped explicitly as a value: has_value() on the result is true while the optional inside is
  // empty, so callers test both layers.
  return std::optional<std::string>{};
}

}  // namespace tarvik::core
