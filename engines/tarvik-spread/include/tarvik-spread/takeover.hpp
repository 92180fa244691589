#pragma once

// Handing a lost member's slots to their copies. Only a leader without a membership change
// under way decides: a member it has seen offline for 3 s running, whose promotion would let
// some database serve again, is promoted (its copies become owners, its own copies are
// forgotten, a home on it moves to the owner of slot 0).

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "tarvik-mesh/node/node.hpp"

namespace tarvik::spread {

// Member id -> when this leader first saw it offline in the current stretch.
using DownSince = std::map<mesh::MemberId, std::chrono::steady_clock::time_point>;

inline constexpr std::chrono::seconds kTakeoverAfter{3};

// Proposes the promotion and waits for its outcome.
using ProposePromote = std::function<mesh::Outcome(mesh::MemberId)>;

// Whether promoting `lost` would change any spread database of the state.
bool promotion_changes(const mesh::ClusterState& state, mesh::MemberId lost);

// Whether promoting `lost` would let some spread database serve again: one it changes whose
// home is then not `lost`. A database whose home stays on the lost member (its slot 0 has no
// copy) serves nothing until that member is back, since every request runs on the home, and
// no write reaches it meanwhile; taking over its other slots would only leave copies to make
// again and slots to move back once it returns.
bool promotion_helps(const mesh::ClusterState& state, mesh::MemberId lost);

void takeover_pass(const mesh::ClusterStatus& status, const mesh::ClusterState& state, DownSince& down_since,
                   std::chrono::steady_clock::time_point now, const ProposePromote& propose,
                   const std::function<void(const std::string&)>& warn);

}  // namespace tarvik::spread
