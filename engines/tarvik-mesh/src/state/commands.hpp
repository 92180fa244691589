#pragma once

// One `apply_command` per command kind; `ClusterState::apply` picks the overload by the
// command's variant. Each runs its checks in order, and the first that fails ends the command
// with its text and leaves the state as it was (where a command changes something before a
// check, its definition says so).

#include <string>
#include <string_view>

#include "tarvik-mesh/state/cluster_state.hpp"

namespace tarvik::mesh::state {

Outcome apply_command(ClusterState& s, const Command::Init& c);
Outcome apply_command(ClusterState& s, const Command::Invite& c);
Outcome apply_command(ClusterState& s, const Command::Join& c);
Outcome apply_command(ClusterState& s, const Command::Leave& c);
Outcome apply_command(ClusterState& s, const Command::Update& c);
Outcome apply_command(ClusterState& s, const Command::Promote& c);

Outcome apply_command(ClusterState& s, const Command::Spread& c);
Outcome apply_command(ClusterState& s, const Command::Unspread& c);
Outcome apply_command(ClusterState& s, const Command::MoveStart& c);
Outcome apply_command(ClusterState& s, const Command::MoveFreeze& c);
Outcome apply_command(ClusterState& s, const Command::MoveComplete& c);
Outcome apply_command(ClusterState& s, const Command::MoveAbandon& c);
Outcome apply_command(ClusterState& s, const Command::CopyStart& c);
Outcome apply_command(ClusterState& s, const Command::CopyFreeze& c);
Outcome apply_command(ClusterState& s, const Command::CopyComplete& c);
Outcome apply_command(ClusterState& s, const Command::CopyAbandon& c);
Outcome apply_command(ClusterState& s, const Command::Drain& c);

// The failure texts. They travel back to the proposer and are shown to people as they are.
namespace text {
inline constexpr std::string_view cluster_exists = "the cluster already exists";
inline constexpr std::string_view invitation_gone =
    "this invitation was used already, or has expired; make a new one in the Wardhall";
inline constexpr std::string_view id_taken = "a member already has this id";
inline constexpr std::string_view last_server_leaves = "the last server of a cluster cannot leave it";
inline constexpr std::string_view no_such_member = "no such member";
inline constexpr std::string_view every_slot_needs_member = "every slot needs a member";
inline constexpr std::string_view no_such_spread_db = "no such spread database";
inline constexpr std::string_view move_running = "a move is already running";
inline constexpr std::string_view slots_not_on_member = "those slots are not on that member";
inline constexpr std::string_view slots_not_on_member_or_copied =
    "those slots are not on that member, or have a copy";
inline constexpr std::string_view no_move = "no move is running";
inline constexpr std::string_view no_copy = "no copy is running";
inline constexpr std::string_view nobody_to_hand_to = "the last server cannot hand its data to anyone";

std::string address_in_use(std::string_view mesh_addr);
std::string still_holds(std::string_view joined_names);
std::string already_spread(std::string_view name);
std::string not_spread(std::string_view name);
std::string drains_home(std::string_view name);
std::string version_at_limit(std::string_view name);
}  // namespace text

inline Outcome fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace tarvik::mesh::state
