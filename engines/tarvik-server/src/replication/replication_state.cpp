/*
 * Builds the replication state from the settings, puts a log in service for replicas and decides
 * whether a request may read it. The constructor fixes the limits and, on a replica, the data for
 * reaching its primary; install_log then ties a new log to the engine, the wake signal and the
 * serving slot. A request passes two separate checks, its secret against the stored digest and the
 * presence of a serving log, each failing with its own message.
 */
#include "replication/replication_state.hpp"

#include "runtime/app_state.hpp"
#include "access/crypto.hpp"
#include "runtime/log.hpp"
#include "runtime/longest_wait.hpp"
#include "runtime/text.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

namespace {

// Bounded, so that a huge setting cannot wrap into a synchronous commit that does not wait
// for its replicas at all.
std::chrono::steady_clock::duration seconds_of(double s) { return wait_of_seconds(s); }

std::shared_ptr<ReplicaState> replica_of(const ReplicationSettings& s) {
  if (!s.replica) return nullptr;
  auto r = std::make_shared<ReplicaState>();
  r->primary = s.replica->primary_url;
  r->id = s.replica->replica_id;
  r->secret = s.replica->secret;
  r->primary_ca = s.replica->primary_ca;
  // Both fields are set together or stay empty: one holds the bounded duration, the other the
  // number as configured.
  if (s.replica->failover_after_seconds) {
    r->failover_after = seconds_of(*s.replica->failover_after_seconds);
    r->failover_after_seconds = s.replica->failover_after_seconds;
  }
  return r;
}

bool leftover_copy_name(std::string_view name) {
  std::string_view rest;
  if (name.starts_with("copy-")) rest = name.substr(5);
  else if (name.starts_with("in-")) rest = name.substr(3);
  else return false;
  // 16 hex digits plus the 7 characters of ".tarvik": "copy-0123456789abcdef.tarvik" leaves 23
  // characters and matches, while a longer name or uppercase digits do not, so such a file is
  // kept.
  if (rest.size() != 16 + 7 || !rest.ends_with(".tarvik")) return false;
  for (char c : rest.substr(0, 16))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

void remove_leftover_copies(const std::filesystem::path& data) {
  for (const std::filesystem::path& dir : {data, data / "replication"}) {
    // Errors go into codes, not exceptions: a missing "replication" folder sets `ec` and skips the
    // loop, and a file that cannot be removed stays while the scan goes on.
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      if (!it->is_regular_file(kind) || !leftover_copy_name(it->path().filename().string())) continue;
      std::error_code removed;
      std::filesystem::remove(it->path(), removed);
    }
  }
}

ReplicationState::ReplicationState(const ReplicationSettings& s)
    : synchronous_timeout(seconds_of(s.synchronous_timeout_seconds)),
      byte_limit(s.log_bytes),
      synchronous_replicas(s.synchronous_replicas),
      secret_digest(s.secret_set ? std::optional<std::string>(s.secret_digest) : std::nullopt),
      replica(replica_of(s)) {}

// The caller gets its own reference, so a log it still reads stays alive when set_serving_log
// replaces it.
std::shared_ptr<ReplicationLog> ReplicationState::serving_log() const {
  std::lock_guard lock(mu_);
  return serving_;
}

void ReplicationState::set_serving_log(std::shared_ptr<ReplicationLog> log) {
  std::lock_guard lock(mu_);
  serving_ = std::move(log);
}

std::shared_ptr<ReplicationLog> ReplicationState::install_log(Engine& engine, std::uint64_t synchronous,
                                                                    std::chrono::steady_clock::duration timeout) {
  auto log = ReplicationLog::make(byte_limit, synchronous, timeout);
  // Added before the engine gets the log, so that no append made through the engine misses its
  // wake-up. The listener holds a bare `this`, so this state must outlive the appends.
  log->add_listener([this](std::uint64_t) { wake.wake_all(); });
  engine.set_replication_log(log);
  set_serving_log(log);
  return log;
}

void start_replication_serving(ReplicationState& replication, AppState& state) {
  if (!replication.secret_digest || !state.engine) return;
  auto log = replication.install_log(*state.engine, replication.synchronous_replicas,
                                     replication.synchronous_timeout);
  // With zero synchronous replicas the log still serves, but is not registered as the synchronous
  // one.
  if (replication.synchronous_replicas > 0) set_synchronous_log(log);
  log_info("tarvik::replication", "replication: serving replicas",
           {{"run", log->run_id()}, {"synchronous", replication.synchronous_replicas}});
}

std::expected<void, ErrorNote> check_replica_secret(const ReplicationState& replication, const http::fields& headers) {
  if (!replication.secret_digest)
    return std::unexpected(
        ErrorNote{"this server does not serve replicas (start it with --replication-secret-file)", sqlstate::feature_not_supported});
  auto it = headers.find(http::field::authorization);
  if (it != headers.end()) {
    std::string_view value(it->value().data(), it->value().size());
    if (visible_ascii(value) && value.size() >= 7 && value.starts_with("Bearer ")) {
      // The digest of the trimmed token is compared, since only the secret's digest is kept here.
      Digest d = sha256(trim_ascii_space(value.substr(7)));
      if (constant_time_eq(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()),
                           *replication.secret_digest))
        return {};
    }
  }
  return std::unexpected(ErrorNote{"the replication secret does not match", sqlstate::invalid_authorization_specification});
}

std::expected<std::shared_ptr<ReplicationLog>, ErrorNote> serving_replication_log(
    const ReplicationState& replication) {
  if (auto log = replication.serving_log()) return log;
  return std::unexpected(ErrorNote{"this server is not a primary that serves replicas", sqlstate::feature_not_supported});
}

}  // namespace tarvik::server
