/*
 * Serves the HTTP requests that start, inspect, list, show, cut over, cancel, delete and roll back
 * migrations. Each handler first checks access, then reads the body or finds the job, and hands
 * the rest to the blocking pool through `off_thread`; `answer` turns the outcome into a reply.
 * Handlers share a `JobEntry` with the job's own thread: they read the job through snapshots and
 * steer it by setting request flags. The tasks branch on the kind of source, since each has its
 * own runner and its own store to write to.
 */
#include "migrate/migration_endpoints.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>
#include <type_traits>

#include "access/access.hpp"
#include "access/caller.hpp"
#include "endpoint/api_bodies.hpp"
#include "migrate/migration_bodies.hpp"
#include "migrate/migration_registry.hpp"
#include "migrate/migration_threads.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-storage/engine.hpp"
#include "objects/object_access.hpp"
#include "tarvik-migrate/kafka_runner.hpp"
#include "tarvik-migrate/s3_runner.hpp"
#include "tarvik-migrate/redis_runner.hpp"
#include "tarvik-migrate/sql_runner.hpp"
#include "tarvik-migrate/sql_source.hpp"
#include "kafka/stream_logs.hpp"

namespace tarvik::server {

namespace {

constexpr std::string_view kLogTarget = "tarvik::migrations";
// How long (in steps of 100 ms) a delete waits for a cancelled job's thread to end.
constexpr int kCancelWaitSteps = 300;

using Outcome = std::expected<std::string, ErrorNote>;  // a reply body, or the refusal

// A refusal takes its response from the note, so `ok` matters only on success; starting a job
// passes 201 there.
Reply answer(const Outcome& outcome, http::status ok = http::status::ok) {
  if (!outcome) return error_note_response(outcome.error());
  return json_reply(ok, *outcome);
}

std::string object_text(std::vector<json::JsonMember> members) {
  return json::JsonValue(json::JsonObject::from_unsorted(std::move(members))).dump();
}

// The caller holds an admin credential of the database (or the server's, for `server_only`),
// with no run-as; the database exists and is not the system database.
asio::awaitable<std::expected<std::string, ErrorNote>> check_migrations_access(std::shared_ptr<AppState> state,
                                                                               Request& req,
                                                                               bool server_only = false) {
  // The checks run from general to specific, and the first failure is the answer. The server-admin
  // check comes last, so a database admin who names an unknown database is told about the
  // database, not about the missing right.
  auto caller = co_await authenticate(state, req.headers);
  if (!caller) co_return std::unexpected(caller.error());
  if (auto ok = require_admin(*caller); !ok) co_return std::unexpected(ok.error());
  auto name = resolve_database(*caller, req.params);
  if (!name) co_return std::unexpected(name.error());
  if (*name == "system")
    co_return std::unexpected(ErrorNote{"the system database is read-only", sqlstate::insufficient_privilege});
  if (auto db = state->engine->database(*name); !db) co_return std::unexpected(note_of(std::move(db.error())));
  // A database's own key may manage its jobs, but only the server's admin may make this
  // server connect to an address or open a file of its choosing.
  if (server_only)
    if (auto ok = require_server_admin(*caller); !ok) co_return std::unexpected(ok.error());
  // Handlers go on with this resolved name instead of reading the request's parameters again.
  co_return std::move(*name);
}

std::string path_id(const Request& req) {
  auto it = req.params.find("id");
  return it == req.params.end() ? std::string() : it->second;
}

template <class T>
std::expected<T, ErrorNote> read_body(const Request& req) {
  return parse_json_body<T>(req.body);
}

// The network kinds, whose failures are the source's connection's.
bool network_source(std::string_view url) {
  std::string scheme(url.substr(0, url.find("://")));
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return scheme != "sqlite";
}

ErrorNote not_built_note(SourceKind kind) {
  // Any kind other than Redis and Kafka is worded as S3, so callers rule out SQL sources before
  // they come here, and a new kind needs its own word.
  std::string_view word = kind == SourceKind::Redis ? "Redis" : kind == SourceKind::Kafka ? "Kafka" : "S3";
  return {"migrations from " + std::string(word) + " sources are not available in this build yet",
          sqlstate::invalid_parameter_value};
}

// The source's own failure, for the server's admin who asked (only that admin may inspect):
// a wrong password, a missing database, a refused port and an unknown host each say which
// they are. The URL's password never appears in it, whatever the source's text quoted.
ErrorNote source_failure_note(const std::string& database, const std::string& url, std::string message) {
  const std::string shown = migrate::redact_source_url(url);
  if (const auto scheme = url.find("://"); scheme != std::string::npos) {
    // Both searches start after "://", so the scheme's own colon is not found. In
    // `ann:abcd@db:5432` the first colon is at 3 and the @ at 8, which gives the 4 characters
    // `abcd`. In `ann@db:5432` the colon follows the @, so it belongs to the port and there is no
    // password to mask.
    const auto at = url.find('@', scheme + 3);
    const auto colon = url.find(':', scheme + 3);
    if (at != std::string::npos && colon != std::string::npos && colon < at) {
      const std::string password = url.substr(colon + 1, at - colon - 1);
      // A password of a few letters would mask parts of words: the clients never repeat one.
      if (password.size() >= 4)
        for (auto pos = message.find(password); pos != std::string::npos; pos = message.find(password, pos + 3))
          message.replace(pos, password.size(), "***");
    }
  }
  log_warn(kLogTarget, "migration source not reached: " + message, {{"source", shown}, {"database", database}});
  return ErrorNote{std::move(message), sqlstate::connection_failure};
}

// The database's cache is opened first because the inspection takes it as an argument. A failure
// there is a refused request; a failure of the inspection itself is reported and logged as the
// source's.
Outcome inspect_redis_task(AppState& state, const std::string& database, const std::string& url) {
  auto store = open_migration_cache(state, database);
  if (!store) return std::unexpected(ErrorNote{store.error(), sqlstate::invalid_parameter_value});
  auto schema = migrate::inspect_redis_source(url, &*store);
  if (!schema) return std::unexpected(source_failure_note(database, url, schema.error()));
  return object_text({{"report", migrate::schema_to_json(*schema)}});
}

// Errors stay plain text here, and the result type lets `rollback_task` choose between this and
// the SQL rollback in one conditional expression.
std::expected<std::uint64_t, std::string> rollback_redis_task(AppState& state, JobEntry& entry, const std::string& url,
                                                              const migrate::SaveFn& save) {
  auto store = open_migration_cache(state, entry.database);
  if (!store) return std::unexpected(store.error());
  return migrate::rollback_redis_migration(*entry.job, *store, url, save);
}

Outcome inspect_source_task(AppState& state, const std::string& database, const std::string& url) {
  // Lives until the task returns, so it spans the inspection calls for every kind of source below.
  const migrate::SourceIoScope io(state.migrations->inspections());
  auto kind = source_kind(url);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == SourceKind::Kafka) {
    auto schema = migrate::inspect_kafka_source(url);
    if (!schema) {
      // The URL is checked only after the inspection has failed, to tell two causes apart: a
      // malformed URL is the caller's mistake and gets `invalid_parameter_value`, while a valid
      // one means the source failed and gets `connection_failure`. The S3 branch does the same.
      if (auto parsed = migrate::check_kafka_url(url); !parsed)
        return std::unexpected(ErrorNote{parsed.error(), sqlstate::invalid_parameter_value});
      return std::unexpected(source_failure_note(database, url, schema.error()));
    }
    return object_text({{"report", migrate::schema_to_json(*schema)}});
  }
  if (*kind == SourceKind::S3) {
    auto schema = migrate::inspect_s3_source(url);
    if (schema) return object_text({{"report", migrate::schema_to_json(*schema)}});
    if (auto bad = migrate::s3_url_error(url)) return std::unexpected(ErrorNote{*bad, sqlstate::invalid_parameter_value});
    return std::unexpected(source_failure_note(database, url, schema.error()));
  }
  if (*kind == SourceKind::Redis) return inspect_redis_task(state, database, url);
  if (*kind != SourceKind::Sql) return std::unexpected(not_built_note(*kind));
  auto source = migrate::open_sql_source(url);
  if (!source) {
    // A SQLite source is a file, so failing to open it is a bad parameter. Other SQL sources go
    // through `source_failure_note`, which logs the failure and answers `connection_failure`.
    if (!network_source(url)) return std::unexpected(ErrorNote{source.error(), sqlstate::invalid_parameter_value});
    return std::unexpected(source_failure_note(database, url, source.error()));
  }
  auto schema = (*source)->read_schema();
  if (!schema) return std::unexpected(ErrorNote{schema.error(), sqlstate::invalid_parameter_value});
  return object_text({{"report", migrate::schema_to_json(*schema)}});
}

// The handler passes the same state twice: the reference serves this call, and the shared pointer
// moves into the job's thread, which goes on after the request is answered.
Outcome start_task(AppState& state, const std::string& database, StartMigrationIn body,
                   std::shared_ptr<AppState> shared) {
  auto kind = source_kind(body.source);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != SourceKind::Sql && *kind != SourceKind::S3 && *kind != SourceKind::Redis && *kind != SourceKind::Kafka)
    return std::unexpected(not_built_note(*kind));
  // Checked before anything is registered, so a malformed URL leaves no job behind.
  if (*kind == SourceKind::S3)
    if (auto bad = migrate::s3_url_error(body.source)) return std::unexpected(ErrorNote{*bad, sqlstate::invalid_parameter_value});
  MigrationRegistry& registry = *state.migrations;
  // The registry runs this callback to build the entry. It moves the prefix and tables out of
  // `body`, so it can do its work only once; `body.source` stays intact because it is sealed after
  // the job is created.
  auto entry = registry.register_if_idle(database, [&]() -> std::expected<std::shared_ptr<JobEntry>, ErrorNote> {
    std::string id = new_job_id();
    migrate::Job job = migrate::Job::create(id, database, body.source, body.follow, std::move(body.prefix),
                                            std::move(body.tables));
    // The source is sealed before the entry is saved. If sealing fails, no job is recorded that a
    // later rollback could not find the URL for.
    if (auto stored = registry.store_sealed_source(id, body.source); !stored) return std::unexpected(stored.error());
    auto made = std::make_shared<JobEntry>(id, database, std::make_shared<migrate::SharedJob>(job), job.phase);
    registry.save_entry(*made, job);
    return made;
  });
  if (!entry) return std::unexpected(entry.error());
  // The thread starts only once the entry is registered. The snapshot for the reply is taken
  // afterwards, so it may already show progress made by the runner.
  spawn_migration_thread(std::move(shared), *entry);
  return object_text({{"migration", migrate::job_to_json(migrate::snapshot_job(*(*entry)->job))}});
}

