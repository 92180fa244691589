#pragma once

// Building a whole tree in one pass from entries in key order, for writers that hold every
// entry of a tree at once (a snapshot rewritten from memory), and putting a long run of new
// keys into a tree the same way (a new index's entries).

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

// Puts entries in strictly ascending key order, from `first` to `last`, into a tree that
// holds none of the keys between them: the entries are packed into leaves of their own as
// build_tree packs them, and those go in beside the one leaf the range falls in, which is cut
// in two there, with the branches above it made room in (and packed into more pages when
// they overflow). Far cheaper than putting the entries one by one, which would copy and split
// every leaf half full. False, with nothing changed, when the range holds a key of the tree
// or spans more than one leaf's part of it: the caller then puts the entries as usual. An
// empty tree is built.
Result<bool> graft_run(WriteTxn& txn, BytesView tree, BytesView first, BytesView last, const EntrySource& next);

}  // namespace vellistor
