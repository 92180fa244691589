// How a member reacts to each message another member sent it. Replies go to the outbox, which
// the driver sends only after it stored what ready() reported.

#include <algorithm>

#include "tarvik-mesh/raft/raft.hpp"

namespace tarvik::mesh {

namespace {
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Spelled out: clang 16 does not deduce the arguments of an aggregate with bases.
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

void Raft::step(const Envelope& env) {
  const MemberId from = env.from;
  const std::uint64_t t = message_term(env.msg);

  // The message's term first. A pre-vote never changes it: asking costs the cluster nothing.
  // A refused pre-vote of a higher term shows this member is behind. A vote request of a higher
  // term is dropped while a leader was heard recently, so that a member that was cut off and
  // comes back cannot depose a working leader.
  if (auto* r = std::get_if<PreVoteReply>(&env.msg)) {
    if (!r->granted && t > term_) adopt_term(t, std::nullopt);
  } else if (std::holds_alternative<Vote>(env.msg)) {
    if (t > term_) {
      if (leader_ && elapsed_ < kLeaderLeaseTicks) return;
      adopt_term(t, std::nullopt);
    }
  } else if (!std::holds_alternative<PreVote>(env.msg) && t > term_) {
    bool from_leader = std::holds_alternative<Append>(env.msg) || std::holds_alternative<InstallSnapshot>(env.msg);
    adopt_term(t, from_leader ? std::optional<MemberId>(from) : std::nullopt);
  }

  std::visit(Overload{
                 [&](const PreVote& m) { on_pre_vote(from, m); },
                 [&](const PreVoteReply& m) { on_pre_vote_reply(from, m); },
                 [&](const Vote& m) { on_vote(from, m); },
                 [&](const VoteReply& m) { on_vote_reply(from, m); },
                 [&](const Append& m) { on_append(from, m); },
                 [&](const AppendReply& m) { on_append_reply(from, m); },
                 [&](const InstallSnapshot& m) { on_install_snapshot(from, m); },
                 [&](const SnapshotReply& m) { on_snapshot_reply(from, m); },
             },
             env.msg);
}

void Raft::on_pre_vote(MemberId from, const PreVote& m) {
  bool granted = m.term > term_ && (!leader_ || elapsed_ >= kLeaderLeaseTicks) && up_to_date(m.last_index, m.last_term);
  send(from, PreVoteReply{granted ? m.term : term_, granted});
}

void Raft::on_vote(MemberId from, const Vote& m) {
  bool granted = m.term == term_ && (!voted_for_ || *voted_for_ == from) && up_to_date(m.last_index, m.last_term) &&
                 role_ != RaftRole::Leader;
  if (granted) {
    voted_for_ = from;
    hard_state_changed_ = true;
    reset_election_timer();
  }
  send(from, VoteReply{term_, granted});
}

void Raft::on_pre_vote_reply(MemberId from, const PreVoteReply& m) {
  if (role_ != RaftRole::PreCandidate) return;
  votes_[from] = m.granted;
  if (granted_voters() > config_.voters.size() / 2) {
    campaign();
  } else if (election_lost()) {
    stand_down();
  }
}

void Raft::on_vote_reply(MemberId from, const VoteReply& m) {
  if (role_ != RaftRole::Candidate || m.term != term_) return;
  votes_[from] = m.granted;
  if (granted_voters() > config_.voters.size() / 2) {
    become_leader();
  } else if (election_lost()) {
    stand_down();
  }
}

void Raft::on_append(MemberId from, const Append& m) {
  if (m.term < term_) {
    send(from, AppendReply{term_, false, last_index()});
    return;
  }
  if (role_ != RaftRole::Follower || leader_ != from) follow(from, m.term);
  elapsed_ = 0;

  const std::uint64_t p = m.prev_index;
  if (p > last_index()) {
    send(from, AppendReply{term_, false, last_index()});
    return;
  }
  if (p >= snapshot_.index) {
    const std::uint64_t own = *term_at(p);
    if (own != m.prev_term) {
      // Point the leader before the whole run of the conflicting term, so it repairs a long
      // divergence in a few round trips, but never below what is known committed.
      std::uint64_t k = p;
      while (k > snapshot_.index + 1) {
        const Entry* before = entry_at(k - 1);
        if (!before || before->term != own || k - 1 <= commit_) break;
        --k;
      }
      send(from, AppendReply{term_, false, std::max(commit_, k == 0 ? 0 : k - 1)});
      return;
    }
  }

  std::vector<Entry> fresh;
  for (const Entry& e : m.entries) {
    if (e.index <= snapshot_.index) continue;
    if (fresh.empty() && e.index <= last_index()) {
      if (*term_at(e.index) == e.term) continue;  // already held: a repeated or reordered append
      truncate_from(e.index);
    }
    fresh.push_back(e);
  }
  append_entries(std::move(fresh));

  // Only what this append covers is known to match the leader; entries beyond it may be stale.
  const std::uint64_t covered = p + m.entries.size();
  if (m.commit > commit_) commit_ = std::max(commit_, std::min(m.commit, covered));
  send(from, AppendReply{term_, true, covered});
}

void Raft::on_install_snapshot(MemberId from, const InstallSnapshot& m) {
  if (m.term < term_) {
    send(from, SnapshotReply{term_, commit_});
    return;
  }
  if (role_ != RaftRole::Follower || leader_ != from) follow(from, m.term);
  elapsed_ = 0;

  const Snapshot& s = m.snapshot;
  if (s.index <= commit_) {
    send(from, SnapshotReply{term_, commit_});
    return;
  }
  if (term_at(s.index) == s.term) {
    // The snapshot covers a prefix of what this member holds: keep the rest.
    remove_prefix(s.index);
    if (!log_.empty()) dirty_from_ = log_.front().index;
  } else {
    log_.clear();
  }
  commit_ = applied_ = s.index;
  snapshot_ = s;
  config_ = latest_config();
  snapshot_changed_ = true;
  pending_snapshot_ = s;
  mark_dirty(s.index + 1);
  send(from, SnapshotReply{term_, commit_});
}

void Raft::on_append_reply(MemberId from, const AppendReply& m) {
  if (role_ != RaftRole::Leader || m.term != term_) return;
  heard_.insert(from);
  if (m.success) {
    auto& match = match_index_[from];
    match = std::max(match, m.index);
    auto& next = next_index_[from];
    next = std::max(next, match + 1);
    const std::uint64_t before = commit_;
    advance_commit();
    if (commit_ > before) commit_due_ = true;
    // Only what was never sent goes now; what is on its way is answered by its own reply.
    if (next <= last_index()) send_append(from);
    return;
  }
  auto it = next_index_.find(from);
  std::uint64_t back = (it == next_index_.end() || it->second == 0) ? 0 : it->second - 1;
  std::uint64_t hint = m.index == UINT64_MAX ? m.index : m.index + 1;
  next_index_[from] = std::max<std::uint64_t>(1, std::min(hint, back));
  send_append(from);
}

void Raft::on_snapshot_reply(MemberId from, const SnapshotReply& m) {
  if (role_ != RaftRole::Leader || m.term != term_) return;
  heard_.insert(from);
  auto& match = match_index_[from];
  match = std::max(match, m.index);
  auto& next = next_index_[from];
  next = std::max(next, match + 1);
  const std::uint64_t before = commit_;
  advance_commit();
  if (commit_ > before) commit_due_ = true;
  send_append(from);
}

}  // namespace tarvik::mesh
