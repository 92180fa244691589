#pragma once

// Index maintenance shared by the row writers: the B-tree entries of a row, and the refusal
// of the index methods whose entries these writers cannot keep yet.

#include <optional>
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

// 0A000 for an hnsw or spatial index: their entries are not kept by this build.
SqlResult<void> require_btree(const IndexDef& index);

}  // namespace tarvik::core::write
