#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-mesh/state/command.hpp"
#include "tarvik-mesh/state/records.hpp"
#include "tarvik-mesh/state/spread_db.hpp"

namespace tarvik::mesh {

// The outcome of one applied proposal, kept so that a resent proposal answers what it answered
// the first time instead of being applied twice.
struct RecentOutcome {
  std::uint64_t rid = 0;
  Outcome outcome;

  friend bool operator==(const RecentOutcome&, const RecentOutcome&) = default;
};

// A bound that no open invitation expires before, 0 while unknown: applying an invitation
// looks through all of them for expired ones only once one may have expired, rather than
// with every invitation. It says nothing about the state's value: equal states may hold
// different bounds, and it is neither stored nor sent.
struct InviteExpiryFloor {
  std::uint64_t ms = 0;

  friend bool operator==(const InviteExpiryFloor&, const InviteExpiryFloor&) { return true; }
};

// The replicated state of the cluster. It changes only through `apply_proposal`, which reads
// nothing but the state and the proposal (no clock, no randomness, no I/O): every member that
// applies the same proposals in the same order holds an equal state and computes equal outcomes.
//
// Kept by the commands: every id in `draining` is a key of `members`.
struct ClusterState {
  static constexpr std::size_t recent_limit = 1000;

  std::string cluster_id;  // empty until the cluster is created
  std::optional<Ca> ca;
  std::map<std::uint64_t, Member> members;
  // Keyed by the hex SHA-256 of the invitation token; the token itself never enters the state.
  std::map<std::string, Invite> invites;
  // Kept by the commands that add or drop invitations; anything else that adds one leaves
  // it at 0.
  InviteExpiryFloor invites_expire_from;
  // Certificate fingerprint of every member that left, to its id; kept for good.
  std::map<std::string, std::uint64_t> revoked;
  std::map<std::string, SpreadDb> spread;
  std::set<std::uint64_t> draining;
  std::deque<RecentOutcome> recent;  // oldest first, at most `recent_limit`

  // Applies a committed proposal once: a `rid` among the recent outcomes answers its recorded
  // outcome and changes nothing.
  Outcome apply_proposal(const Proposal& proposal);

  // Applies a command without the duplicate check.
  Outcome apply(const Command& command);

  // Names, in name order, of the spread databases the member is home, slot owner or copy
  // holder of. Being only the source or destination of a running move or copy does not count.
  std::vector<std::string> databases_holding(std::uint64_t id) const;

  // The first member in id order with this certificate fingerprint.
  const Member* member_by_cert(std::string_view cert_sha256) const;

  friend bool operator==(const ClusterState&, const ClusterState&) = default;
  static const json::JsonRecord<ClusterState>& json_record();

  // Appends the compact JSON of the state: the data of a snapshot.
  void serialize(std::string& out) const;
};

}  // namespace tarvik::mesh
