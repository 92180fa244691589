#pragma once

// Index maintenance shared by the row writers. Every index of a table keeps its entries for
// a row through the three calls below, which choose the upkeep of the index's method: B-tree
// entries here, the HNSW graph and the spatial cells in vector_index_entries.cpp.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarvik-core/exec/dml.hpp"

namespace tarvik::core::write {

// A stored row's bytes decoded, padded with nulls to the table's column count.
SqlResult<std::vector<Value>> decode_stored_row(const TableDef& def, std::string_view bytes);
// The row stored under `key`, padded so; none when absent.
SqlResult<std::optional<std::vector<Value>>> read_stored_row(ExecContext& ctx, const TableDef& def,
                                                             const std::string& key);

// After a row's BEFORE triggers: fails when statements they ran changed or removed that very
// row, which the write, made from the values read before, would otherwise go over. `verb` is
// "updated" or "deleted".
SqlResult<void> refuse_row_changed_by_triggers(ExecContext& ctx, const TableDef& def, const std::string& key,
                                               const std::vector<Value>& row, std::string_view verb);

// Whether two values are one key value, as value_key_text() tells keys apart; the usual int
// and text columns are compared as they are, without making their key texts.
inline bool same_key_value(const Value& a, const Value& b) {
  if (a.kind() == b.kind()) {
    if (a.kind() == Value::Kind::Int) return a.as_int() == b.as_int();
    if (a.kind() == Value::Kind::Text) return a.as_text() == b.as_text();
  }
  return value_key_text(a) == value_key_text(b);
}

// The row's node or box in one HNSW or spatial index. An update leaves the index alone when
// the key stays and the indexed vector or box is unchanged.
SqlResult<void> insert_vector_index_entry(ExecContext& ctx, const TableDef& def, const IndexDef& index,
                                          const std::string& key, std::span<const Value> row);
SqlResult<void> update_vector_index_entry(ExecContext& ctx, const TableDef& def, const IndexDef& index,
                                          const std::string& old_key, std::span<const Value> old_row,
                                          const std::string& new_key, std::span<const Value> new_row);
SqlResult<void> delete_vector_index_entry(ExecContext& ctx, const TableDef& def, const IndexDef& index,
                                          const std::string& key, std::span<const Value> row);

// The entries of a newly stored row in every index of the table.
SqlResult<void> add_index_entries(ExecContext& ctx, const TableDef& def, const std::vector<Value>& row,
                                  const std::string& key);
// The entries of a changed row moved: an entry whose key stays is not written again.
SqlResult<void> move_index_entries(ExecContext& ctx, const TableDef& def, const std::vector<Value>& old_row,
                                   const std::string& old_key, const std::vector<Value>& new_row,
                                   const std::string& new_key);
// The entries of a row about to be deleted.
SqlResult<void> remove_index_entries(ExecContext& ctx, const TableDef& def, const std::vector<Value>& row,
                                     const std::string& key);
// Whether every index of the table is one the writers keep without reading anything first.
bool only_btree_indexes(const TableDef& def);

}  // namespace tarvik::core::write
