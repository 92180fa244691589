#pragma once

// The rows that reference a batch of parent rows about to go (deleted, or their referenced
// key changed), read before the batch is written: the ranges of the referencing index or key
// that the parents' values fall in are read as one range per foreign key, one exchange per
// member, and the rows they point at with one more; where an action then changes the rows
// found (CASCADE, SET NULL), the keys that change looks up too, and for a cascade the rows that
// reference them in turn. The writes then run row by row as before and find all this read
// already, merged with the statement's own writes so far; nothing read here decides anything.

#include <span>
#include <vector>

#include "tarvik-core/exec/dml.hpp"

namespace tarvik::core::write {

struct GoingRow {
  const std::vector<Value>* old_row = nullptr;
  const std::vector<Value>* new_row = nullptr;  // none: the row is deleted
};

// Reads ahead on a spread transaction; does nothing otherwise. Fails only when a read does.
SqlResult<void> prefetch_referencing(ExecContext& ctx, const TableDef& parent, std::span<const GoingRow> rows);

}  // namespace tarvik::core::write
