#include "replication/follower.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "runtime/app_state.hpp"
#include "runtime/log.hpp"
#include "replication/place.hpp"
#include "replication/primary_request.hpp"
#include "replication/promotion.hpp"
#include "replication/replica_snapshot.hpp"
#include "replication/replication_state.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-storage/replication_apply.hpp"

namespace tarvik::server {

namespace {

constexpr std::uint32_t records_limit_seconds = 40;
constexpr std::uint32_t snapshot_limit_seconds = 3600;
constexpr std::string_view target = "tarvik::replication";
// The longest wait between snapshots that this server's own disk keeps refusing.
constexpr std::chrono::seconds longest_own_store_pause{30};

std::uint32_t read_u32le(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<std::uint8_t>(s[at + i])} << (8 * i);
  return v;
}

// Where the follower goes once the server stops: it waits there for the process to end.
[[noreturn]] void stay_stopped() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Stays stopped once the server stops; `applying`, when held, is given back first, so that the
// stop's wait for the apply under way ends.
void stop_here_if_stopping(ReplicaState& replica, std::unique_lock<std::mutex>* applying = nullptr) {
  if (!replica.stopping.load()) return;
  if (applying && applying->owns_lock()) applying->unlock();
  stay_stopped();
}

// A store refusing a write gives the storage error's code; a damaged store or a record that
// does not fit has codes of its own and is cured by a snapshot.
FollowFailure failure_of(const SqlError& e) { return {e.message, e.code == sqlstate::io_error}; }

}  // namespace

void hold_follower_at_stop(ReplicaState& replica) {
  replica.stopping.store(true);
  std::lock_guard wait_for_the_apply(replica.apply_mu);
}

AppliedReply apply_records_reply(AppState& state, std::string_view body) {
  AppliedReply out;
  if (body.empty() || body[0] != '\0') {
    out.error = FollowFailure{"the primary sent an unknown reply"};
    return out;
  }
  // Every record is read first, so that the commits of one database that follow each other
  // are applied together.
  std::vector<ReplicationRecord> records;
  std::size_t at = 1;
  while (body.size() - at >= 4) {
    const std::uint32_t n = read_u32le(body, at);
    at += 4;
    if (n > body.size() - at) {
      out.error = FollowFailure{"a record is cut short"};
      break;
    }
    auto record = ReplicationRecord::decode(body.substr(at, n));
    if (!record) {
      out.error = FollowFailure{record.error().message};
      break;
    }
    records.push_back(std::move(*record));
    at += n;
  }
  auto applied = apply_replication_records(*state.engine, records);
  if (applied.applied > 0) out.last_lsn = records[applied.applied - 1].lsn;
  if (applied.error) out.error = failure_of(*applied.error);
  return out;
}

std::optional<FollowFailure> resync_from_snapshot(AppState& state, ReplicaState& replica) {
  log_info(target, "replication: resyncing from a snapshot of the primary");
  auto body = primary_request(replica, "/v1/replication/snapshot", snapshot_limit_seconds);
  stop_here_if_stopping(replica);
  if (!body) return FollowFailure{body.error()};
  auto snapshot = ReplicaSnapshot::decode(*body);
  if (!snapshot) return FollowFailure{snapshot.error().message};
  {
    // Once promoted this server takes writes of its own: a snapshot must not replace them,
    // and a promoted server keeps the empty position that its promotion wrote.
    std::unique_lock applying(replica.apply_mu);
    stop_here_if_stopping(replica, &applying);
    if (replica.promoted.load()) return std::nullopt;
    if (auto done = resync_databases(*state.engine, snapshot->entries); !done) return failure_of(done.error());
    {
      std::lock_guard lock(replica.mu);
      replica.run = snapshot->run;
      replica.applied_lsn = snapshot->lsn;
      ++replica.resyncs;
    }
    save_place(state.data_dir, snapshot->run, snapshot->lsn);
  }
  stop_here_if_stopping(replica);
  log_info(target, "replication: resynced",
           {{"files", std::uint64_t{snapshot->entries.size()}}, {"lsn", snapshot->lsn}});
  return std::nullopt;
}