// The count a rollback reports: its own result where it gives one, else its log line.
template <class R>
std::expected<std::uint64_t, std::string> rollback_count(R result, const migrate::Job& after) {
  if (!result) return std::unexpected(result.error());
  // Decided at compile time. For a result without a value the first branch is discarded, which it
  // must be, since there would be nothing to cast.
  if constexpr (!std::is_void_v<typename R::value_type>) {
    return static_cast<std::uint64_t>(*result);
  } else {
    // The log is read from its newest line back, so an earlier rollback's count is not taken. A
    // line with "rolled back: 42 rows" gives 42. If no number follows the mark, or it does not
    // fit, `from_chars` leaves `n` at 0.
    constexpr std::string_view mark = "rolled back: ";
    for (auto it = after.log.rbegin(); it != after.log.rend(); ++it) {
      const auto at = it->find(mark);
      if (at == std::string::npos) continue;
      std::uint64_t n = 0;
      const char* begin = it->data() + at + mark.size();
      std::from_chars(begin, it->data() + it->size(), n);
      return n;
    }
    return 0;
  }
}

Outcome rollback_task(AppState& state, const std::shared_ptr<JobEntry>& entry) {
  MigrationRegistry& registry = *state.migrations;
  // The stored source is needed for every kind: its scheme selects the branch, and each rollback
  // is given the URL.
  auto url = registry.unseal_source(entry->id);
  if (!url) return std::unexpected(url.error());
  auto kind = source_kind(*url);
  if (!kind) return std::unexpected(kind.error());
  const migrate::SaveFn save = registry.save_callback(entry);
  if (*kind == SourceKind::Kafka) {
    auto log = state.stream_logs->log_for(entry->database);
    if (!log) return std::unexpected(ErrorNote{log.error(), sqlstate::invalid_parameter_value});
    auto produced = migrate::rollback_kafka_migration(*entry->job, **log, *url, save);
    if (!produced) return std::unexpected(ErrorNote{produced.error(), sqlstate::invalid_parameter_value});
    // One snapshot is both saved and answered, so the reply shows exactly the state that was
    // stored.
    migrate::Job after = migrate::snapshot_job(*entry->job);
    registry.save_entry(*entry, after);
    return object_text({{"migration", migrate::job_to_json(after)}, {"written", *produced}});
  }
  if (*kind == SourceKind::S3) {
    auto store = object_store_for(state, entry->database);
    if (!store) return std::unexpected(store.error());
    auto written = migrate::rollback_s3_migration(*entry->job, **store, *url, save);
    if (!written) return std::unexpected(ErrorNote{written.error(), sqlstate::invalid_parameter_value});
    return object_text({{"migration", migrate::job_to_json(migrate::snapshot_job(*entry->job))}, {"written", *written}});
  }
  if (*kind != SourceKind::Sql && *kind != SourceKind::Redis) return std::unexpected(not_built_note(*kind));
  // The engine's database must open for a Redis job too, although that rollback writes through the
  // migration cache.
  auto db = state.engine->database(entry->database);
  if (!db) return std::unexpected(note_of(std::move(db.error())));
  auto result = *kind == SourceKind::Redis ? rollback_redis_task(state, *entry, *url, save)
                                           : migrate::rollback_sql_migration(*entry->job, **db, *url, save);
  // Taken after the rollback has run, because `rollback_count` may need the log line it wrote. A
  // failed rollback returns before `save_entry`, so this snapshot is stored only on success.
  migrate::Job after = migrate::snapshot_job(*entry->job);
  auto written = rollback_count(std::move(result), after);
  if (!written) return std::unexpected(ErrorNote{written.error(), sqlstate::invalid_parameter_value});
  registry.save_entry(*entry, after);
  return object_text({{"migration", migrate::job_to_json(migrate::snapshot_job(*entry->job))}, {"written", *written}});
}

