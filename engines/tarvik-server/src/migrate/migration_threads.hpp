#pragma once

// Each active migration job runs on a detached thread of its own, outside the async runtime:
// the thread unseals the job's source URL, opens the target engine and hands the job to the
// runner of its kind, which carries it through its phases to the end.

#include <expected>
#include <memory>
#include <string>

#include "migrate/migration_registry.hpp"
#include "tarvik-cache/store.hpp"

namespace tarvik::server {

struct AppState;

// Marks the entry's thread alive and starts it; a thread that cannot be created stops the
// process ("a thread for the migration").
void spawn_migration_thread(std::shared_ptr<AppState> state, std::shared_ptr<JobEntry> entry);

// The thread's body.
void run_migration(std::shared_ptr<AppState> state, std::shared_ptr<JobEntry> entry);

// Once at start-up on a primary: registers every readable job file and starts the active jobs.
void resume_migrations(std::shared_ptr<AppState> state);

// The cache of a Redis job's database, the target of its keys; the text of the failure.
std::expected<cache::CacheStore, std::string> open_migration_cache(AppState& state, const std::string& database);

// The job fails before reaching a runner: phase failed, the error and "failed: <message>".
void fail_job(const MigrationRegistry& registry, JobEntry& entry, const std::string& message);

}  // namespace tarvik::server
