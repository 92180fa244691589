#include "tarvik-mesh/state/cluster_state.hpp"

#include <algorithm>
#include <variant>

#include "state/commands.hpp"

namespace tarvik::mesh {

Outcome ClusterState::apply_proposal(const Proposal& proposal) {
  // Oldest first: a rid is recorded once, so the first match is the only one.
  for (const RecentOutcome& r : recent)
    if (r.rid == proposal.rid) return r.outcome;
  Outcome outcome = apply(proposal.cmd);
  recent.push_back({proposal.rid, outcome});
  while (recent.size() > recent_limit) recent.pop_front();
  return outcome;
}

Outcome ClusterState::apply(const Command& command) {
  return std::visit([this](const auto& c) { return state::apply_command(*this, c); }, command.value);
}

std::vector<std::string> ClusterState::databases_holding(std::uint64_t id) const {
  std::vector<std::string> names;
  for (const auto& [name, db] : spread) {
    auto holds = [id](const std::vector<std::uint64_t>& v) {
      return std::find(v.begin(), v.end(), id) != v.end();
    };
    // 0 marks a slot without a copy, never a member.
    if (db.home == id || holds(db.slots) || (id != 0 && holds(db.copies))) names.push_back(name);
  }
  return names;
}

const Member* ClusterState::member_by_cert(std::string_view cert_sha256) const {
  for (const auto& [id, m] : members)
    if (m.cert_sha256 == cert_sha256) return &m;
  return nullptr;
}

namespace state::text {

std::string address_in_use(std::string_view mesh_addr) {
  // The usual cause is a second server given the same address (another port fixes it); a
  // server joining again while its old entry is still there needs that entry removed.
  return "a member already uses " + std::string(mesh_addr) +
         "; give this server another address (--mesh-public host:port), or remove that member first";
}
std::string still_holds(std::string_view joined_names) {
  return "this server still holds data of " + std::string(joined_names) +
         "; it leaves once that has moved";
}
std::string already_spread(std::string_view name) {
  return "database \"" + std::string(name) + "\" is already spread";
}
std::string not_spread(std::string_view name) {
  return "database \"" + std::string(name) + "\" is not spread";
}
std::string drains_home(std::string_view name) {
  return "this server is the home of \"" + std::string(name) +
         "\" (it runs its requests); moving a home comes in a later release";
}
std::string version_at_limit(std::string_view name) {
  return "the layout of database \"" + std::string(name) + "\" cannot change any more";
}

}  // namespace state::text

}  // namespace tarvik::mesh