// A job that ended without giving back its replication slot (its source could not be
// reached, or the job stopped on an internal error) tries once more before its record goes;
// what is still left is logged and answered, with the statement that drops it.
std::optional<std::string> release_what_is_left(AppState& state, const JobEntry& entry) {
  const migrate::Job job = migrate::snapshot_job(*entry.job);
  // A job without a position has nothing to release. With one, the source is contacted only if the
  // job failed or an issue mentions the replication slot; a job that ended cleanly is deleted
  // without reaching its source.
  if (!job.position) return std::nullopt;
  const bool noted = std::ranges::any_of(job.issues, [](const migrate::Issue& i) {
    return i.message.starts_with("the replication slot ");
  });
  if (!noted && job.phase != migrate::Phase::Failed) return std::nullopt;
  auto url = state.migrations->unseal_source(entry.id);
  // Without a readable URL the source cannot be contacted, so the delete goes on and nothing is
  // reported as left.
  if (!url) return std::nullopt;
  auto left = migrate::release_left_capture(*url, job.kind, *job.position);
  if (left) log_warn(kLogTarget, "a deleted migration left its replication slot: " + *left, {{"job", entry.id}});
  return left;
}

// Runs `work` on the blocking pool: snapshots wait for a job's mutex, which a runner may hold
// across a source's I/O.
template <class F>
asio::awaitable<Outcome> off_thread(AppState& state, F work) {
  // Handlers whose work has no try block of its own rely on this: whatever the work throws becomes
  // an internal error reply instead of leaving the coroutine.
  try {
    co_return co_await on_blocking_pool(*state.blocking, std::move(work));
  } catch (...) {
    co_return std::unexpected(internal_error_note());
  }
}

}  // namespace

