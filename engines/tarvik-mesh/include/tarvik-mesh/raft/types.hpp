#pragma once

// The records of the cluster's consensus log: what a member keeps (entries, snapshot, hard
// state), what members send one another (messages in envelopes) and what the member's driver
// takes from its Raft after each pass (Ready).
//
// Member ids, terms and log indexes are unsigned 64-bit numbers. Index 0 stands for no entry:
// the first entry of a cluster has index 1. Term 0 is the term of a member that never took part
// in an election.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace tarvik::mesh {

using MemberId = std::uint64_t;
using MemberSet = std::set<MemberId>;  // ascending: every walk over a set runs in id order

// A membership. Voters vote and count for commitment; learners receive the log only.
struct Config {
  MemberSet voters;
  MemberSet learners;

  bool has_voter(MemberId id) const { return voters.contains(id); }
  // The first voter, then the first learner, that `known` does not hold; none when all are in it.
  std::optional<MemberId> first_not_in(const MemberSet& known) const;

  bool operator==(const Config&) const = default;
};

// The payload of a log entry. Command bytes are opaque to the consensus core.
struct Data {
  enum class Kind : std::uint8_t { Noop, Command, Config };
  Kind kind = Kind::Noop;
  std::string command;  // Command only
  mesh::Config config;  // Config only

  static Data noop() { return {}; }
  static Data make_command(std::string bytes) { return {Kind::Command, std::move(bytes), {}}; }
  static Data make_config(mesh::Config c) { return {Kind::Config, {}, std::move(c)}; }

  bool operator==(const Data&) const = default;
};

struct Entry {
  std::uint64_t term = 0;
  std::uint64_t index = 0;
  Data data;

  bool operator==(const Entry&) const = default;
};

// The compacted prefix of the log, up to and including `index`.
struct Snapshot {
  std::uint64_t index = 0;
  std::uint64_t term = 0;
  Config config;     // the membership in force at `index`
  std::string data;  // the replicated state at `index`; empty at index 0

  bool operator==(const Snapshot&) const = default;
};

// What must be durable before any message that depends on it leaves the member.
struct HardState {
  std::uint64_t term = 0;
  std::optional<MemberId> voted_for;

  bool operator==(const HardState&) const = default;
};

// Messages. Every one carries the sender's term.
struct PreVote {
  std::uint64_t term = 0;  // the sender's term + 1, not yet adopted
  std::uint64_t last_index = 0;
  std::uint64_t last_term = 0;
  bool operator==(const PreVote&) const = default;
};
struct PreVoteReply {
  std::uint64_t term = 0;
  bool granted = false;
  bool operator==(const PreVoteReply&) const = default;
};
struct Vote {
  std::uint64_t term = 0;
  std::uint64_t last_index = 0;
  std::uint64_t last_term = 0;
  bool operator==(const Vote&) const = default;
};
struct VoteReply {
  std::uint64_t term = 0;
  bool granted = false;
  bool operator==(const VoteReply&) const = default;
};
struct Append {
  std::uint64_t term = 0;
  std::uint64_t prev_index = 0;  // the entry before the first one sent
  std::uint64_t prev_term = 0;
  std::vector<Entry> entries;
  std::uint64_t commit = 0;
  bool operator==(const Append&) const = default;
};
struct AppendReply {
  std::uint64_t term = 0;
  bool success = false;
  std::uint64_t index = 0;  // success: last index the append covers; failure: where to go on
  bool operator==(const AppendReply&) const = default;
};
struct InstallSnapshot {
  std::uint64_t term = 0;
  Snapshot snapshot;
  bool operator==(const InstallSnapshot&) const = default;
};
struct SnapshotReply {
  std::uint64_t term = 0;
  std::uint64_t index = 0;  // the receiver's commit index after handling
  bool operator==(const SnapshotReply&) const = default;
};

using Message = std::variant<PreVote, PreVoteReply, Vote, VoteReply, Append, AppendReply, InstallSnapshot,
                             SnapshotReply>;

std::uint64_t message_term(const Message& m);

struct Envelope {
  MemberId from = 0;
  MemberId to = 0;  // routing is the node's business; the Raft reads only `from`
  Message msg;
  bool operator==(const Envelope&) const = default;
};

enum class RaftRole : std::uint8_t { Follower = 0, PreCandidate = 1, Candidate = 2, Leader = 3 };

struct RaftError {
  enum class Kind : std::uint8_t { NotLeader, ChangeInProgress, BadChange };
  Kind kind;
  std::optional<MemberId> leader;  // NotLeader: the leader this member knows
  std::string message;             // BadChange

  static RaftError not_leader(std::optional<MemberId> l) { return {Kind::NotLeader, l, {}}; }
  static RaftError change_in_progress() { return {Kind::ChangeInProgress, std::nullopt, {}}; }
  static RaftError bad_change(std::string m) { return {Kind::BadChange, std::nullopt, std::move(m)}; }

  // NotLeader(Some(7)), NotLeader(None), ChangeInProgress, BadChange("nothing changes"). A
  // proposing member on another server reads it and retries on "NotLeader".
  std::string to_string() const;

  bool operator==(const RaftError&) const = default;
};

// What the driver takes from its Raft after each pass. Store hard state, snapshot and entries
// in one transaction; only then send the messages; then load `apply_snapshot`; then apply
// `committed` in order.
struct Ready {
  std::optional<std::uint64_t> entries_from;  // the stored log from here on becomes `entries`
  std::optional<HardState> hard_state;
  std::vector<Entry> entries;
  std::vector<Envelope> messages;
  std::vector<Entry> committed;
  std::optional<Snapshot> snapshot;
  std::optional<Snapshot> apply_snapshot;

  bool empty() const {
    return !entries_from && !hard_state && !snapshot && !apply_snapshot && messages.empty() && committed.empty();
  }
};

// What the log store gives back at start.
struct StoredRaft {
  HardState hard_state;
  std::vector<Entry> entries;  // ascending index
  std::optional<Snapshot> snapshot;
};

}  // namespace tarvik::mesh
