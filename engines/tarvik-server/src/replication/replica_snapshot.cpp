/*
 * Builds, writes and reads the full copy from which a replica starts over. The copies are gathered
 * store by store in memory, the caller adds the run and LSN, and encoding joins everything into
 * one string. Decoding reads the fields back in the same order, so the two must change together.
 */
#include "replication/replica_snapshot.hpp"

#include "tarvik-storage/replication_log.hpp"
#include "vellistor/try.hpp"

namespace tarvik::server {

std::string ReplicaSnapshot::encode() const {
  std::string out;
  // The fixed parts are 16 bytes (8 + 4 + 4) and 20 per entry (4 + 8 + 8). An 8-byte run and one
  // entry "system" with a 100-byte copy make 16 + 8 + 20 + 6 + 100 = 150.
  std::size_t size = 16 + run.size();
  for (const auto& e : entries) size += 20 + e.name.size() + e.copy.size();
  out.reserve(size);
  put_u64le(out, lsn);
  put_u32le(out, static_cast<std::uint32_t>(run.size()));
  out += run;
  put_u32le(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    put_u32le(out, static_cast<std::uint32_t>(e.name.size()));
    out += e.name;
    put_u64le(out, e.commit);
    put_u64le(out, e.copy.size());
    out += e.copy;
  }
  return out;
}

std::expected<ReplicaSnapshot, values::SqlError> ReplicaSnapshot::decode(std::string_view bytes) {
  RecordReader r(bytes);
  ReplicaSnapshot s;
  // A field that cannot be read returns its error at once, and the entries decoded so far are
  // dropped with `s`.
  s.lsn = TARVIK_TRY(r.read_u64());
  s.run = TARVIK_TRY(r.read_name());
  const std::uint32_t count = TARVIK_TRY(r.read_u32());
  for (std::uint32_t i = 0; i < count; ++i) {
    SnapshotEntry e;
    e.name = TARVIK_TRY(r.read_name());
    e.commit = TARVIK_TRY(r.read_u64());
    const std::uint64_t length = TARVIK_TRY(r.read_u64());
    e.copy = TARVIK_TRY(r.read_exact(length));
    s.entries.push_back(std::move(e));
  }
  return s;
}

std::expected<std::vector<SnapshotEntry>, values::SqlError> build_replica_snapshot(
    Engine& engine, const std::filesystem::path& dir) {
  std::vector<SnapshotEntry> out;
  auto [commit, copy] = TARVIK_TRY(snapshot_store_bytes(engine.system().store(), dir));
  out.push_back({"system", commit, std::move(copy)});
  for (const std::string& name : engine.database_names()) {
    // A database that cannot be opened fails the whole build, so a snapshot is not handed out with
    // a store left out.
    auto db = TARVIK_TRY(engine.database(name));
    auto [c, bytes] = TARVIK_TRY(snapshot_store_bytes(db->store(), dir));
    out.push_back({name, c, std::move(bytes)});
  }
  return out;
}

}  // namespace tarvik::server
