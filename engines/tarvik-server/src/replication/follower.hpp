#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tarvik::server {

struct AppState;
struct ReplicaState;

// The body of the replica's follower thread: asks the primary for the records after its
// position, applies them, keeps the position in place.json, starts over from a snapshot when
// it must, and promotes the server when the primary stays unreachable longer than
// --failover-after. Returns once the server is promoted.
void follow_primary(std::shared_ptr<AppState> state);

// At the server's stop, before the process ends: waits for the apply under way, if any, and
// keeps the follower from every later store write, position write and log line. The process
// ends with the follower still running, and what the process tears down on its way out (the
// logger, the record tables) must not be used by it then.
void hold_follower_at_stop(ReplicaState& replica);

// Why a cycle of the follower failed. `own_store` marks a write that this server's own store
// could not make (a full or failing disk): the primary's data is not at fault then, and a
// snapshot would meet the same disk.
struct FollowFailure {
  std::string text;
  bool own_store = false;
};

// Replaces every local database with a snapshot of the primary; the failure otherwise.
std::optional<FollowFailure> resync_from_snapshot(AppState& state, ReplicaState& replica);

// Applies one records answer ("0" and frames); the LSN of the last record applied, none when it
// held none, or the failure. Records applied before a failure stay applied.
struct AppliedReply {
  std::optional<std::uint64_t> last_lsn;
  std::optional<FollowFailure> error;
};
AppliedReply apply_records_reply(AppState& state, std::string_view body);

}  // namespace tarvik::server
