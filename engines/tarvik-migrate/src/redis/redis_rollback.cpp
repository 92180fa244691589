// Rollback of a cut-over Redis job: the pause is lifted first, then every copied source
// database is made equal to its local copy, the local cache being the reference.

#include "redis/key_comparison.hpp"
#include "redis/redis_probe.hpp"
#include "redis/source_database.hpp"
#include "sql/runner_support.hpp"
#include "tarvik-migrate/redis_runner.hpp"

namespace tarvik::inline migrate {

// Checks that the job is cut over, lifts a fenced source's pause, then writes local differences
// back one database at a time. A failure returns before the phase changes, so the call can be
// repeated; databases already repaired keep their writes.
std::expected<std::uint64_t, std::string> rollback_redis_migration(SharedJob& job, cache::CacheStore target,
                                                                   const std::string& source_url, const SaveFn& save) {
  const Job j = snapshot_job(job);
  if (!j.cutover) return std::unexpected("only a cut-over migration can be rolled back");
  // The cut-over record outlives a rollback, so it is the phase that turns away a second call.
  if (j.phase != Phase::CutOver)
    return std::unexpected(fill("the migration is {}, not cut over", {std::string(phase_display_name(j.phase))}));
  auto probe = probe_redis_source(source_url);
  if (!probe) return std::unexpected(probe.error());

  // The repairs below write to the source, and a write pause would hold them as well.
  if (j.cutover->fenced) {
    auto db0 = SourceDatabase::open(*probe, 0);
    if (!db0) return std::unexpected(db0.error());
    auto replies = db0->send_to_all({"CLIENT", "UNPAUSE"});
    if (!replies) return std::unexpected(replies.error());
    for (const auto& r : *replies)
      if (r.is_error()) return std::unexpected("could not lift the pause: " + r.text);
  }

  std::uint64_t written = 0;
  for (const auto& t : j.tables) {
    const std::uint32_t n = database_number(t.name);
    // Must precede the cast to eight bits, which would turn database 256 into 0.
    if (n >= kLocalDatabases) return std::unexpected("database " + std::to_string(n) + " has no local copy");
    auto source = SourceDatabase::open(*probe, n);
    if (!source) return std::unexpected(source.error());
    LocalDatabase local(target, static_cast<std::uint8_t>(n));
    // The reference comes first: RedisRun::repair passes the source there, and the swapped order
    // here makes the source the side written to.
    auto c = compare_keyspaces(local, *source, "db" + std::to_string(n), true, 1, job.cancel);
    if (!c) return std::unexpected(c.error());
    written += c->repaired;
  }

  update_job(job, save, [&](Job& jb) {
    jb.phase = Phase::RolledBack;
    if (j.cutover->fenced) jb.push_log("the source's writes are no longer paused");
    jb.push_log(fill("rolled back: {} keys written to the source so it matches Tarvik", {std::to_string(written)}));
  });
  return written;
}

}  // namespace tarvik::migrate