Handler start_migration_handler(std::shared_ptr<AppState> state) {
  // The captures live in the lambda object, not in the coroutine's frame, so the returned handler
  // must outlive every request it is still serving.
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto database = co_await check_migrations_access(state, req, true);
    if (!database) co_return error_note_response(database.error());
    // The body is parsed only after the access check, so a caller without the right gets the
    // refusal whatever was sent.
    auto body = read_body<StartMigrationIn>(req);
    if (!body) co_return error_note_response(body.error());
    // The work runs on another thread and therefore owns its state pointer, name and body. It is
    // `mutable` because the body is moved on into `start_task`.
    auto work = [state, name = *database, b = std::move(*body)]() mutable -> Outcome {
      try {
        return start_task(*state, name, std::move(b), state);
      } catch (const std::exception&) {
        return std::unexpected(internal_error_note());
      }
    };
    co_return answer(co_await off_thread(*state, std::move(work)), http::status::created);
  };
}

Handler inspect_source_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto database = co_await check_migrations_access(state, req, true);
    if (!database) co_return error_note_response(database.error());
    auto body = read_body<InspectSourceIn>(req);
    if (!body) co_return error_note_response(body.error());
    // Inspecting registers no job; the report in the reply is its only result.
    auto work = [state, name = *database, url = std::move(body->source)]() -> Outcome {
      try {
        return inspect_source_task(*state, name, url);
      } catch (const std::exception&) {
        return std::unexpected(internal_error_note());
      }
    };
    co_return answer(co_await off_thread(*state, std::move(work)));
  };
}

