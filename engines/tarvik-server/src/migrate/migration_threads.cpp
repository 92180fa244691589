/*
 * Carries a migration job from its sealed source URL to the runner for that URL's kind, on a
 * detached thread. At start-up the saved job files are read back and registered, and those whose
 * phase still counts as running get a thread again. The thread unseals the URL, opens the job's
 * target in its database and blocks in the runner, which saves progress through the registry's
 * callback. Failures before a runner starts, and exceptions that escape one, both end in the job's
 * own state as a failed phase.
 */
#include "migrate/migration_threads.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include <pthread.h>

#include "runtime/app_state.hpp"
#include "runtime/log.hpp"
#include "tarvik-storage/engine.hpp"
#include "objects/object_access.hpp"
#include "tarvik-migrate/kafka_runner.hpp"
#include "tarvik-migrate/redis_runner.hpp"
#include "tarvik-migrate/s3_runner.hpp"
#include "tarvik-migrate/sql_runner.hpp"
#include "kafka/stream_logs.hpp"
#include "redis/open_caches.hpp"

namespace tarvik::server {
namespace {

constexpr std::string_view kLogTarget = "tarvik::migrations";

// Ends the entry's thread mark however the body leaves.
struct ThreadMark {
  JobEntry& entry;
  ~ThreadMark() { entry.thread_alive.store(false); }
};

std::string_view kind_word(SourceKind kind) {
  switch (kind) {
    case SourceKind::Redis: return "Redis";
    case SourceKind::Kafka: return "Kafka";
    case SourceKind::S3: return "S3";
    case SourceKind::Sql: break;
  }
  return "SQL";
}

}  // namespace

std::expected<cache::CacheStore, std::string> open_migration_cache(AppState& state, const std::string& database) {
  // Looked up under the caches' lock, so a database that is gone never gets a cache file.
  auto exists = [&]() -> std::optional<CacheOpenError> {
    auto db = state.engine->database(database);
    // The code is filled in for the cache layer, but only the message leaves this function, since
    // a failed job records plain text.
    if (!db) return CacheOpenError{db.error().code, db.error().message};
    return std::nullopt;
  };
  auto store = state.caches->open(database, exists);
  if (!store) return std::unexpected(store.error().message);
  return std::move(*store);
}

// Changes and saves the job under one hold of its mutex, so no snapshot sees a failed phase
// without its error. The phase is set before the save because save_entry copies it into the entry,
// where active() reads it: until then the database refuses a new migration. Once the job is held,
// save_entry does not return, so nothing that must happen may be placed after it.
void fail_job(const MigrationRegistry& registry, JobEntry& entry, const std::string& message) {
  std::lock_guard lock(entry.job->mutex);
  migrate::Job& job = entry.job->job;
  job.phase = migrate::Phase::Failed;
  job.error = message;
  job.push_log("failed: " + message);
  registry.save_entry(entry, job);
}

void run_migration(std::shared_ptr<AppState> state, std::shared_ptr<JobEntry> entry) {
  // Every connection the job opens to its source is one its cancel can end.
  const migrate::SourceIoScope io(entry->job->sockets);
  // The callback given to a runner keeps a bare pointer to this registry, so `state` stays held
  // here until the runner has returned.
  const MigrationRegistry& registry = *state->migrations;
  auto url = registry.unseal_source(entry->id);
  if (!url) return fail_job(registry, *entry, url.error().message);
  auto kind = source_kind(*url);
  if (!kind) return fail_job(registry, *entry, kind.error().message);
  if (*kind == SourceKind::Kafka) {
    auto log = state->stream_logs->log_for(entry->database);
    if (!log) return fail_job(registry, *entry, log.error());
    const migrate::SaveFn save = registry.save_callback(entry);
    try {
      migrate::run_kafka_migration(*entry->job, **log, *url, save);
    } catch (const std::exception& e) {
      // Cleared before fail_job, whose save may keep this thread for good when the server is
      // stopping.
      entry->job->running.store(false);
      fail_job(registry, *entry, std::string("internal error: ") + e.what());
    }
    return;
  }
  if (*kind == SourceKind::Redis) {
    auto store = open_migration_cache(*state, entry->database);
    if (!store) return fail_job(registry, *entry, store.error());
    try {
      migrate::run_redis_migration(*entry->job, *store, *url, registry.save_callback(entry));
    } catch (const std::exception& e) {
      entry->job->running.store(false);
      fail_job(registry, *entry, std::string("internal error: ") + e.what());
    }
    return;
  }
  if (*kind == SourceKind::S3) {
    auto store = object_store_for(*state, entry->database);
    if (!store) return fail_job(registry, *entry, store.error().message);
    try {
      migrate::run_s3_migration(*entry->job, **store, *url, registry.save_callback(entry));
    } catch (const std::exception& e) {
      entry->job->running.store(false);
      fail_job(registry, *entry, std::string("internal error: ") + e.what());
    }
    return;
  }
  if (*kind != SourceKind::Sql)
    return fail_job(registry, *entry,
                    std::string("migrations from ") + std::string(kind_word(*kind)) +
                        " sources are not available in this build yet");
  auto db = state->engine->database(entry->database);
  if (!db) return fail_job(registry, *entry, db.error().message);
  const migrate::SaveFn save = registry.save_callback(entry);
  try {
    migrate::run_sql_migration(*entry->job, **db, *url, save);
  } catch (const std::exception& e) {
    // A runner reports its own failures in the job; what escapes it still ends the job.
    entry->job->running.store(false);
    fail_job(registry, *entry, std::string("internal error: ") + e.what());
  }
}

void spawn_migration_thread(std::shared_ptr<AppState> state, std::shared_ptr<JobEntry> entry) {
  // Set here rather than in the new thread: hold_jobs takes a job with no live thread as settled,
  // and could otherwise return while this one is just starting.
  entry->thread_alive.store(true);
  try {
    // The state is moved in, so this function keeps no hold on it, while the entry is copied
    // because the catch below still reads its id.
    std::thread thread([state = std::move(state), entry]() mutable {
      // The system keeps 15 bytes of a thread's name: "migration-" and the id's start.
      const std::string name = ("migration-" + entry->id).substr(0, 15);
      // Linux refuses a longer name instead of cutting it. For an id "mig_3f..." the thread is
      // called "migration-mig_3", so the name shows only the first hex digit of the id.
      pthread_setname_np(pthread_self(), name.c_str());
      // Marked ended only once the thread let go of the server's state: the stop waits for
      // the mark, and the last hold of the state must not end on this thread while the
      // process exits.
      const ThreadMark mark{*entry};
      entry->job->runner.store(std::this_thread::get_id());
      // The move leaves the lambda's own copy empty. The last reference this thread has is then
      // the parameter, which is gone before `mark` is destroyed; passing a copy would keep the
      // state past the mark.
      run_migration(std::move(state), entry);
    });
    // Nothing joins this thread; its end is known only through thread_alive.
    thread.detach();
  } catch (const std::system_error& e) {
    log_error(kLogTarget, "a thread for the migration", {{"job", entry->id}, {"error", std::string(e.what())}});
    std::abort();
  }
}

void resume_migrations(std::shared_ptr<AppState> state) {
  MigrationRegistry& registry = *state->migrations;
  std::error_code ec;
  std::filesystem::directory_iterator it(registry.jobs_dir(), ec);
  // A folder that cannot be opened, such as one not created before the first job, means there is
  // nothing to resume.
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& path = it->path();
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // Only the last extension counts: "mig_ab.json" is read, while "mig_ab.json.tmp", left by a
    // save cut short before its rename, and "mig_ab.source" are passed over.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    std::optional<migrate::Job> job;
    if (in && !in.bad())
      if (auto parsed = migrate::parse_job_file(text.str())) job = std::move(*parsed);
    // One bad file does not keep the other jobs from resuming. It stays on disk and is tried again
    // at the next start.
    if (!job) {
      log_warn(kLogTarget, "unreadable migration state " + path.string());
      continue;
    }
    const bool active = migrate::phase_is_running(job->phase);
    auto entry = std::make_shared<JobEntry>(job->id, job->database, std::make_shared<migrate::SharedJob>(*job),
                                            job->phase);
    // Finished jobs are registered too, so they can still be listed and read. An active one is
    // registered before its thread starts, so it can be found and cancelled from its first step.
    registry.register_job(entry);
    if (active) {
      log_info(kLogTarget, "resuming migration", {{"job", entry->id}});
      spawn_migration_thread(state, entry);
    }
  }
}

}  // namespace tarvik::server
