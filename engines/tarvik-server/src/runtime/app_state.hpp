#pragma once

// The one shared record of serve: built before any socket is opened, then shared by reference
// count with the router, every handler and every task. Fields set from the settings do not
// change afterwards; mutable parts carry their own locks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "tarvik-values/sql_error.hpp"

namespace tarvik::inline storage {
class Engine;
}

namespace tarvik::core {
class SpreadDatabase;
}

namespace tarvik::server {

class BlockingPool;
class ReplicationState;
class ConnectionContexts;
class ObjectStores;
class StreamLogs;
class OpenCaches;
class RequestStats;
class FailedAttempts;
class PgSessionStop;
class AnswersInFlight;
class ActorCache;
class TxRegistry;
class NotifierRegistry;
class SearchRegistry;
class FlowRegistry;
class ClusterSlot;
class MigrationRegistry;
class LoadRun;

struct ReplicaSettings {
  std::string primary_url;  // without trailing "/"
  std::string secret;       // trimmed; the bearer credential sent to the primary
  std::optional<std::filesystem::path> primary_ca;
  std::string replica_id;  // first 12 hex digits of SHA-256 of the URL as given, then the pid
  std::optional<double> failover_after_seconds;  // floor 1 s
};

struct ReplicationSettings {
  bool secret_set = false;
  std::string secret_digest;  // SHA-256 of the trimmed secret, 32 bytes
  std::uint64_t synchronous_replicas = 0;
  double synchronous_timeout_seconds = 10.0;  // floor 0.1 s
  std::uint64_t log_bytes = 256ull * 1048576;
  std::optional<ReplicaSettings> replica;
};

struct AppState {
  AppState(std::filesystem::path data_dir, std::shared_ptr<Engine> engine, std::string token_secret,
           std::uint64_t slow_ms);
  AppState(std::filesystem::path data_dir, std::string token_secret, std::uint64_t slow_ms)
      : AppState(std::move(data_dir), nullptr, std::move(token_secret), slow_ms) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  const std::filesystem::path data_dir;
  // The SQL engine over the data directory; only tests of the bare HTTP front go without it.
  const std::shared_ptr<Engine> engine;
  const std::string token_secret;
  const std::filesystem::path migrations_dir;
  // The migration jobs over `migrations_dir`, their source URLs sealed under the token secret.
  const std::shared_ptr<MigrationRegistry> migrations;
  const std::filesystem::path loadtest_dir;
  // The parts below are owned here and built with the state; they are held by pointer so that
  // every handler can share this record without seeing how each part is made.
  const std::unique_ptr<RequestStats> stats;
  const std::unique_ptr<FailedAttempts> failed_attempts;
  const std::unique_ptr<TxRegistry> transactions;
  // The open caches of the databases, shared by the HTTP endpoints and the Redis listener.
  const std::shared_ptr<OpenCaches> caches;
  // The open object stores of the databases.
  const std::shared_ptr<ObjectStores> object_stores;
  // The open stream logs of the databases, shared by the HTTP endpoints, the Kafka listener
  // and the upkeep pass.
  const std::shared_ptr<StreamLogs> stream_logs;
  // Wake-ups after commits and after stream appends, per database.
  const std::unique_ptr<NotifierRegistry> change_notifiers;
  const std::unique_ptr<NotifierRegistry> stream_notifiers;
  // The open search stores of the databases, their search tasks and the tasks' last errors.
  const std::unique_ptr<SearchRegistry> search;
  // Each database's flow of change events, and the names of the API keys seen in requests.
  const std::unique_ptr<FlowRegistry> flows;
  // The spread database of a name, or none for a local one. Set at start by the layer that looks
  // spread databases up, for the parts below it (the flow's change reader) that cannot; unset,
  // every database is read as a local one.
  std::function<std::expected<std::shared_ptr<core::SpreadDatabase>, values::SqlError>(const std::string&)> find_spread;
  // For a cache ("resp") or Kafka ("kafka") login whose password this member does not know: the
  // error that names the member where the spread database it opens runs (or that the member
  // could not be asked), or none. Set at start by the spread layer; unset, such a password is
  // refused as any other. Blocks on the mesh.
  std::function<std::optional<std::string>(std::string_view front, const std::string& credential)> login_elsewhere;
  // `login_elsewhere` bound to one front, for a listener to hold: it reaches this state through
  // its self-reference. Empty when this server is no cluster member.
  std::function<std::optional<std::string>(const std::string& credential)> login_elsewhere_for(std::string_view front) const;
  const std::unique_ptr<ActorCache> actors;

