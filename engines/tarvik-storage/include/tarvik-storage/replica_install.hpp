#pragma once

// Installing a primary's snapshot of a database on a replica: in place when the local copy
// has the same data key, else as a new read-only database file. The database name comes from
// the primary and is checked like any other before it becomes a path.

#include <cstdint>
#include <expected>
#include <string>

#include "tarvik-storage/engine.hpp"

namespace tarvik::inline storage {

std::expected<void, SqlError> install_replica_snapshot(Engine& engine, const std::string& name,
                                                       std::uint64_t position, const std::string& snapshot);

// Replaces every tree of the database's store with the snapshot file's trees in one write,
// records "tarvik_replica"/"txid" = position and wakes the database's listeners.
std::expected<void, SqlError> install_snapshot_in_place(Database& db, const std::string& snapshot_path,
                                                        std::uint64_t position);

}  // namespace tarvik::storage
