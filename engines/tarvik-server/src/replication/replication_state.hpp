#pragma once

// The server's replication state: the serving log that replicas read (a primary, or a replica
// once promoted), the long-poll wake-up that every append fires, and on a replica the
// follower's progress.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/error_note.hpp"
#include "replication/wake_signal.hpp"
#include "tarvik-storage/replication_log.hpp"

namespace tarvik::inline storage {
class Engine;
}

namespace tarvik::server {

struct AppState;
struct ReplicaSettings;
struct ReplicationSettings;

// A server started with --replica-of. The progress fields are read and written under `mu`,
// only for the moment of a field update.
struct ReplicaState {
  using Clock = std::chrono::steady_clock;

  std::string primary;  // without trailing "/"
  std::string id;
  std::string secret;
  std::optional<std::filesystem::path> primary_ca;
  std::optional<Clock::duration> failover_after;
  std::optional<double> failover_after_seconds;

  std::mutex mu;
  std::string run;
  std::uint64_t applied_lsn = 0;
  std::optional<std::string> last_error;
  std::optional<Clock::time_point> last_contact;
  std::uint64_t resyncs = 0;
  bool connected = false;

  std::atomic<bool> promoted{false};
  // Held while the follower changes the stores and while a promotion makes them writable:
  // what the old primary sends after that must not land on the new primary's own writes.
  std::mutex apply_mu;
  // Set once the server stops (`hold_follower_at_stop`): the follower then writes, logs and
  // asks nothing more.
  std::atomic<bool> stopping{false};
};

class ReplicationState {
 public:
  explicit ReplicationState(const ReplicationSettings& settings);

  const std::chrono::steady_clock::duration synchronous_timeout;
  const std::uint64_t byte_limit;
  const std::uint64_t synchronous_replicas;
  const std::optional<std::string> secret_digest;  // SHA-256 of the secret, 32 bytes
  const std::shared_ptr<ReplicaState> replica;     // only with --replica-of
  WakeSignal wake;
  // Run once when a replica is promoted (set before following starts): it starts what only a
  // primary serves, the Redis and Kafka listeners among them.
  std::function<void()> after_promotion;

  std::shared_ptr<ReplicationLog> serving_log() const;
  void set_serving_log(std::shared_ptr<ReplicationLog> log);

  // Makes a log with the budget and waits given, hooks it to the engine's stores and serves
  // it. The caller clears the read-only marks only afterwards, so that no commit escapes it.
  std::shared_ptr<ReplicationLog> install_log(Engine& engine, std::uint64_t synchronous,
                                                    std::chrono::steady_clock::duration timeout);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ReplicationLog> serving_;
};

// Removes the temporary store copies of replication ("copy-" or "in-", 16 hex digits,
// ".tarvik") from the data directory and its "replication" folder. They live only while a
// copy is made and sent, so a process that ended meanwhile left them; run before serving.
void remove_leftover_copies(const std::filesystem::path& data);

// Serves replicas when the server has a replication secret; nothing otherwise.
void start_replication_serving(ReplicationState& replication, AppState& state);

// The bearer secret of a replica's request: 0A000 without a secret, 28000 when it differs.
std::expected<void, ErrorNote> check_replica_secret(const ReplicationState& replication,
                                                    const http::fields& headers);
std::expected<std::shared_ptr<ReplicationLog>, ErrorNote> serving_replication_log(
    const ReplicationState& replication);

}  // namespace tarvik::server
