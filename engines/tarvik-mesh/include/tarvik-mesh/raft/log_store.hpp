#pragma once

// A member's Raft state across restarts: one page-store file, "mesh.vell" in the data
// directory, with three trees, each value the JSON text of its record:
//
//   "hard"      key "hard"                  the HardState
//   "snapshot"  key "snapshot"              the Snapshot (its data is the cluster state)
//   "log"       8-byte big-endian index     one Entry per key, so key order is index order
//
// What save_raft_state keeps true: "log" holds exactly the entries after the stored snapshot's
// index, and the three trees change together, one transaction per Ready. A stored log key that
// is not 8 bytes long counts as index 0. The node keeps the store open, and the file locked,
// for its whole life.

#include <expected>
#include <string>

#include "tarvik-mesh/raft/types.hpp"
#include "vellistor/store.hpp"

namespace tarvik::mesh {

inline constexpr std::uint64_t kRaftStoreCachePages = 2048;

// Opens the file, creating an empty store when there is none. Errors read "<path>: <reason>".
std::expected<vellistor::Store, std::string> open_raft_store(const std::string& path);
// True when nothing was ever stored: no snapshot, term 0, no vote and no entries.
std::expected<bool, std::string> raft_store_is_empty(const vellistor::Store& store);
// Everything stored, read in one snapshot reader. A value that does not decode fails the whole
// load with the JSON reader's text: nothing is skipped or repaired.
std::expected<StoredRaft, std::string> load_raft_state(const vellistor::Store& store);
// Stores a Ready's hard state, snapshot and entries, all or nothing; a Ready with none of them
// begins no transaction. Waits for the store's writer slot without a deadline.
std::expected<void, std::string> save_raft_state(vellistor::Store& store, const Ready& ready);

}  // namespace tarvik::mesh
