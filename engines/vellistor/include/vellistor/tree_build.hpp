#pragma once

// Building a whole tree in one pass from entries in key order, for writers that hold every
// entry of a tree at once (a snapshot rewritten from memory).

#include <functional>

#include "vellistor/store.hpp"

namespace vellistor {

// Entries one at a time for build_tree: sets key and value (valid until the next call) and
// answers true, or false after the last.
using EntrySource = std::function<Result<bool>(BytesView& key, BytesView& value)>;

// Fills an empty tree of the transaction with entries in strictly ascending key order, each
// page packed full and made once: far cheaper than inserting them one by one. Fails on a tree
// that holds anything, and on a key out of order or over the limit.
Result<void> build_tree(WriteTxn& txn, BytesView tree, const EntrySource& next);

}  // namespace vellistor
