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

// 0A000 for an hnsw or spatial index: their entries are not kept by this build.
SqlResult<void> require_btree(const IndexDef& index);

}  // namespace tarvik::core::write
