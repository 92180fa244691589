#pragma once

// One member's consensus state for the cluster's replicated log. It is a pure state machine:
// no clock, no input or output, no threads. The node's driver thread owns it and
//  - calls tick() every 100 ms (all times here are counted in those ticks),
//  - step() for every arriving envelope, in arrival order,
//  - propose() / change_config() on behalf of the cluster,
//  - ready() after each pass of its loop, until it returns an empty Ready. The proposals of
//    a pass go to each peer in one append, made by that ready().
//
// Elections run a pre-vote first: a member asks whether it could win before it raises its term,
// so a member cut off from the others cannot push the cluster's term up and depose a healthy
// leader when it comes back. A membership takes effect as soon as its entry is in the log,
// committed or not, and changes by at most one voter at a time, so that any two majorities of
// consecutive memberships overlap.
//
// Invariants after every operation: snapshot index <= applied <= commit; the log holds
// consecutive indexes from snapshot index + 1; config() equals the last Config entry of the log,
// else the snapshot's.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <vector>

#include "tarvik-mesh/raft/types.hpp"

namespace tarvik::mesh {

class Raft {
 public:
  static constexpr std::uint32_t kHeartbeatTicks = 2;
  static constexpr std::uint32_t kQuorumCheckTicks = 10;
  // Leader contact this recent makes a member refuse pre-votes and ignore higher-term votes.
  static constexpr std::uint32_t kLeaderLeaseTicks = 10;
  static constexpr std::size_t kMaxAppendEntries = 256;
  // Command bytes one Append carries at most (written as integer lists, up to four times as
  // many on the wire); an entry larger than this goes alone.
  static constexpr std::size_t kMaxAppendBytes = 2 * 1024 * 1024;

  Raft(MemberId id, HardState hard, Snapshot snapshot, std::vector<Entry> log, std::uint64_t seed);
  // A member whose store is empty: its own single-voter config when it creates a cluster, an
  // empty one when it waits to hear from a leader. The first ready() hands the snapshot to the
  // store.
  static Raft bootstrap(MemberId id, Config config, std::uint64_t seed);
  // A member restarting from its store; a snapshot above index 0 is handed to the state
  // machine by the first ready(), before any committed entry.
  static Raft restore(MemberId id, StoredRaft stored, std::uint64_t seed);

  void tick();
  void step(const Envelope& env);
  std::expected<std::uint64_t, RaftError> propose(Data data);
  std::expected<std::uint64_t, RaftError> change_config(const Config& next);
  Ready ready();
  // Replaces the log prefix up to `index` (already applied) by a snapshot carrying `data`.
  void compact(std::uint64_t index, std::string data);

  // Queries.
  std::uint64_t last_index() const { return snapshot_.index + log_.size(); }
  std::uint64_t last_term() const { return log_.empty() ? snapshot_.term : log_.back().term; }
  std::optional<std::uint64_t> term_at(std::uint64_t index) const;
  bool config_change_pending() const;
  std::vector<MemberId> peers() const;

  MemberId id() const { return id_; }
  std::uint64_t term() const { return term_; }
  std::optional<MemberId> voted_for() const { return voted_for_; }
  RaftRole role() const { return role_; }
  std::optional<MemberId> leader() const { return leader_; }
  const Snapshot& snapshot() const { return snapshot_; }
  const std::vector<Entry>& log() const { return log_; }
  const Config& config() const { return config_; }
  std::uint64_t commit() const { return commit_; }
  std::uint64_t applied() const { return applied_; }
  const std::map<MemberId, std::uint64_t>& match_index() const { return match_index_; }
  const std::map<MemberId, std::uint64_t>& next_index() const { return next_index_; }
  std::uint32_t elapsed() const { return elapsed_; }
  std::uint32_t election_timeout() const { return election_timeout_; }

 private:
  // Log edits.
  const Entry* entry_at(std::uint64_t index) const;
  Config latest_config() const;
  void append_entries(std::vector<Entry> entries);
  void truncate_from(std::uint64_t index);
  void remove_prefix(std::uint64_t index);
  void mark_dirty(std::uint64_t index);

  // Role transitions.
  void reset_election_timer();
  void become_follower(std::optional<MemberId> leader);
  void adopt_term(std::uint64_t term, std::optional<MemberId> leader);
  void follow(MemberId sender, std::uint64_t term);
  void stand_down();
  void start_pre_vote();
  void campaign();
  void become_leader();

  // Replication.
  void send(MemberId to, Message msg);
  void send_append(MemberId peer);
  void broadcast_append();
  void advance_commit();
  std::size_t granted_voters() const;
  bool election_lost() const;
  bool up_to_date(std::uint64_t last_index, std::uint64_t last_term) const;

  // Message handling, one per kind.
  void on_pre_vote(MemberId from, const PreVote& m);
  void on_pre_vote_reply(MemberId from, const PreVoteReply& m);
  void on_vote(MemberId from, const Vote& m);
  void on_vote_reply(MemberId from, const VoteReply& m);
  void on_append(MemberId from, const Append& m);
  void on_append_reply(MemberId from, const AppendReply& m);
  void on_install_snapshot(MemberId from, const InstallSnapshot& m);
  void on_snapshot_reply(MemberId from, const SnapshotReply& m);

  MemberId id_;
  std::uint64_t term_ = 0;
  std::optional<MemberId> voted_for_;
  RaftRole role_ = RaftRole::Follower;
  std::optional<MemberId> leader_;
  Snapshot snapshot_;
  std::vector<Entry> log_;
  Config config_;
  std::uint64_t commit_ = 0;
  std::uint64_t applied_ = 0;
  std::map<MemberId, bool> votes_;
  std::map<MemberId, std::uint64_t> next_index_;
  std::map<MemberId, std::uint64_t> match_index_;
  MemberSet heard_;
  std::uint64_t rng_ = 1;
  std::uint32_t elapsed_ = 0;
  std::uint32_t election_timeout_ = 10;
  std::uint32_t heartbeat_ticks_ = 0;
  std::optional<std::uint64_t> dirty_from_;
  bool hard_state_changed_ = false;
  bool snapshot_changed_ = false;
  bool append_due_ = false;  // proposals wait to be sent with the next ready()
  bool commit_due_ = false;  // the commit index moved on replies; ready() tells the peers
  std::optional<Snapshot> pending_snapshot_;
  std::vector<Envelope> outbox_;
};

}  // namespace tarvik::mesh