  // From the settings.
  boost::asio::ip::tcp::endpoint listen;
  std::optional<std::filesystem::path> backup_dir;
  double backup_every_hours = 24.0;
  std::uint64_t backup_keep = 7;
  bool console = false;
  bool http_tls = false;
  std::optional<std::filesystem::path> http_tls_cert;  // the HTTP listener's certificate file
  bool any_tls = false;
  std::optional<std::string> public_url;
  std::optional<boost::asio::ip::tcp::endpoint> pg_listen, cache_listen, kafka_listen;
  // Where the protocol listeners did bind, or why they could not: the start's notice names what serves.
  std::optional<boost::asio::ip::tcp::endpoint> kafka_bound, pg_bound, cache_bound;
  std::optional<std::string> kafka_unbound, pg_unbound, cache_unbound;
  std::size_t max_connections = 10000;  // open connections per listener
  std::size_t max_pending_per_address = 128;  // per listener, connections not logged in yet
  std::optional<std::string> pg_public, cache_public, kafka_public;
  std::chrono::seconds tx_idle{60};
  // Set by the PostgreSQL listener; the shutdown ends its sessions' transactions through it.
  std::shared_ptr<PgSessionStop> pg_stop;
  // Set by the cache listener; the shutdown waits through it for the answers of running scripts.
  std::shared_ptr<AnswersInFlight> cache_answers;
  std::int64_t statement_timeout_ms = 0;
  std::uint64_t changes_keep = 1000000;
  std::uint64_t audit_keep = 1000000;
  std::chrono::days audit_keep_days{90};
  std::uint64_t cache_bytes = 268435456;
  std::uint64_t object_max_bytes = 5368709120;
  std::uint64_t object_versions = 5;
  ReplicationSettings replication;
  // Built from `replication` at start-up; none in tests of the bare HTTP front.
  std::shared_ptr<ReplicationState> replication_state;

  // This server's cluster member and its settings; none in tests of the bare HTTP front.
  std::shared_ptr<ClusterSlot> cluster;

  // The one load-test state, built at start-up; none in tests of the bare HTTP front.
  std::shared_ptr<LoadRun> loadtest;
  // The port the HTTP listener got, once it listens (the load test's way back to the server).
  std::atomic<std::uint16_t> http_port{0};

  BlockingPool* blocking = nullptr;  // the runtime's pool, set once the runtime exists
  // Where the listeners deal accepted connections; none: on the context that accepted them.
  const ConnectionContexts* connections = nullptr;

  // The once-only self-reference: filled once right after the state is shared.
  bool set_self(const std::shared_ptr<AppState>& self);
  std::optional<std::weak_ptr<AppState>> self() const;

 private:
  mutable std::mutex self_mu_;
  std::optional<std::weak_ptr<AppState>> self_;
};

// A cluster member that has not caught up since it started: a key it does not find may belong
// to a database it has not heard of yet, so its answer is "not ready", never "invalid". False
// outside a cluster. Kept with the cluster slot, which knows the member.
bool catching_up(const AppState& state);

// A numeric socket address: IPv4 "a.b.c.d:port" or "[v6]:port"; host names are refused.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);
// The same form back: "a.b.c.d:port" or "[v6]:port".
std::string socket_address_text(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace tarvik::server
