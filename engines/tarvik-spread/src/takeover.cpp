/*
 * Decides, on the leader only, when a member has been offline long enough for its copies to take
 * over, and hands its id to the propose callback. The caller keeps down_since between passes; it
 * holds the time at which each offline member was first noticed.
 */
#include "tarvik-spread/takeover.hpp"

#include <set>

namespace tarvik::spread {

bool promotion_changes(const mesh::ClusterState& state, mesh::MemberId lost) {
  for (const auto& [name, layout] : state.spread) {
    // promote_copies changes the layout it is called on, so it is tried on a copy and the cluster
    // state stays untouched.
    mesh::SpreadDb dry = layout;
    if (dry.promote_copies(lost)) return true;
  }
  return false;
}

bool promotion_helps(const mesh::ClusterState& state, mesh::MemberId lost) {
  for (const auto& [name, layout] : state.spread) {
    mesh::SpreadDb dry = layout;
    // A layout whose home would still be the lost member does not count.
    if (dry.promote_copies(lost) && dry.home != lost) return true;
  }
  return false;
}

void takeover_pass(const mesh::ClusterStatus& status, const mesh::ClusterState& state, DownSince& down_since,
                   std::chrono::steady_clock::time_point now, const ProposePromote& propose,
                   const std::function<void(const std::string&)>& warn) {
  // Clearing the times makes every wait start afresh once this member leads with no change
  // pending.
  if (status.leader != status.me || status.change_pending) {
    down_since.clear();
    return;
  }
  std::vector<mesh::MemberId> offline;
  for (const auto& m : status.members)
    if (!m.online) offline.push_back(m.member.id);
  std::erase_if(down_since, [&](const auto& e) { return std::find(offline.begin(), offline.end(), e.first) == offline.end(); });

  for (mesh::MemberId id : offline) {
    // try_emplace keeps an earlier time, so the wait runs from the first sighting. The entry also
    // outlives a proposal, so a failed one is tried again on the next pass.
    const auto since = down_since.try_emplace(id, now).first->second;
    if (now < since || now - since < kTakeoverAfter || !promotion_helps(state, id)) continue;
    const std::string who = std::to_string(id);
    if (warn) warn("cluster: " + who + " stopped answering; its copies take over");
    if (auto r = propose(id); !r && warn) warn("cluster: taking over from " + who + " failed: " + r.error());
  }
}

}  // namespace tarvik::spread
