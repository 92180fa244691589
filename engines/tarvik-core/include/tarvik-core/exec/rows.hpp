#pragma once

// Stored rows of a table: keys of rows and index entries, full scans, and row sources that
// read by primary-key, unique or index lookup when the WHERE condition fixes a key.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-core/catalog/table_def.hpp"
#include "tarvik-core/sql_error.hpp"
#include "tarvik-core/storage/statements.hpp"
#include "tarvik-core/storage/storage_tx.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core {

// A stored row: its key in the "data" tree and its values in column order.
struct KeyedRow {
  std::string key;
  std::vector<Value> values;
};

// 'r', the table id, the encoded primary-key values (23502 "key columns cannot be null").
SqlResult<std::string> row_key(const TableDef& def, std::span<const Value> row);
// The row's 'u' entry key; none when a partial constraint's condition excludes the row.
SqlResult<std::optional<std::string>> unique_index_key(ExecContext& ctx, const TableDef& def,
                                                       const UniqueDef& unique,
                                                       std::span<const Value> row);
// The row's 'i' entry key; none when a partial index's condition excludes the row.
SqlResult<std::optional<std::string>> index_entry_key(ExecContext& ctx, const TableDef& def,
                                                      const IndexDef& index,
                                                      std::span<const Value> row,
                                                      std::string_view row_key);

// Every stored row of the table in key order.
SqlResult<std::vector<KeyedRow>> scan_table_rows(StorageTx& tx, const TableDef& def);

// The rows that can satisfy `where` (all rows when it fixes no key), read by the cheapest
// access path. The caller still evaluates `where` on each row.
SqlResult<std::vector<KeyedRow>> open_row_source(ExecContext& ctx, const TableDef& def,
                                                 std::string_view scope_name,
                                                 const sql::Expr* where);

// The EXPLAIN line of the access path `open_row_source` would take, none for a full scan.
SqlResult<std::optional<std::string>> describe_table_access(ExecContext& ctx, const TableDef& def,
                                                            std::string_view label,
                                                            const sql::Expr* where);

}  // namespace tarvik::core
