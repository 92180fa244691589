#pragma once

// A replica's side of replication: the primary's records and snapshots applied to local
// stores that are otherwise read-only. Every store remembers in "tarvik_replica"/"txid"
// (8 bytes, big-endian) the primary's commit number it has reached, so that a record that
// arrives twice changes nothing the second time.
//
// Database names arrive from another server: each one must be a valid database name, or
// "system" for the system store, before it names a file or a registry entry.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarvik-storage/replication_record.hpp"
#include "tarvik-storage/engine.hpp"

namespace tarvik::inline storage {

// One store of a primary's snapshot.
struct SnapshotEntry {
  std::string name;  // "system" for the system store
  std::uint64_t commit = 0;
  std::string copy;
  bool operator==(const SnapshotEntry&) const = default;
};

std::expected<void, SqlError> check_replicated_name(const std::string& name);

std::expected<void, SqlError> apply_replication_record(Engine& engine, const ReplicationRecord& record);
// Records in LSN order, as a reply brings them: each run of consecutive commits of one
// database is applied in one write transaction, so that a replica that has fallen behind
// catches up with one sync a run instead of one a commit. Gives how many records, from the
// first, are applied: all of them, or those before the run that failed, with its error.
struct AppliedRecords {
  std::size_t applied = 0;
  std::optional<SqlError> error;
};
AppliedRecords apply_replication_records(Engine& engine, std::span<const ReplicationRecord> records);
// One primary commit in one write transaction; skipped when the store has reached it already.
std::expected<void, SqlError> apply_store_changes(Database& db, std::uint64_t commit,
                                                  const std::vector<StoreChange>& changes);
// Every database of the snapshot installed in order; local databases it lacks are retired.
std::expected<void, SqlError> resync_databases(Engine& engine, const std::vector<SnapshotEntry>& entries);
// A new replica's first copy, written before the engine opens the data directory.
std::expected<void, SqlError> write_replica_copy(const std::filesystem::path& data,
                                                 const std::vector<SnapshotEntry>& entries);

}  // namespace tarvik::storage
