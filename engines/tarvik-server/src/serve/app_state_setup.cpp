/*
 * Turns the parsed settings into the state that the server's parts share. The constructor creates
 * the services from the data directory, the engine and the token secret; `apply_settings` then
 * checks the options in order and writes them into the fields. It stops at the first bad option,
 * so after an error the state is partly filled and the caller should give up on it, as `run_serve`
 * does. The trusted proxies and the statement memory limits are set through calls that take no
 * state. `replication_settings` needs no state either and returns its record, so it can run before
 * the engine is opened.
 */
#include "serve/app_state_setup.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "access/crypto.hpp"
#include "access/lockout.hpp"
#include "api/tx_registry.hpp"
#include "flow/flow_hub.hpp"
#include "flow/flow_producers.hpp"
#include "http/request_stats.hpp"
#include "kafka/stream_logs.hpp"
#include "redis/open_caches.hpp"
#include "search/search_registry.hpp"
#include "flow/notifiers.hpp"
#include "access/trusted_proxies.hpp"
#include "kafka/stream_service.hpp"
#include "migrate/migration_registry.hpp"
#include "objects/object_access.hpp"
#include "runtime/longest_wait.hpp"
#include "runtime/text.hpp"
#include "tarvik-core/session/statement_memory.hpp"
#include "tarvik-storage/engine.hpp"

namespace tarvik::server {

// Members are initialised in the order the class declares them, so `data_dir`, `token_secret`,
// `migrations_dir` and `engine` must be declared before the members built from them. The parameter
// `engine` hides the member and has been moved from by then, which is why the stream logs read
// `this->engine`.
AppState::AppState(std::filesystem::path data, std::shared_ptr<Engine> engine, std::string secret,
                   std::uint64_t slow_ms)
    : data_dir(std::move(data)),
      engine(std::move(engine)),
      token_secret(std::move(secret)),
      migrations_dir(data_dir / "migrations"),
      migrations(std::make_shared<MigrationRegistry>(migrations_dir, token_secret)),
      loadtest_dir(data_dir / "loadtest"),
      stats(std::make_unique<RequestStats>(slow_ms)),
      failed_attempts(std::make_unique<FailedAttempts>()),
      transactions(std::make_unique<TxRegistry>()),
      caches(std::make_shared<OpenCaches>(data_dir)),
      object_stores(std::make_shared<ObjectStores>()),
      stream_logs(std::make_shared<StreamLogs>(data_dir, engine_cipher_lookup(this->engine.get()))),
      change_notifiers(std::make_unique<NotifierRegistry>()),
      stream_notifiers(std::make_unique<NotifierRegistry>()),
      search(std::make_unique<SearchRegistry>()),
      flows(std::make_unique<FlowRegistry>()),
      actors(std::make_unique<ActorCache>()) {}

// Defined here, where the services' headers are included, because a `unique_ptr` needs the
// complete type to delete what it owns.
AppState::~AppState() = default;

std::expected<void, std::string> apply_settings(AppState& state, const ServeConfig& config, bool console_files) {
  auto listen = parse_socket_address(config.listen);
  if (!listen) return std::unexpected("--listen must be address:port");
  state.listen = *listen;
  state.backup_dir = config.backup_dir;
  // The interval is checked only when there is a backup directory. `isfinite` is needed beside the
  // range: a NaN is neither below 0 nor above 1e12 and would pass both comparisons.
  if (config.backup_dir && (!std::isfinite(config.backup_every) || config.backup_every < 0 || config.backup_every > 1e12))
    return std::unexpected("--backup-every needs a number of hours");
  state.backup_every_hours = config.backup_every;
  state.backup_keep = config.backup_keep;
  state.console = !config.no_console && console_files;
  state.http_tls = config.tls_cert.has_value();
  state.http_tls_cert = config.tls_cert;
  state.any_tls = config.tls_cert.has_value() || config.protocol_tls_cert.has_value();
  state.public_url = config.public_url;
  // Holds references into `config` and `state`, so the loop below fills the state's own fields
  // through `field`. A listener without an address is skipped and its field stays as it was.
  struct Listener {
    const std::optional<std::string>& text;
    std::optional<boost::asio::ip::tcp::endpoint>& field;
    const char* error;
  };
  const Listener listeners[] = {
      {config.pg_listen, state.pg_listen, "--pg-listen must be address:port"},
      {config.cache_listen, state.cache_listen, "--cache-listen must be address:port"},
      {config.kafka_listen, state.kafka_listen, "--kafka-listen must be address:port"},
  };
  for (const Listener& l : listeners) {
    if (!l.text) continue;
    auto ep = parse_socket_address(*l.text);
    if (!ep) return std::unexpected(l.error);
    l.field = *ep;
  }
  if (config.max_connections == 0) return std::unexpected("--max-connections must be at least 1");
  state.max_connections = config.max_connections;
  if (config.max_pending_per_address == 0) return std::unexpected("--max-pending-per-address must be at least 1");
  state.max_pending_per_address = config.max_pending_per_address;
  auto proxies = TrustedProxies::parse(trusted_proxy_setting().value_or(""));
  if (!proxies) return std::unexpected("--trusted-proxy must be addresses or address/bits ranges, comma-separated");
  set_trusted_proxies(std::move(*proxies));
  state.pg_public = config.pg_public;
  state.cache_public = config.cache_public;
  state.kafka_public = config.kafka_public;
  // Bounded, so that a wrapped limit cannot roll back every transaction at once.
  state.tx_idle = std::chrono::seconds(
      std::clamp<std::uint64_t>(config.tx_idle_seconds, 1, static_cast<std::uint64_t>(longest_wait.count())));
  // Larger values are cut to 2147483647 before the cast, so the signed field never turns negative;
  // 0 goes through unchanged.
  state.statement_timeout_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(config.statement_timeout_ms, 2147483647));
  // A floor, not a check: 10 becomes 1000 without an error, and 5000 stays.
  state.changes_keep = std::max<std::uint64_t>(config.changes_keep, 1000);
  state.audit_keep = std::max<std::uint64_t>(config.audit_keep, 1000);
  state.audit_keep_days = std::chrono::days(std::clamp<std::uint64_t>(config.audit_keep_days, 1, 36500));
  // Megabyte settings are capped where the byte count would no longer fit.
  auto mib = [](std::uint64_t mb) {
    // 0 counts as 1, so the result is never 0: 0 gives 1048576 bytes and 64 gives 67108864. Above
    // 17592186044415 the product would wrap round to a small number, so the largest value stands
    // in for it.
    mb = std::max<std::uint64_t>(mb, 1);
    return mb > UINT64_MAX / 1048576 ? UINT64_MAX : mb * 1048576;
  };
  // 0 selects the default here and must be tested before `mib`, which would make it one megabyte.
  const std::size_t statement_bytes =
      config.statement_memory_mb == 0 ? core::default_statement_memory_limit() : mib(config.statement_memory_mb);
  // The limit for all statements together is never below that of one: with a default total of 1
  // GiB, a statement limit of 4 GiB raises the total to 4 GiB.
  core::set_statement_memory_limits(statement_bytes,
                                    std::max(statement_bytes, core::default_all_statements_memory_limit()));
  state.cache_bytes = mib(config.cache_mb);
  state.caches->set_memory_limit(state.cache_bytes);
  state.object_max_bytes = mib(config.object_max_mb);
  state.object_versions = std::max<std::uint64_t>(config.object_versions, 1);
  return {};
}

