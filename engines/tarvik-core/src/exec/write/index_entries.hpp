#pragma once

// Index maintenance shared by the row writers: the B-tree entries of a row, and the entries
// of its HNSW and spatial indexes.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarvik-core/exec/dml.hpp"

namespace tarvik::core::write {

// The row stored under `key`, padded with nulls to the table's column count; none when absent.
SqlResult<std::optional<std::vector<Value>>> read_stored_row(ExecContext& ctx, const TableDef& def,
                                                             const std::string& key);

// Whether two values are one key value, as value_key_text() tells keys apart; the usual int
// and text columns are compared as they are, without making their key texts.
inline bool same_key_value(const Value& a, const Value& b) {
  if (a.kind() == b.kind()) {
    if (a.kind() == Value::Kind::Int) return a.as_int() == b.as_int();
    if (a.kind() == Value::Kind::Text) return a.as_text() == b.as_text();
  }
  return value_key_text(a) == value_key_text(b);
}

// The row's node or box in every HNSW and spatial index of the table. An update leaves an
// index alone when the key stays and the indexed vector or box is unchanged.
SqlResult<void> insert_vector_index_entries(ExecContext& ctx, const TableDef& def, const std::string& key,
                                            std::span<const Value> row);
SqlResult<void> update_vector_index_entries(ExecContext& ctx, const TableDef& def, const std::string& old_key,
                                            std::span<const Value> old_row, const std::string& new_key,
                                            std::span<const Value> new_row);
SqlResult<void> delete_vector_index_entries(ExecContext& ctx, const TableDef& def, const std::string& key,
                                            std::span<const Value> row);

}  // namespace tarvik::core::write