void follow_primary(std::shared_ptr<AppState> state) {
  std::shared_ptr<ReplicaState> replica = state->replication_state ? state->replication_state->replica : nullptr;
  if (!replica) return;
  Place place = load_place(state->data_dir).value_or(Place{});
  {
    std::lock_guard lock(replica->mu);
    replica->run = place.run;
    replica->applied_lsn = place.lsn;
    replica->last_contact = ReplicaState::Clock::now();
  }
  log_info(target, "replication: following", {{"primary", replica->primary}});
  // Whether the last cycle failed on this server's own store, and the wait before the next
  // snapshot that the primary asks for while such failures last.
  bool own_store_failing = false;
  std::chrono::seconds own_store_pause{1};
  const auto succeeded = [&] {
    if (own_store_failing) log_info(target, "replication: storing the primary's changes again");
    own_store_failing = false;
    own_store_pause = std::chrono::seconds(1);
  };
  while (!replica->promoted.load()) {
    std::string run;
    std::uint64_t from = 0;
    {
      std::lock_guard lock(replica->mu);
      run = replica->run;
      from = replica->applied_lsn;
    }
    const std::string path = "/v1/replication/records?run=" + run + "&from=" + std::to_string(from) +
                             "&id=" + replica->id + "&wait=20";
    auto body = primary_request(*replica, path, records_limit_seconds);
    stop_here_if_stopping(*replica);
    if (!body) {
      ReplicaState::Clock::duration silent{};
      {
        std::lock_guard lock(replica->mu);
        if (replica->connected) log_warn(target, "replication: lost the primary", {{"error", body.error()}});
        replica->connected = false;
        replica->last_error = body.error();
        const auto now = ReplicaState::Clock::now();
        if (replica->last_contact && now > *replica->last_contact) silent = now - *replica->last_contact;
      }
      if (replica->failover_after && silent >= *replica->failover_after) {
        promote_to_primary(*state, "the primary was unreachable longer than --failover-after");
        return;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    {
      std::lock_guard lock(replica->mu);
      replica->connected = true;
      replica->last_contact = ReplicaState::Clock::now();
      replica->last_error.reset();
    }
    std::optional<FollowFailure> failure;
    const bool resync_asked = !body->empty() && (*body)[0] == '\1';
    if (resync_asked) {
      // Once promoted this server takes writes of its own: a snapshot must not replace them.
      if (replica->promoted.load()) break;
      failure = resync_from_snapshot(*state, *replica);
      if (!failure) {
        succeeded();
        continue;
      }
    } else {
      // A reply that arrives once the promotion made the stores writable holds the old
      // primary's later commits: applied, they would overwrite what this server acknowledged.
      std::unique_lock applying(replica->apply_mu);
      stop_here_if_stopping(*replica, &applying);
      if (replica->promoted.load()) break;
      AppliedReply applied = apply_records_reply(*state, *body);
      if (applied.last_lsn && !applied.error) {
        std::string now_run;
        {
          std::lock_guard lock(replica->mu);
          replica->applied_lsn = *applied.last_lsn;
          now_run = replica->run;
        }
        save_place(state->data_dir, now_run, *applied.last_lsn);
      }
      applying.unlock();
      stop_here_if_stopping(*replica);
      failure = applied.error;
      if (!failure) {
        succeeded();
        continue;
      }
    }
    stop_here_if_stopping(*replica);
    {
      std::lock_guard lock(replica->mu);
      replica->last_error = failure->text;
    }
    if (failure->own_store) {
      // This server's own disk refused the write. A snapshot would meet the same disk, and each
      // one costs the primary a compacted copy of every store: the records are asked for again
      // from the position kept (the commit numbers make a repeat harmless), so the replica goes
      // on within a second of space coming back, and a snapshot that the primary asks for waits
      // longer after each one that failed so.
      if (!std::exchange(own_store_failing, true))
        log_error(target, "replication: this server cannot store the primary's changes; trying again",
                  {{"error", failure->text}});
      std::this_thread::sleep_for(resync_asked ? own_store_pause : std::chrono::seconds(1));
      if (resync_asked) own_store_pause = std::min(own_store_pause * 2, longest_own_store_pause);
      continue;
    }
    log_error(target, "replication: applying the primary's changes failed; starting over from a snapshot",
              {{"error", failure->text}});
    if (!replica->promoted.load()) (void)resync_from_snapshot(*state, *replica);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace tarvik::server
