// Construction, log queries and edits, the random source and the role transitions that message
// handling and the timers share.

#include "tarvik-mesh/raft/raft.hpp"

#include <algorithm>
#include <cassert>
#include <limits>

namespace tarvik::mesh {

// Voters are checked before learners, so an unknown voter is reported first.
std::optional<MemberId> Config::first_not_in(const MemberSet& known) const {
  for (MemberId v : voters)
    if (!known.contains(v)) return v;
  for (MemberId l : learners)
    if (!known.contains(l)) return l;
  return std::nullopt;
}

// Works for any alternative that has a term field; a message type without one fails to compile
// here.
std::uint64_t message_term(const Message& m) {
  return std::visit([](const auto& x) { return x.term; }, m);
}

std::string RaftError::to_string() const {
  switch (kind) {
    case Kind::NotLeader:
      return leader ? "NotLeader(Some(" + std::to_string(*leader) + "))" : "NotLeader(None)";
    case Kind::ChangeInProgress:
      return "ChangeInProgress";
    case Kind::BadChange:
      return "BadChange(\"" + message + "\")";
  }
  return {};
}

Raft::Raft(MemberId id, HardState hard, Snapshot snapshot, std::vector<Entry> log, std::uint64_t seed)
    : id_(id),
      term_(hard.term),
      voted_for_(hard.voted_for),
      snapshot_(std::move(snapshot)),
      log_(std::move(log)),
      commit_(snapshot_.index),
      applied_(snapshot_.index) {
  // commit_ and applied_ start at the snapshot, as nothing after it is known to be committed, yet
  // a Config entry in that uncommitted part already sets the membership.
  config_ = latest_config();
  // Members started in the same instant with the same seed still draw different timeouts.
  rng_ = (seed ^ (id * 0x9E3779B97F4A7C15ull)) | 1;
  reset_election_timer();
}

// The founding membership sits in a snapshot at index 0, not in a log entry, so the first entry
// has index 1. Nothing has stored this snapshot yet, hence the changed flag.
Raft Raft::bootstrap(MemberId id, Config config, std::uint64_t seed) {
  Raft r(id, {}, Snapshot{0, 0, std::move(config), {}}, {}, seed);
  r.snapshot_changed_ = true;
  return r;
}

Raft Raft::restore(MemberId id, StoredRaft stored, std::uint64_t seed) {
  Snapshot snap = stored.snapshot ? std::move(*stored.snapshot) : Snapshot{};
  Raft r(id, stored.hard_state, std::move(snap), std::move(stored.entries), seed);
  if (r.snapshot_.index > 0) r.pending_snapshot_ = r.snapshot_;
  return r;
}

// log_ has no gaps and starts right after the snapshot: with the snapshot at 10, index 13 is in
// slot 13 - 10 - 1 = 2. The pointer is good only until log_ changes.
const Entry* Raft::entry_at(std::uint64_t index) const {
  if (index <= snapshot_.index || index > last_index()) return nullptr;
  return &log_[index - snapshot_.index - 1];
}

// The snapshot's last index still has a term although its entry is gone. Older indexes and those
// past the end give nullopt.
std::optional<std::uint64_t> Raft::term_at(std::uint64_t index) const {
  if (index == snapshot_.index) return snapshot_.term;
  if (const Entry* e = entry_at(index)) return e->term;
  return std::nullopt;
}

Config Raft::latest_config() const {
  for (auto it = log_.rbegin(); it != log_.rend(); ++it)
    if (it->data.kind == Data::Kind::Config) return it->data.config;
  return snapshot_.config;
}

// Looks only at the uncommitted tail: with commit_ at 7, a Config entry at 9 counts and one at 7
// does not.
bool Raft::config_change_pending() const {
  for (auto it = log_.rbegin(); it != log_.rend() && it->index > commit_; ++it)
    if (it->data.kind == Data::Kind::Config) return true;
  return false;
}

// Lists voters only; learners are left out.
std::vector<MemberId> Raft::peers() const {
  std::vector<MemberId> out;
  for (MemberId v : config_.voters)
    if (v != id_) out.push_back(v);
  return out;
}

// Keeps the lowest changed index: marks at 9, 6 and 12 leave 6.
void Raft::mark_dirty(std::uint64_t index) { dirty_from_ = dirty_from_ ? std::min(*dirty_from_, index) : index; }

// The entries must continue the log without a gap. Nothing here checks that, and entry_at relies
// on it.
void Raft::append_entries(std::vector<Entry> entries) {
  if (entries.empty()) return;
  mark_dirty(entries.front().index);
  bool config = false;
  for (Entry& e : entries) {
    config = config || e.data.kind == Data::Kind::Config;
    log_.push_back(std::move(e));
  }
  if (config) config_ = latest_config();
}

// index may be at most last_index() + 1, which removes nothing; beyond that the iterator would
// pass the end.
void Raft::truncate_from(std::uint64_t index) {
  assert(index > snapshot_.index);
  auto first = log_.begin() + static_cast<std::ptrdiff_t>(index - snapshot_.index - 1);
  bool config = std::any_of(first, log_.end(), [](const Entry& e) { return e.data.kind == Data::Kind::Config; });
  log_.erase(first, log_.end());
  mark_dirty(index);
  // A membership that came with the removed entries goes with them.
  if (config) config_ = latest_config();
}

// Counts from the current snapshot_.index, so it has to run before snapshot_ is replaced. With the
// snapshot at 10 and entries 11 to 15, index 13 drops three, 8 drops none and 20 drops all five.
void Raft::remove_prefix(std::uint64_t index) {
  auto n = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(index - std::min(index, snapshot_.index), log_.size()));
  log_.erase(log_.begin(), log_.begin() + n);
}

