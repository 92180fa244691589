#pragma once

// The runner of a Redis-source job: inspect the source (a single server or a cluster), copy
// every key of every chosen database into the job database's cache, follow later changes
// through keyspace notifications, verify key by key, cut over (pausing the source's writes
// or not), and roll back by making the source match the local cache again.

#include <cstdint>
#include <expected>
#include <string>

#include "tarvik-cache/store.hpp"
#include "tarvik-migrate/job.hpp"
#include "tarvik-migrate/source_model.hpp"

namespace tarvik::inline migrate {

// Probes the source and reports what it holds; with `local`, the target cache's memory limit
// is checked against the source's data.
std::expected<SourceSchema, std::string> inspect_redis_source(const std::string& source_url, cache::CacheStore* local);

// Runs the job to its end on the calling thread: sets `running` while it runs, answers
// `cancel` and `cutover` (reading `fence`), records every outcome in the job and saves it.
void run_redis_migration(SharedJob& job, cache::CacheStore target, const std::string& source_url, const SaveFn& save);

// Lifts the cut-over's pause, then makes every copied source database equal to its local
// copy. Gives the number of keys written to the source; on failure the job stays cut over.
std::expected<std::uint64_t, std::string> rollback_redis_migration(SharedJob& job, cache::CacheStore target,
                                                                   const std::string& source_url, const SaveFn& save);

}  // namespace tarvik::migrate