std::expected<ReplicationSettings, std::string> replication_settings(const ServeConfig& config) {
  ReplicationSettings r;
  // Without a secret file the default record goes back, and options that depend on the secret are
  // refused instead of being ignored.
  if (!config.replication_secret_file) {
    if (config.replica_of) return std::unexpected("--replica-of needs --replication-secret-file (the primary's)");
    if (config.synchronous_replicas > 0)
      return std::unexpected("--synchronous-replicas needs --replication-secret-file");
    return r;
  }
  std::ifstream in(*config.replication_secret_file, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // An empty file gets past this test, since inserting nothing marks `text` as failed and not
  // `in`; the length check below refuses it.
  if (!in || in.bad()) {
    return std::unexpected("cannot read the replication secret " + config.replication_secret_file->string() + ": " +
                           std::strerror(errno));
  }
  std::string whole = std::move(text).str();
  // The length counts after trimming, so 15 characters and a newline are refused although the file
  // has 16 bytes.
  std::string secret(trim_ascii_space(whole));
  if (secret.size() < 16) return std::unexpected("the replication secret must be at least 16 characters");
  auto digest = sha256(secret);
  r.secret_set = true;
  // The digest is raw bytes and may contain zeros, so it is copied with its length and not as a C
  // string.
  r.secret_digest.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
  r.log_bytes = std::max<std::uint64_t>(config.replication_log_mb, 1);
  r.log_bytes = r.log_bytes > UINT64_MAX / 1048576 ? UINT64_MAX : r.log_bytes * 1048576;
  // Durations beyond what a timer can hold are refused with the option's own text.
  if (!std::isfinite(config.synchronous_timeout) || config.synchronous_timeout > 1e12)
    return std::unexpected("--synchronous-timeout needs seconds");
  if (config.failover_after && (!std::isfinite(*config.failover_after) || *config.failover_after > 1e12))
    return std::unexpected("--failover-after needs seconds");
  if (!config.replica_of) {
    r.synchronous_replicas = config.synchronous_replicas;
    // Negative timeouts pass the check above and end up here as 0.1, like 0 does.
    r.synchronous_timeout_seconds = std::max(config.synchronous_timeout, 0.1);
    return r;
  }
  if (config.synchronous_replicas > 0)
    return std::unexpected("--synchronous-replicas is set on the primary, not on a replica");
  ReplicaSettings replica;
  replica.primary_url = *config.replica_of;
  while (replica.primary_url.ends_with('/')) replica.primary_url.pop_back();
  replica.secret = secret;
  replica.primary_ca = config.primary_ca;
  // Twelve hex digits of the hash of the URL as it was given, then the process id: two replica
  // processes on one machine differ, and a restarted one normally gets a new id.
  replica.replica_id = sha256_hex(*config.replica_of).substr(0, 12) + std::to_string(::getpid());
  // Values below one second are raised to 1; without the option the field keeps its default.
  if (config.failover_after) replica.failover_after_seconds = std::max(*config.failover_after, 1.0);
  r.replica = std::move(replica);
  return r;
}

}  // namespace tarvik::server
