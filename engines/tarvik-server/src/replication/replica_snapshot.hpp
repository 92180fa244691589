#pragma once

// A primary's copy of every database for a replica that starts over. Little-endian:
//   u64 last LSN (read before any store is copied), u32 + run id, u32 count, then per store
//   u32 + name, u64 commit number, u64 copy length, the copy.
// The system store comes first, the others by name. Bytes after the last entry are ignored.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-storage/replication_apply.hpp"

namespace tarvik::server {

struct ReplicaSnapshot {
  std::uint64_t lsn = 0;
  std::string run;
  std::vector<SnapshotEntry> entries;

  std::string encode() const;
  static std::expected<ReplicaSnapshot, values::SqlError> decode(std::string_view bytes);
};

// Every store of the engine copied, system first; the first failure ends it.
std::expected<std::vector<SnapshotEntry>, values::SqlError> build_replica_snapshot(
    Engine& engine, const std::filesystem::path& dir);

}  // namespace tarvik::server
