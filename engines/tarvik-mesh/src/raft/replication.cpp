// The timers, elections, the leader's replication and commit rule, proposals, membership
// changes, the Ready hand-over and log compaction.

#include <algorithm>
#include <cassert>
#include <limits>
#include <utility>

#include "tarvik-mesh/raft/raft.hpp"

namespace tarvik::mesh {

void Raft::tick() {
  if (role_ == RaftRole::Leader) {
    ++heartbeat_ticks_;
    const bool check = elapsed_ + 1 >= kQuorumCheckTicks;
    ++elapsed_;
    if (check) {
      // A leader cut off from a majority stops accepting proposals it could never commit.
      elapsed_ = 0;
      std::size_t reached = 0;
      for (MemberId v : config_.voters)
        if (v == id_ || heard_.contains(v)) ++reached;
      heard_.clear();
      if (reached <= config_.voters.size() / 2) {
        stand_down();
        return;
      }
    }
    if (heartbeat_ticks_ >= kHeartbeatTicks) {
      heartbeat_ticks_ = 0;
      broadcast_append();
    }
    return;
  }
  // A member that is not a voter may go years without a leader: do not let the count wrap.
  if (elapsed_ < std::numeric_limits<std::uint32_t>::max()) ++elapsed_;
  if (elapsed_ < election_timeout_) return;
  if (config_.has_voter(id_)) start_pre_vote();
}

void Raft::start_pre_vote() {
  reset_election_timer();
  // A term at the top of its range cannot be followed by another one.
  if (term_ == std::numeric_limits<std::uint64_t>::max()) return;
  role_ = RaftRole::PreCandidate;
  leader_.reset();
  votes_ = {{id_, true}};
  if (granted_voters() > config_.voters.size() / 2) {
    campaign();
    return;
  }
  for (MemberId p : peers()) send(p, PreVote{term_ + 1, last_index(), last_term()});
}

void Raft::campaign() {
  ++term_;
  voted_for_ = id_;
  hard_state_changed_ = true;
  role_ = RaftRole::Candidate;
  leader_.reset();
  reset_election_timer();
  votes_ = {{id_, true}};
  if (granted_voters() > config_.voters.size() / 2) {
    become_leader();
    return;
  }
  for (MemberId p : peers()) send(p, Vote{term_, last_index(), last_term()});
}

void Raft::become_leader() {
  role_ = RaftRole::Leader;
  leader_ = id_;
  heartbeat_ticks_ = 0;
  elapsed_ = 0;
  heard_.clear();
  next_index_.clear();
  match_index_.clear();
  for (const MemberSet* set : {&config_.voters, &config_.learners})
    for (MemberId m : *set) {
      next_index_[m] = last_index() + 1;
      match_index_[m] = 0;
    }
  // An entry of the new term lets the earlier terms' entries commit with it.
  append_entries({Entry{term_, last_index() + 1, Data::noop()}});
  match_index_[id_] = last_index();
  advance_commit();
  broadcast_append();
}

void Raft::send_append(MemberId peer) {
  auto [it, inserted] = next_index_.try_emplace(peer, last_index() + 1);
  const std::uint64_t next = it->second;
  // What is sent is taken as on its way: the next append starts after it, so that entries
  // proposed one after another go out once each rather than with every earlier one again. A
  // lost message shows as a refusal of the next append, which points the peer back.
  if (next <= snapshot_.index) {
    send(peer, InstallSnapshot{term_, snapshot_});
    it->second = snapshot_.index + 1;
    return;
  }
  Append a{term_, next - 1, term_at(next - 1).value_or(0), {}, commit_};
  std::size_t bytes = 0;
  for (std::uint64_t i = next; i <= last_index() && a.entries.size() < kMaxAppendEntries; ++i) {
    const Entry& e = *entry_at(i);
    bytes += e.data.command.size();
    if (!a.entries.empty() && bytes > kMaxAppendBytes) break;
    a.entries.push_back(e);
  }
  if (!a.entries.empty()) it->second = a.entries.back().index + 1;
  send(peer, std::move(a));
}

void Raft::broadcast_append() {
  for (MemberId v : config_.voters)
    if (v != id_) send_append(v);
  for (MemberId l : config_.learners)
    if (l != id_) send_append(l);
}

void Raft::advance_commit() {
  if (config_.voters.empty()) return;
  std::vector<std::uint64_t> stored;
  for (MemberId v : config_.voters) {
    if (v == id_) {
      stored.push_back(last_index());
      continue;
    }
    auto it = match_index_.find(v);
    stored.push_back(it == match_index_.end() ? 0 : it->second);
  }
  std::sort(stored.begin(), stored.end(), std::greater<>());
  const std::uint64_t n = stored[stored.size() / 2];
  // Only an entry of this leader's own term is committed by counting: an earlier term's entry
  // on a majority can still be overwritten by another leader until one of ours covers it.
  if (n <= commit_ || term_at(n) != term_) return;
  commit_ = n;
  // A leader that a membership change removed keeps leading until that change is committed.
  if (!config_.has_voter(id_) && !config_change_pending()) stand_down();
}

std::expected<std::uint64_t, RaftError> Raft::propose(Data data) {
  if (role_ != RaftRole::Leader) return std::unexpected(RaftError::not_leader(leader_));
  const std::uint64_t i = last_index() + 1;
  append_entries({Entry{term_, i, std::move(data)}});
  // Members that a Config entry just added start here.
  for (const MemberSet* set : {&config_.voters, &config_.learners})
    for (MemberId m : *set) {
      next_index_.try_emplace(m, i);
      match_index_.try_emplace(m, 0);
    }
  match_index_[id_] = i;
  advance_commit();
  // The entries proposed before the next ready() go out together, one append to each peer.
  append_due_ = true;
  return i;
}

std::expected<std::uint64_t, RaftError> Raft::change_config(const Config& next) {
  if (config_change_pending()) return std::unexpected(RaftError::change_in_progress());
  if (next.voters.empty()) return std::unexpected(RaftError::bad_change("a cluster needs at least one voter"));
  for (MemberId v : next.voters)
    if (next.learners.contains(v))
      return std::unexpected(RaftError::bad_change("a server is either a voter or a learner"));
  std::size_t differ = 0;
  for (MemberId v : next.voters) differ += !config_.voters.contains(v);
  for (MemberId v : config_.voters) differ += !next.voters.contains(v);
  if (differ >= 2) return std::unexpected(RaftError::bad_change("change one voter at a time"));
  if (next == config_) return std::unexpected(RaftError::bad_change("nothing changes"));
  return propose(Data::make_config(next));
}

Ready Raft::ready() {
  // Only a leader still in office sends what was proposed: one that stood down meanwhile
  // would otherwise send appends of a term it no longer leads.
  // A peer that a reply of the same pass sent them to already is left out.
  if (std::exchange(append_due_, false) && role_ == RaftRole::Leader)
    for (const MemberSet* set : {&config_.voters, &config_.learners})
      for (MemberId m : *set)
        if (m != id_)
          if (auto it = next_index_.find(m); it == next_index_.end() || it->second <= last_index()) send_append(m);
  // Followers learn of a commit with the next append, else only with the next heartbeat up to
  // two ticks later: a member that forwarded a proposal, or reads the cluster state a commit
  // changed, would wait that long for what the cluster has decided. So a pass that moved the
  // commit index tells each peer at once, unless an append of this pass already carries it.
  if (std::exchange(commit_due_, false) && role_ == RaftRole::Leader)
    for (const MemberSet* set : {&config_.voters, &config_.learners})
      for (MemberId m : *set) {
        if (m == id_) continue;
        bool told = false;
        for (const Envelope& e : outbox_)
          if (const auto* a = std::get_if<Append>(&e.msg); a && e.to == m && a->commit >= commit_) told = true;
        if (!told) send_append(m);
      }
  Ready r;
  if (hard_state_changed_) {
    r.hard_state = HardState{term_, voted_for_};
    hard_state_changed_ = false;
  }
  if (snapshot_changed_) {
    r.snapshot = snapshot_;
    snapshot_changed_ = false;
  }
  if (dirty_from_) {
    const std::uint64_t from = std::max(*dirty_from_, snapshot_.index + 1);
    dirty_from_.reset();
    r.entries_from = from;
    for (std::uint64_t i = from; i <= last_index(); ++i) r.entries.push_back(*entry_at(i));
  }
  r.messages = std::move(outbox_);
  outbox_.clear();
  r.apply_snapshot = std::move(pending_snapshot_);
  pending_snapshot_.reset();
  for (std::uint64_t i = std::max(applied_, snapshot_.index) + 1; i <= commit_; ++i)
    if (const Entry* e = entry_at(i)) r.committed.push_back(*e);
  applied_ = commit_;
  return r;
}

void Raft::compact(std::uint64_t index, std::string data) {
  if (index <= snapshot_.index || index > applied_) return;
  const Entry* at = entry_at(index);
  assert(at && "an applied index is in the log");
  Config config = snapshot_.config;
  for (std::uint64_t i = index; i > snapshot_.index; --i)
    if (const Entry* e = entry_at(i); e->data.kind == Data::Kind::Config) {
      config = e->data.config;
      break;
    }
  const std::uint64_t term = at->term;
  remove_prefix(index);
  snapshot_ = Snapshot{index, term, std::move(config), std::move(data)};
  snapshot_changed_ = true;
  mark_dirty(index + 1);
}

}  // namespace tarvik::mesh