Handler cutover_migration_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto database = co_await check_migrations_access(state, req);
    if (!database) co_return error_note_response(database.error());
    // A request without a body keeps the struct's defaults: `fence` true and `force` false.
    CutoverIn body;
    if (!req.body.empty()) {
      auto parsed = read_body<CutoverIn>(req);
      if (!parsed) co_return error_note_response(parsed.error());
      body = *parsed;
    }
    auto entry = state->migrations->find_job(*database, path_id(req));
    if (!entry) co_return error_note_response(entry.error());
    auto work = [e = *entry, fence = body.fence, force = body.force]() -> Outcome {
      // The phase is read from a snapshot inside the pool work, not before it, so time spent
      // queued for the pool does not make it stale.
      const migrate::Job now = migrate::snapshot_job(*e->job);
      using migrate::Phase;
      if (now.phase != Phase::Copying && now.phase != Phase::Following && now.phase != Phase::Copied)
        return std::unexpected(ErrorNote{"a migration that is " + std::string(migrate::phase_display_name(now.phase)) +
                                             " cannot be cut over",
                                         sqlstate::invalid_parameter_value});
      // The choices first: a runner that sees the request reads the matching ones.
      e->job->fence.exchange(fence);
      e->job->force.exchange(force);
      e->job->cutover.exchange(true);
      // The reply means that the cutover was requested, not that it is done: the runner acts on
      // the flag in its own time, and a client has to follow the job to see the result.
      return object_text({{"cuttingOver", true}, {"migration", migrate::job_to_json(migrate::snapshot_job(*e->job))}});
    };
    co_return answer(co_await off_thread(*state, std::move(work)));
  };
}

Handler list_migrations_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto database = co_await check_migrations_access(state, req);
    if (!database) co_return error_note_response(database.error());
    auto work = [state, name = *database]() -> Outcome {
      std::vector<migrate::Job> jobs = state->migrations->list_database_jobs(name);
      // Newest first; jobs with the same `createdAt` keep the order the registry gave them.
      std::stable_sort(jobs.begin(), jobs.end(),
                       [](const migrate::Job& a, const migrate::Job& b) { return a.createdAt > b.createdAt; });
      json::JsonValue::Array list;
      for (const migrate::Job& j : jobs) list.push_back(migrate::job_to_json(j));
      return object_text({{"migrations", std::move(list)}});
    };
    co_return answer(co_await off_thread(*state, std::move(work)));
  };
}

