// Creating the cluster, inviting, joining, leaving and updating members, and promoting copies
// when a member is lost.

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>

#include "state/commands.hpp"

namespace tarvik::mesh::state {

namespace {

// An invitation is dead once the given time reaches its expiry. Before the floor nothing is,
// and the look is skipped; after one, the floor is the earliest expiry left.
void drop_expired_invites(ClusterState& s, std::uint64_t now_ms) {
  std::uint64_t& floor = s.invites_expire_from.ms;
  if (now_ms < floor) return;
  floor = std::numeric_limits<std::uint64_t>::max();
  std::erase_if(s.invites, [&](const auto& kv) {
    if (kv.second.expires_ms <= now_ms) return true;
    floor = std::min(floor, kv.second.expires_ms);
    return false;
  });
}

}  // namespace

// The test is on the cluster id, not on the members: a cluster whose members all left is still
// that cluster.
Outcome apply_command(ClusterState& s, const Command::Init& c) {
  if (!s.cluster_id.empty()) return fail(text::cluster_exists);
  s.cluster_id = c.cluster_id;
  s.ca = c.ca;
  s.members.insert_or_assign(c.first.id, c.first);
  return {};
}

Outcome apply_command(ClusterState& s, const Command::Invite& c) {
  drop_expired_invites(s, c.created_ms);
  s.invites.insert_or_assign(c.token_sha256, Invite{c.created_ms, c.expires_ms});
  s.invites_expire_from.ms = std::min(s.invites_expire_from.ms, c.expires_ms);
  return {};
}

// Expired invitations go first and stay gone even when a later check refuses the join.
Outcome apply_command(ClusterState& s, const Command::Join& c) {
  drop_expired_invites(s, c.now_ms);
  auto invite = s.invites.find(c.token_sha256);
  if (invite == s.invites.end()) return fail(text::invitation_gone);
  if (s.members.contains(c.member.id)) return fail(text::id_taken);
  // A revoked id stays taken: a certificate issued for it must never name a new server.
  for (const auto& [fingerprint, id] : s.revoked)
    if (id == c.member.id) return fail(text::id_taken);
  for (const auto& [id, m] : s.members)
    if (m.mesh_addr == c.member.mesh_addr) return fail(text::address_in_use(m.mesh_addr));
  s.invites.erase(invite);  // an invitation admits one server
  s.members.insert_or_assign(c.member.id, c.member);
  return {};
}

Outcome apply_command(ClusterState& s, const Command::Leave& c) {
  if (s.members.size() == 1 && s.members.begin()->first == c.id)
    return fail(text::last_server_leaves);
  if (auto names = s.databases_holding(c.id); !names.empty()) {
    std::string joined;
    for (const std::string& n : names) joined += (joined.empty() ? "" : ", ") + n;
    return fail(text::still_holds(joined));
  }
  auto member = s.members.find(c.id);
  if (member == s.members.end()) return fail(text::no_such_member);
  s.draining.erase(c.id);
  s.revoked.insert_or_assign(member->second.cert_sha256, c.id);
  s.members.erase(member);
  return {};
}

Outcome apply_command(ClusterState& s, const Command::Update& c) {
  auto member = s.members.find(c.id);
  if (member == s.members.end()) return fail(text::no_such_member);
  // An address is one member's, as at a join: frames for the one would reach the other.
  for (const auto& [id, m] : s.members)
    if (id != c.id && m.mesh_addr == c.mesh_addr) return fail(text::address_in_use(m.mesh_addr));
  member->second.mesh_addr = c.mesh_addr;
  member->second.api_url = c.api_url;
  member->second.version = c.version;
  return {};
}

// The lost member need not be a member any more; only the layouts that name it change.
Outcome apply_command(ClusterState& s, const Command::Promote& c) {
  for (auto& [name, db] : s.spread) db.promote_copies(c.id);
  return {};
}

}  // namespace tarvik::mesh::state
