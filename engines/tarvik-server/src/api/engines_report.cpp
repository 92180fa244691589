/*
 * Builds a JSON health report by exercising each engine: databases are read, a statement is run,
 * stores are opened and listeners are connected to. The report function gathers the database names
 * into one shared context, then runs a table of section functions in order, each filling its own
 * health record with items, metrics and a summary. An item's status can only raise its engine's
 * status, and the worst engine status of "warn" or above becomes the server's. A failure inside a
 * section becomes an item, so the remaining databases and engines are still reported. All work
 * happens on the calling thread, so the call blocks for disk reads and connection attempts.
 */
#include "api/engines_report.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "runtime/app_state.hpp"
#include "kafka/stream_logs.hpp"
#include "migrate/migration_registry.hpp"
#include "endpoint/named_database.hpp"
#include "objects/object_access.hpp"
#include "redis/open_caches.hpp"
#include "replication/promotion.hpp"
#include "replication/replication_state.hpp"
#include "search/search_service.hpp"
#include "tarvik-values/datetime.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik-storage/backup.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-stream/log.hpp"
#include "api/tx_registry.hpp"
#include "http/request_stats.hpp"
#include "search/search_registry.hpp"
#include "tarvik-server/version.hpp"

namespace tarvik::server {

namespace {

using json::JsonObject;
using json::JsonValue;
using Clock = std::chrono::steady_clock;

// The limit for one listener. Sections run one after another, so three silent listeners can add
// about six seconds to the report.
constexpr auto probe_time_limit = std::chrono::seconds(2);

// The steady clock is used so that a change of the system time cannot distort a measured duration.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// An IPv6 address is put in brackets so that its own colons stay apart from the port's, as in
// [::1]:5432.
std::string address_text(const boost::asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// A TCP connection attempt bounded by the limit; the error when it does not complete.
std::error_code try_connect(const boost::asio::ip::tcp::endpoint& ep, std::chrono::milliseconds limit) {
  // Non-blocking, so that connect returns at once and the wait is left to poll, which takes a time
  // limit.
  const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {errno, std::system_category()};
  std::error_code result;
  // Zero means the connection was made immediately; the result then stays empty, which is success.
  if (::connect(fd, static_cast<const sockaddr*>(ep.data()), static_cast<socklen_t>(ep.size())) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect that is still under way. Any
    // other error is final and needs no wait.
    if (errno != EINPROGRESS) {
      result = {errno, std::system_category()};
    } else {
      pollfd p{fd, POLLOUT, 0};
      // The socket becomes writable when the attempt ends, whether it succeeded or failed, so a
      // positive result does not yet mean connected.
      const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
      if (ready == 0) {
        result = std::make_error_code(std::errc::timed_out);
      } else if (ready < 0) {
        result = {errno, std::system_category()};
      } else {
        // SO_ERROR holds the outcome of the finished attempt: 0 for a connection, otherwise an
        // errno value such as ECONNREFUSED.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) result = {err, std::system_category()};
      }
    }
  }
  ::close(fd);
  // Every path that opened the socket arrives here after closing it, and errno was copied into the
  // result before close could overwrite it.
  return result;
}

bool is_user_database(const std::string& name) { return name != "system"; }

// True only while the server follows a primary. Without replication state or a replica part it is
// false, and a promotion turns it false as well, so the sections a replica skips are then
// reported.
bool read_only_replica(const AppState& state) {
  return state.replication_state && state.replication_state->replica &&
         !state.replication_state->replica->promoted.load();
}

// Uses the overload with an error code, so a path that cannot be examined counts as absent instead
// of throwing out of the report.
bool file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// DATA/databases/NAME-WORD.tarvik: the file that shows a database uses that engine.
std::filesystem::path engine_file_path(const std::filesystem::path& data, const std::string& database,
                                       std::string_view word) {
  // For a database "shop" and the word "cache" this gives databases/shop-cache.tarvik under the
  // data directory.
  return data / "databases" / (database + "-" + std::string(word) + ".tarvik");
}

// A count of a JSON member that must be a non-negative integer; 0 otherwise.
std::uint64_t count_member(const JsonValue& o, std::string_view key) {
  // Only the U64 kind is accepted, so a missing member, a string, a negative number or a fraction
  // all read as 0.
  const JsonValue* v = o.find(key);
  return v && v->kind() == JsonValue::Kind::U64 ? v->as_u64() : 0;
}

// Unlike count_member, this keeps a missing figure apart from a real 0, for places where showing 0
// would mislead.
std::optional<std::uint64_t> optional_count(const JsonValue& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  if (v && v->kind() == JsonValue::Kind::U64) return v->as_u64();
  return std::nullopt;
}

// The pointer refers into the given value and is good only as long as that value lives unchanged;
// null when the member is missing or not a string.
const std::string* string_member(const JsonValue& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// Reads the figures back from their JSON text. If the text does not parse, an empty object is
// returned, and the lookups on it then give their defaults.
JsonValue request_stats(const AppState& state) {
  auto parsed = json::parse_json_value(state.stats->request_stats_json());
  return parsed ? std::move(*parsed) : JsonValue(JsonObject{});
}

// What the sections share for one report. It is filled before the first section runs; the state is
// held by reference and must outlive it.
struct Context {
  AppState& state;
  bool replica = false;
  std::vector<std::string> databases;       // every open database, by name
  std::vector<std::string> user_databases;  // the same without "system"
};

// Takes the sizes of all databases in one call, then opens each database and reads its table
// statistics, so that an "ok" item rests on an actual read. If the sizes cannot be had, a single
// error item stands for the whole engine.
void page_store_section(Context& c, EngineHealth& e) {
  std::uint64_t total = 0;
  if (auto figures = c.state.engine->database_stats(); !figures) {
    e.add_item("system", "error", figures.error().message);
  } else {
    // The total covers every figure, the system database's included.
    for (const auto& f : *figures) total += f.bytes;
    for (const std::string& name : c.databases) {
      // Stays 0 if the database has no figure, for example when it was created after the figures
      // were taken.
      std::uint64_t bytes = 0;
      for (const auto& f : *figures)
        if (f.name == name && !f.system) bytes = f.bytes;
      auto db = open_named_database(c.state, name);
      if (!db) {
        e.add_item(name, "error", db.error().message);
        // One database that does not open is reported and the others are still read.
        continue;
      }
      if (auto read = db->table_stats(); !read)
        e.add_item(name, "error", read.error().message);
      else
        e.add_item(name, "ok", "reads · " + size_text(bytes));
    }
    std::uint64_t system_bytes = 0;
    for (const auto& f : *figures)
      if (f.system) {
        system_bytes = f.bytes;
        break;
      }
    e.add_item("system", "ok", "reads · " + size_text(system_bytes));
    // Compared with the number of figures below: 5 of 5 gives "all", 0 of 5 "none" and 3 of 5
    // "some".
    const auto encrypted = std::count_if(figures->begin(), figures->end(), [](const auto& f) { return f.encrypted; });
    e.add_metric_count("Databases", figures->size());
    e.add_metric("Data", size_text(total));
    e.add_metric("Encrypted", encrypted == static_cast<std::ptrdiff_t>(figures->size()) ? "all"
                              : encrypted == 0                                          ? "none"
                                                                                        : "some");
  }
  e.add_metric("Writes", c.replica ? "refused (replica)" : "accepted");
  e.summary = count_phrase(e.items.size(), "database", "databases") + " read, " + size_text(total);
}

// Runs a trivial statement in each user database and times it, then adds the server-wide request
// figures and the listener probe. Latency comes from two sources: the items show the probe's own
// times, the percentiles those of the recorded requests.
void sql_section(Context& c, EngineHealth& e) {
  // The probe runs under an admin identity built here, independent of whoever asked for the
  // report.
  Principal admin;
  admin.role = "admin";
  admin.admin = true;
  double slowest = 0;
  for (const std::string& name : c.user_databases) {
    // The clock starts before the database is opened, so the time shown includes opening it.
    const auto start = Clock::now();
    auto db = open_named_database(c.state, name);
    if (!db) {
      e.add_item(name, "error", db.error().code + " " + db.error().message);
      continue;
    }
    auto ran = db->run_sql(admin, "SELECT 1");
    const double ms = ms_since(start);
    if (!ran) {
      e.add_item(name, "error", ran.error().code + " " + ran.error().message);
      continue;
    }
    e.add_item(name, "ok", fmt::format("SELECT 1 in {:.2f} ms", ms));
    // Only successful runs count: with 0.40 ms, 1.20 ms and one failure the summary says 1.20 ms.
    slowest = std::max(slowest, ms);
  }
  const JsonValue stats = request_stats(c.state);
  // Points into `stats`, which therefore has to stay in scope for the lambda and the p95 check
  // below.
  const JsonValue* latency = stats.find("latencyMs");
  auto latency_text = [&](std::string_view q) {
    const JsonValue* v = latency ? latency->find(q) : nullptr;
    // A percentile that is missing or not a number is shown as the word null, so the metric keeps
    // its three places.
    return v && v->is_number() ? v->dump() : std::string("null");
  };
  e.add_metric("p50 / p95 / p99", latency_text("p50") + " / " + latency_text("p95") + " / " + latency_text("p99") + " ms");
  e.add_metric_count("Requests", count_member(stats, "requests"));
  e.add_metric_count("Server errors", count_member(stats, "serverErrors"));
  e.add_metric_count("Open transactions", c.state.transactions->len());
  e.add_metric_count("Slow queries kept", count_member(stats, "slowQueries"));
  e.probe_listener("Postgres protocol", c.state.pg_listen, c.state.pg_public);
  // A mark of 0 turns the latency warning off.
  const std::uint64_t mark = c.state.stats->slow_ms();
  const JsonValue* p95 = latency ? latency->find("p95") : nullptr;
  const double p95_ms = p95 && p95->is_number() ? p95->number_as_double() : 0;
  // A missing p95 counts as 0 and can never exceed the mark, so the pointer is not null when the
  // text below uses it. With a mark of 200 ms, a p95 of 250 warns and one of exactly 200 does not.
  if (mark != 0 && p95_ms > static_cast<double>(mark))
    e.add_item("latency", "warn",
               "p95 " + p95->dump() + " ms is above the slow-query mark of " + std::to_string(mark) + " ms");
  if (c.user_databases.empty()) {
    e.summary = "No databases yet";
    // Does not hide a failed listener probe: "idle" ranks below "error", so the status stays
    // "error".
    e.raise_state("idle");
  } else {
    const std::size_t n = c.user_databases.size();
    e.summary = count_phrase(n, "database", "databases") + (n == 1 ? " answers" : " answer") +
                fmt::format(", slowest in {:.2f} ms", slowest);
  }
}

// On a read-only replica, marks the engine as off and returns true; the calling section must then
// return without touching its stores. The status is assigned directly because "off" has the lowest
// rank and raise_state would never set it.
bool served_by_primary(Context& c, EngineHealth& e) {
  if (!c.replica) return false;
  e.status = "off";
  e.summary = "Served by the primary";
  return true;
}

// Reports the databases that have a cache file; the rest get no item. A cache with a journal error
// is shown as an error even when its memory is fine, and the fill level is looked at only after
// that.
void cache_section(Context& c, EngineHealth& e) {
  if (served_by_primary(c, e)) return;
  std::uint64_t keys = 0, bytes = 0;
  for (const std::string& name : c.user_databases) {
    if (!file_exists(engine_file_path(c.state.data_dir, name, "cache"))) continue;
    auto store = c.state.caches->open(name);
    if (!store) {
      e.add_item(name, "error", store.error().message);
      continue;
    }
    const cache::CacheStats s = store->stats();
    keys += s.keys;
    bytes += s.bytes;
    const std::string detail = count_phrase(s.keys, "key", "keys") + " · " + size_text(s.bytes) + " of " +
                               size_text(s.max_bytes) + " · " + std::to_string(s.hits) + " hits, " +
                               std::to_string(s.misses) + " misses";
    // The order of the tests matters: the journal error replaces the usage detail and comes before
    // the fill warning. The limit test uses 128 bits because bytes times 100 can overflow 64, and
    // integers keep it exact: with a limit of 1000 bytes, 950 warns and 949 does not. A limit of 0
    // skips the test.
    if (s.journal_error)
      e.add_item(name, "error", "journal: " + *s.journal_error);
    else if (s.max_bytes != 0 && static_cast<unsigned __int128>(s.bytes) * 100 >=
                                     static_cast<unsigned __int128>(s.max_bytes) * 95)
      e.add_item(name, "warn", detail + " · nearly full, evicting");
    else
      e.add_item(name, "ok", detail);
  }
  e.add_metric_count("Keys", keys);
  e.add_metric("Memory", size_text(bytes) + " (up to " + size_text(c.state.cache_bytes) + " per database)");
  e.probe_listener("Redis protocol", c.state.cache_listen, c.state.cache_public);
  // A failed probe adds an item of its own under this name, which must not be counted as a cache.
  // The text has to match the label passed to probe_listener above.
  const auto caches = std::count_if(e.items.begin(), e.items.end(),
                                    [](const EngineItem& i) { return i.name != "Redis protocol"; });
  e.summary = count_phrase(caches, "cache", "caches") + ", " + count_phrase(keys, "key", "keys");
  // An unreachable listener leaves an item, so the list is not empty then and the error keeps its
  // own summary.
  if (e.items.empty()) {
    e.raise_state("idle");
    e.summary = "No database uses a cache yet";
  }
}

// Counts topics and partitions over the databases that have a stream file. A database whose log or
// topic map cannot be read becomes an error item and adds nothing to the totals.
void stream_section(Context& c, EngineHealth& e) {
  if (served_by_primary(c, e)) return;
  std::uint64_t topics = 0, partitions = 0;
  for (const std::string& name : c.user_databases) {
    if (!file_exists(stream_file_path(c.state.data_dir, name))) continue;
    auto log = c.state.stream_logs->log_for(name);
    if (!log) {
      e.add_item(name, "error", log.error());
      continue;
    }
    auto map = (*log)->topics();
    if (!map) {
      e.add_item(name, "error", map.error().text());
      continue;
    }
    std::uint64_t p = 0;
    for (const auto& [topic_name, topic] : *map) p += topic.partitions;
    topics += map->size();
    partitions += p;
    e.add_item(name, "ok",
               count_phrase(map->size(), "stream", "streams") + " · " + count_phrase(p, "partition", "partitions"));
  }
  e.add_metric_count("Streams", topics);
  e.add_metric_count("Partitions", partitions);
  e.probe_listener("Kafka protocol", c.state.kafka_listen, c.state.kafka_public);
  e.summary = count_phrase(topics, "stream", "streams") + ", " + count_phrase(partitions, "partition", "partitions");
  // Zero topics may also mean that logs failed to open or the listener is down. The friendly
  // summary is used only when nothing raised the status.
  if (topics == 0 && e.status == "ok") {
    e.raise_state("idle");
    e.summary = "No streams yet";
  }
}

// Works as the stream section does, with buckets, objects and bytes from each store's summary.
// There is no listener probe here.
void object_section(Context& c, EngineHealth& e) {
  if (served_by_primary(c, e)) return;
  std::uint64_t buckets = 0, objects = 0, bytes = 0;
  for (const std::string& name : c.user_databases) {
    if (!file_exists(engine_file_path(c.state.data_dir, name, "objects"))) continue;
    auto store = object_store_for(c.state, name);
    if (!store) {
      e.add_item(name, "error", store.error().message);
      continue;
    }
    auto usage = (*store)->summary();
    if (!usage) {
      e.add_item(name, "error", usage.error().message);
      continue;
    }
    // Added only after the summary was read, so the totals cover exactly the databases listed as
    // "ok".
    buckets += usage->buckets;
    objects += usage->objects;
    bytes += usage->bytes;
    e.add_item(name, "ok",
               count_phrase(usage->buckets, "bucket", "buckets") + " · " +
                   count_phrase(usage->objects, "object", "objects") + " · " + size_text(usage->bytes));
  }
  e.add_metric_count("Buckets", buckets);
  e.add_metric_count("Objects", objects);
  e.add_metric("Stored", size_text(bytes));
  e.summary = count_phrase(buckets, "bucket", "buckets") + ", " + count_phrase(objects, "object", "objects") + ", " +
              size_text(bytes);
  // A store that failed also leaves the bucket count at 0, hence the second condition: an error
  // must not be summed up as "No buckets yet".
  if (buckets == 0 && e.status == "ok") {
    e.raise_state("idle");
    e.summary = "No buckets yet";
  }
}

// Measures how far each database's search index trails its change log, by comparing the index's
// checkpoint with the newest change sequence. Any step that fails ends that database's turn with
// an error item.
void search_section(Context& c, EngineHealth& e) {
  std::uint64_t indexes = 0, documents = 0, furthest = 0;
  for (const std::string& name : c.user_databases) {
    if (!file_exists(engine_file_path(c.state.data_dir, name, "search"))) continue;
    auto index = search_index_for(c.state, name);
    if (!index) {
      e.add_item(name, "error", index.error().message);
      continue;
    }
    auto statuses = (*index)->index_statuses();
    if (!statuses) {
      e.add_item(name, "error", statuses.error());
      continue;
    }
    auto applied = (*index)->checkpoint();
    if (!applied) {
      e.add_item(name, "error", applied.error());
      continue;
    }
    auto db = open_named_database(c.state, name);
    if (!db) {
      e.add_item(name, "error", db.error().message);
      continue;
    }
    auto newest = db->latest_change_seq();
    if (!newest) {
      e.add_item(name, "error", newest.error().message);
      continue;
    }
    // A search file without indexes gets no item, but only after the reads above, so a failure in
    // them is still shown.
    if (statuses->empty()) continue;
    // Both numbers are unsigned, so a checkpoint at or past the newest change must give 0 and not
    // wrap. A checkpoint of 950 with the newest change at 1000 is 50 behind.
    const std::uint64_t behind = *newest > *applied ? *newest - *applied : 0;
    std::uint64_t docs = 0;
    for (const auto& s : *statuses) docs += s.documents;
    indexes += statuses->size();
    documents += docs;
    // The metric shows the worst single database, not a sum: lags of 50 and 700 give 700.
    furthest = std::max(furthest, behind);
    const SearchIndexSummary task = search_index_summary(*c.state.search, name);
    const std::string detail = count_phrase(statuses->size(), "index", "indexes") + " · " +
                               count_phrase(docs, "document", "documents") + " · " +
                               count_phrase(behind, "change", "changes") + " behind";
    // A recorded sync error wins over the lag. Otherwise a running sync is judged by its lag, with
    // up to 1000 changes still "ok". A replica is judged the same way even when no sync task runs,
    // while elsewhere a stopped sync warns whatever the lag.
    if (task.last_error)
      e.add_item(name, "error", detail + " · " + *task.last_error);
    else if (task.running || c.replica)
      e.add_item(name, behind <= 1000 ? "ok" : "warn", detail);
    else
      e.add_item(name, "warn", detail + " · sync is not running");
  }
  e.add_metric_count("Indexes", indexes);
  e.add_metric_count("Documents", documents);
  e.add_metric("Furthest behind", count_phrase(furthest, "change", "changes"));
  e.summary = count_phrase(indexes, "index", "indexes") + ", " + count_phrase(documents, "document", "documents");
  if (indexes == 0 && e.status == "ok") {
    e.raise_state("idle");
    e.summary = "No search indexes yet";
  }
}

// Counted from the registry's entries, which carry each job's phase: no job's lock is taken,
// so a runner busy with its source never holds the report up.
void migration_section(Context& c, EngineHealth& e) {
  // The test comes before the registry is read, so a replica reports no jobs of its own.
  if (served_by_primary(c, e)) return;
  std::uint64_t jobs = 0, active = 0, failed = 0;
  for (const auto& entry : c.state.migrations->all_entries()) {
    ++jobs;
    if (entry->active()) ++active;
    if (entry->last_phase() == migrate::Phase::Failed) ++failed;
  }
  e.add_metric_count("Jobs", jobs);
  e.add_metric_count("Running", active);
  // Failed jobs share one item, which raises the engine to "warn"; with no failures there is no
  // item at all.
  if (failed > 0) e.add_item("Failed jobs", "warn", count_phrase(failed, "job has failed", "jobs have failed"));
  if (jobs == 0) {
    e.raise_state("idle");
    e.summary = "No migrations";
  } else {
    e.summary = count_phrase(jobs, "migration", "migrations") + ", " + std::to_string(active) + " running";
  }
}

// Translates the replication status document into items and metrics, branching on its role. A
// missing role, or one other than primary and replica, is reported as replication not being set
// up. Unlike most sections it also runs in full on a replica.
void replication_section(Context& c, EngineHealth& e) {
  const JsonValue status = replication_status(c.state);
  // Points into `status`, so that value must outlive every use of the role below.
  const std::string* role = status.is_object() ? string_member(status, "role") : nullptr;
  if (role && *role == "primary") {
    const JsonValue* promoted = status.find("promoted");
    e.add_metric("Role", promoted && promoted->is_bool() && promoted->as_bool() ? "primary (promoted)" : "primary");
    e.add_metric_count("Log position", count_member(status, "lastLsn"));
    e.add_metric_count("Synchronous replicas", count_member(status, "synchronousReplicas"));
    const std::uint64_t timeouts = count_member(status, "synchronousTimeouts");
    e.add_metric_count("Synchronous timeouts", timeouts);
    std::uint64_t replicas = 0;
    if (const JsonValue* list = status.find("replicas"); list && list->is_array())
      for (const JsonValue& r : list->as_array()) {
        ++replicas;
        // The name falls back in steps: the address if present, else the id, else this plain word.
        std::string name = "replica";
        if (const std::string* a = string_member(r, "address")) name = *a;
        else if (const std::string* id = string_member(r, "id")) name = *id;
        const std::uint64_t behind = count_member(r, "behind");
        const std::string detail = std::to_string(behind) + " records behind · last contact " +
                                   std::to_string(count_member(r, "secondsSinceContact")) + " s ago";
        const JsonValue* connected = r.find("connected");
        // A replica that is connected is judged by its lag, 10000 records still being "ok". A
        // disconnected one warns however small its lag is.
        if (connected && connected->is_bool() && connected->as_bool())
          e.add_item(name, behind <= 10000 ? "ok" : "warn", detail);
        else
          e.add_item(name, "warn", detail + " · disconnected");
      }
    // Any nonzero count warns, even if the replicas listed above are all connected and close
    // behind.
    if (timeouts != 0)
      e.add_item("synchronous commits", "warn",
                 std::to_string(timeouts) + " commits went ahead without a replica after the timeout");
    e.summary = "Serving " + count_phrase(replicas, "replica", "replicas");
    // Raises only from "ok": if the timeouts above already set "warn", that stands.
    if (replicas == 0) e.raise_state("idle");
  } else if (role && *role == "replica") {
    e.add_metric("Role", "replica");
    const std::string* primary = string_member(status, "primary");
    e.add_metric("Primary", primary ? *primary : "");
    e.add_metric_count("Applied up to", count_member(status, "appliedLsn"));
    e.add_metric_count("Resyncs", count_member(status, "resyncs"));
    // Read as an optional so that a replica with no recorded contact shows a dash; a 0 would claim
    // contact just now.
    const auto since = optional_count(status, "secondsSinceContact");
    const std::string contact = "last contact " + (since ? std::to_string(*since) : std::string("–")) + " s ago";
    const JsonValue* connected = status.find("connected");
    if (connected && connected->is_bool() && connected->as_bool()) {
      e.add_item("primary", "ok", contact);
      e.summary = "Following the primary";
    } else {
      // A link that is down for a stated reason is an error; without a reason it is taken as still
      // connecting and only warns.
      if (const std::string* error = string_member(status, "error"))
        e.add_item("primary", "error", contact + " · " + *error);
      else
        e.add_item("primary", "warn", contact + " · connecting");
      e.summary = "Not connected to the primary";
    }
  } else {
    e.status = "off";
    e.summary = "Not set up (one server)";
  }
}

// Checks the stored backups of each database by their manifests: whether one exists, whether the
// newest was verified and whether it is recent enough for the configured interval. It reads the
// listing only and makes no backup.
void backup_section(Context& c, EngineHealth& e) {
  if (!c.state.backup_dir) {
    e.status = "off";
    e.summary = "Scheduled backups are off (--backup-dir)";
    return;
  }
  e.add_metric("Every", fmt::format("{} h", c.state.backup_every_hours));
  e.add_metric_count("Kept", c.state.backup_keep);
  const std::int64_t now = values::now_micros();
  std::vector<std::string> names;
  // This database is left out, so having no backup of it raises no warning.
  for (const std::string& n : c.user_databases)
    if (n != "loadtest") names.push_back(n);
  if (names.empty()) {
    e.summary = "No databases to back up";
    return;
  }
  std::optional<double> youngest;
  for (const std::string& name : names) {
    const auto listed = list_backups(*c.state.backup_dir / name);
    if (listed.empty()) {
      e.add_item(name, "warn", "no backup yet");
      continue;
    }
    // Scans the whole list and does not rely on its order; among equal stamps the later entry
    // wins. The pointer refers into `listed`, which lives until the end of this turn of the loop.
    const BackupManifest* newest = &listed.front();
    for (const auto& m : listed)
      if (m.created_at >= newest->created_at) newest = &m;
    // A stamp that does not parse leaves the age at the largest double, so the backup counts as
    // overdue and never as fresh.
    double age = std::numeric_limits<double>::max();
    // Microseconds to hours: 3,600 seconds of 1,000,000 microseconds each, so a difference of
    // 7,200,000,000 is 2 hours.
    if (auto at = values::parse_timestamp(newest->created_at))
      age = static_cast<double>(now - *at) / 3'600'000'000.0;
    const std::string detail = count_phrase(listed.size(), "backup", "backups") + " · newest " + age_text(age) +
                               " · " + size_text(newest->bytes);
    // A failed verification is reported before age is considered, since a recent backup that did
    // not verify is still an error. Overdue means more than two intervals plus an hour: with one
    // every 24 hours, the warning starts past 49.
    if (!newest->verified)
      e.add_item(name, "error", detail + " · the newest did not verify");
    else if (age > 2 * c.state.backup_every_hours + 1)
      e.add_item(name, "warn", detail + " · overdue");
    else
      e.add_item(name, "ok", detail);
    // The summary shows the newest backup of any database, so it can look recent while another
    // database's item says overdue.
    youngest = std::min(youngest.value_or(age), age);
  }
  e.summary = youngest ? "Newest backup " + age_text(*youngest) : "No backups yet";
}

}  // namespace

// The order used to compare statuses. "ok", "off" and any unknown word share rank 0, so they can
// never replace another status through raise_state.
int state_rank(std::string_view word) {
  if (word == "idle") return 1;
  if (word == "warn") return 2;
  if (word == "error") return 3;
  return 0;
}

void EngineHealth::raise_state(std::string_view word) {
  // Strictly greater, so a status never goes down and calls may come in any order: "warn", then
  // "idle", stays "warn".
  if (state_rank(word) > state_rank(status)) status = std::string(word);
}

void EngineHealth::add_item(std::string item_name, std::string_view word, std::string item_detail) {
  // Items that are "ok", "idle" or "off" leave the engine's status alone. A section that wants the
  // engine itself idle has to call raise_state.
  if (word != "ok" && word != "idle" && word != "off") raise_state(word);
  items.push_back({std::move(item_name), std::string(word), std::move(item_detail)});
}

// Connects to the listener as a client would and records the time as a metric. A listener that is
// not configured is just "off", while one that does not accept the connection also adds an error
// item and so raises the engine's status.
void EngineHealth::probe_listener(std::string label, const std::optional<boost::asio::ip::tcp::endpoint>& address,
                                  const std::optional<std::string>& shown) {
  if (!address) {
    add_metric(std::move(label), "off");
    return;
  }
  boost::asio::ip::tcp::endpoint target = *address;
  if (target.address().is_unspecified())
    target.address(target.address().is_v4() ? boost::asio::ip::address(boost::asio::ip::address_v4::loopback())
                                            : boost::asio::ip::address(boost::asio::ip::address_v6::loopback()));
  const auto start = Clock::now();
  const std::error_code failed = try_connect(target, probe_time_limit);
  const double ms = ms_since(start);
  const std::string text = address_text(target);
  if (!failed) {
    // The public address is shown only on success. A failure names the address that was actually
    // tried, which is what one needs to look into it.
    add_metric(std::move(label), fmt::format("{} · answers in {:.1f} ms", shown ? *shown : text, ms));
    return;
  }
  // The label is copied here and moved only in the next call, so the order of these two lines
  // matters.
  add_metric(label, text + " · not answering");
  add_item(std::move(label), "error", "cannot connect to " + text + ": " + failed.message());
}

JsonValue EngineHealth::to_json() const {
  JsonObject o;
  // Rounds to one decimal: 12.34 becomes 123.4, then 123, then 12.3. JSON has no form for infinity
  // or NaN, so those are written as null.
  const double rounded = std::round(check_ms * 10) / 10;
  o.set("checkMs", std::isfinite(rounded) ? JsonValue(rounded) : JsonValue(nullptr));
  o.set("id", JsonValue(id));
  JsonValue::Array rows;
  for (const EngineItem& i : items) {
    JsonObject row;
    row.set("detail", JsonValue(i.detail));
    row.set("name", JsonValue(i.name));
    row.set("status", JsonValue(i.status));
    rows.push_back(JsonValue(std::move(row)));
  }
  o.set("items", JsonValue(std::move(rows)));
  JsonValue::Array figures;
  for (const auto& [label, value] : metrics) {
    JsonObject m;
    m.set("label", JsonValue(label));
    m.set("value", JsonValue(value));
    figures.push_back(JsonValue(std::move(m)));
  }
  o.set("metrics", JsonValue(std::move(figures)));
  o.set("name", JsonValue(name));
  o.set("status", JsonValue(status));
  o.set("summary", JsonValue(summary));
  return JsonValue(std::move(o));
}

std::string count_phrase(std::uint64_t n, std::string_view singular, std::string_view plural) {
  return std::to_string(n) + " " + std::string(n == 1 ? singular : plural);
}

// Divides by 1024 up to four times, once for each unit: 1536 gives "1.5 KB". The cap keeps the
// index inside the table, so anything larger stays in TB, with 2 to the 50th bytes shown as
// "1024.0 TB".
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
  double x = static_cast<double>(bytes) / 1024;
  int divisions = 1;
  while (x >= 1024 && divisions < 4) {
    x /= 1024;
    ++divisions;
  }
  return fmt::format("{:.1f} {}", x, units[divisions - 1]);
}

// Half an hour gives 30 minutes, 47.5 stays in hours and 60 hours rounds from 2.5 to 3 days. A
// negative age, from a stamp ahead of the clock, reads as "just now".
std::string age_text(double hours) {
  if (hours < 1.0 / 60) return "just now";
  if (hours < 1) return fmt::format("{} min ago", std::round(hours * 60));
  if (hours < 48) return fmt::format("{:.1f} h ago", hours);
  return fmt::format("{} days ago", std::round(hours / 24));
}

JsonValue engines_health_report(AppState& state) {
  Context c{state};
  c.replica = read_only_replica(state);
  c.databases = state.engine->database_names();
  // Sorted so that items come in the same order in every report; the user list below is filled
  // from this one and inherits the order.
  std::sort(c.databases.begin(), c.databases.end());
  for (const std::string& n : c.databases)
    if (is_user_database(n)) c.user_databases.push_back(n);

  struct Section {
    const char* id;
    const char* name;
    void (*run)(Context&, EngineHealth&);
  };
  // The order here is the order in the report. A new engine needs one row and a function with the
  // same signature.
  static constexpr Section sections[] = {
      {"vellistor", "Vellistor", page_store_section},    {"halvenrow", "Halvenrow", sql_section},
      {"skelmet", "Skelmet", cache_section},             {"orrindel", "Orrindel", stream_section},
      {"cobbrenn", "Cobbrenn", object_section},          {"miravell", "Miravell", search_section},
      {"migrate", "Migration Engine", migration_section}, {"replication", "Replication", replication_section},
      {"backups", "Backups", backup_section},
  };
  JsonValue::Array engines;
  int worst = 0;
  std::string overall = "ok";
  for (const Section& s : sections) {
    // Each section gets a fresh record, so one engine's status or items cannot leak into the next.
    EngineHealth e(s.id, s.name);
    const auto start = Clock::now();
    s.run(c, e);
    // Covers the whole section, including the time spent waiting for a listener.
    e.check_ms = ms_since(start);
    // "idle" and "off" engines leave the server "ok".
    if (const int rank = state_rank(e.status); rank >= 2 && rank > worst) {
      worst = rank;
      overall = e.status;
    }
    engines.push_back(e.to_json());
  }

  JsonObject doc;
  doc.set("checkedAt", JsonValue(values::format_timestamp(values::now_micros())));
  doc.set("engines", JsonValue(std::move(engines)));
  doc.set("role", JsonValue(c.replica ? "replica" : "primary"));
  // Read again after the sections ran, so these figures can be slightly ahead of those in the SQL
  // section's metrics.
  doc.set("server", request_stats(state));
  doc.set("status", JsonValue(overall));
  doc.set("version", JsonValue(version_text));
  return JsonValue(std::move(doc));
}

}  // namespace tarvik::server