Handler get_migration_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto database = co_await check_migrations_access(state, req);
    if (!database) co_return error_note_response(database.error());
    auto entry = state->migrations->find_job(*database, path_id(req));
    if (!entry) co_return error_note_response(entry.error());
    // The work holds its own pointer to the entry, so a delete arriving meanwhile cannot free the
    // job while it is being read.
    auto work = [e = *entry]() -> Outcome {
      // A runner records its last phase before it lets go of the job: a job in a final phase
      // is not running, whatever the flag still says.
      const migrate::Job job = migrate::snapshot_job(*e->job);
      const bool running = e->job->running.load() && migrate::phase_is_running(job.phase);
      return object_text({{"migration", migrate::job_to_json(job)}, {"running", running}});
    };
    co_return answer(co_await off_thread(*state, std::move(work)));
  };
}

Handler cancel_migration_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto database = co_await check_migrations_access(state, req);
    if (!database) co_return error_note_response(database.error());
    auto entry = state->migrations->find_job(*database, path_id(req));
    if (!entry) co_return error_note_response(entry.error());
    auto work = [e = *entry]() -> Outcome {
      // A thread that has not reached its runner yet takes the request up when it does; a job
      // in a final phase has nothing left to cancel, even while its thread winds down.
      const migrate::Job job = migrate::snapshot_job(*e->job);
      // Both flags are needed: between the thread's creation and its runner's start `thread_alive`
      // is set and `running` is not, and a cancel must be accepted then. Once the phase is final
      // it is refused even if a flag is still set.
      if ((!e->job->running.load() && !e->thread_alive.load()) || !migrate::phase_is_running(job.phase))
        return std::unexpected(ErrorNote{"the migration is not running", sqlstate::invalid_parameter_value});
      e->job->request_cancel();
      return object_text({{"cancelling", true}, {"migration", migrate::job_to_json(migrate::snapshot_job(*e->job))}});
    };
    co_return answer(co_await off_thread(*state, std::move(work)));
  };
}

Handler delete_migration_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto database = co_await check_migrations_access(state, req);
    if (!database) co_return error_note_response(database.error());
    auto entry = state->migrations->find_job(*database, path_id(req));
    if (!entry) co_return error_note_response(entry.error());
    // The wait is at most 300 steps of 100 ms, 30 seconds, and holds a pool thread meanwhile. It
    // applies only to a job with a cancel requested; any other active job is refused at once, and
    // so is a cancelled one still active when the wait is over.
    auto work = [state, e = *entry]() -> Outcome {
      // A cancelled job's thread ends in moments (its waits on the source were ended, what it
      // holds there is being given back): the delete waits for it rather than refuse.
      if (e->job->cancel.load())
        for (int i = 0; i < kCancelWaitSteps && (e->job->running.load() || e->thread_alive.load()); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Refused from the thread's creation on, not only once its runner has set `running`.
      if (e->job->running.load() || e->thread_alive.load())
        return std::unexpected(ErrorNote{"cancel the migration first", sqlstate::invalid_parameter_value});
      // Runs before `remove_job` because it needs the stored source URL, looked up by the entry's
      // id. What is left does not stop the removal; it is returned as `left` beside the removed
      // id.
      const std::optional<std::string> left = release_what_is_left(*state, *e);
      state->migrations->remove_job(e);
      if (left) return object_text({{"left", *left}, {"removed", e->id}});
      return object_text({{"removed", e->id}});
    };
    co_return answer(co_await off_thread(*state, std::move(work)));
  };
}

Handler rollback_migration_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto database = co_await check_migrations_access(state, req);
    if (!database) co_return error_note_response(database.error());
    auto entry = state->migrations->find_job(*database, path_id(req));
    if (!entry) co_return error_note_response(entry.error());
    auto work = [state, e = *entry]() -> Outcome {
      // Ordinary exceptions become an internal error here; anything else thrown is caught in
      // `off_thread`.
      try {
        return rollback_task(*state, e);
      } catch (const std::exception&) {
        return std::unexpected(internal_error_note());
      }
    };
    co_return answer(co_await off_thread(*state, std::move(work)));
  };
}

}  // namespace tarvik::server