// xorshift64: a fresh timeout of 10 to 19 ticks per draw.
void Raft::reset_election_timer() {
  elapsed_ = 0;
  // The state must not be zero, or the shifts would yield zero for ever; the constructor's "| 1"
  // rules that out.
  std::uint64_t x = rng_;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  rng_ = x;
  election_timeout_ = 10 + static_cast<std::uint32_t>(x % 10);
}

// voted_for_ is left alone: stepping down within a term must not permit a second vote in it.
void Raft::become_follower(std::optional<MemberId> leader) {
  role_ = RaftRole::Follower;
  leader_ = leader;
  votes_.clear();
  reset_election_timer();
}

// Clears the vote even if the term is unchanged, unlike follow(), so it is meant for a new term.
void Raft::adopt_term(std::uint64_t term, std::optional<MemberId> leader) {
  term_ = term;
  voted_for_.reset();
  hard_state_changed_ = true;
  become_follower(leader);
}

void Raft::follow(MemberId sender, std::uint64_t term) {
  if (term != term_) {
    term_ = term;
    voted_for_.reset();
    hard_state_changed_ = true;
  }
  become_follower(sender);
}

void Raft::stand_down() { become_follower(std::nullopt); }

void Raft::send(MemberId to, Message msg) { outbox_.push_back(Envelope{id_, to, std::move(msg)}); }

// Walks the current voters instead of votes_, so an answer from a learner or a removed member does
// not count.
std::size_t Raft::granted_voters() const {
  std::size_t n = 0;
  for (MemberId v : config_.voters) {
    auto it = votes_.find(v);
    if (it != votes_.end() && it->second) ++n;
  }
  return n;
}

// The voters that refused leave too few for a majority.
bool Raft::election_lost() const {
  std::size_t n = config_.voters.size(), refused = 0;
  for (MemberId v : config_.voters) {
    auto it = votes_.find(v);
    if (it != votes_.end() && !it->second) ++refused;
  }
  // n / 2 + 1 is the majority. With 5 voters, 2 refusals give 2 + 3 = 5, still winnable; 3 give 6
  // and the election is lost. Silent voters count as possible grants.
  return refused + n / 2 + 1 > n;
}

bool Raft::up_to_date(std::uint64_t last_index, std::uint64_t last_term) const {
  // The last term outranks the length: a log ending at index 5 in term 3 beats one ending at index
  // 9 in term 2. An equal log passes.
  return last_term > this->last_term() || (last_term == this->last_term() && last_index >= this->last_index());
}

}  // namespace tarvik::mesh
