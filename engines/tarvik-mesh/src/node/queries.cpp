// What the rest of the server reads of the cluster: copies of the published view, liveness
// from the health reports, and the cluster's status.

#include <algorithm>

#include "node/node_detail.hpp"
#include "tarvik-mesh/node/certificates.hpp"

namespace tarvik::mesh {

using node_detail::fresh;

ClusterState Node::cluster_state() const {
  std::shared_lock lock(view_mu_);
  return view_.state;
}

// Addresses come in the order of the members map, without their ids. They and the cluster id are
// read under one lock, so both belong to the same view.
std::pair<std::vector<std::string>, std::string> Node::member_addresses() const {
  std::shared_lock lock(view_mu_);
  std::vector<std::string> addresses;
  addresses.reserve(view_.state.members.size());
  for (const auto& [id, member] : view_.state.members) addresses.push_back(member.mesh_addr);
  return {std::move(addresses), view_.state.cluster_id};
}

ClusterView Node::view() const {
  std::shared_lock lock(view_mu_);
  return view_;
}

std::optional<SpreadDb> Node::spread_db(std::string_view name) const {
  std::shared_lock lock(view_mu_);
  auto it = view_.state.spread.find(std::string(name));
  if (it == view_.state.spread.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Node::spread_names() const {
  std::shared_lock lock(view_mu_);
  std::vector<std::string> out;
  for (const auto& [name, db] : view_.state.spread) out.push_back(name);
  return out;
}

// The layouts and the commit index are copied under one lock, so the index is the one published
// with these layouts. Two separate calls could fall on either side of a publication.
std::pair<std::map<std::string, SpreadDb>, std::uint64_t> Node::spread_layouts() const {
  std::shared_lock lock(view_mu_);
  return {view_.state.spread, view_.commit_index};
}

std::vector<MemberId> Node::member_ids() const {
  std::shared_lock lock(view_mu_);
  std::vector<MemberId> out;
  for (const auto& [id, m] : view_.state.members) out.push_back(id);
  return out;
}

// Gives one result per requested id, in the same order and with duplicates kept. An id the view
// lacks yields nullopt at its position, so the caller can pair both lists by index.
std::vector<std::optional<std::string>> Node::member_names(const std::vector<MemberId>& ids) const {
  std::vector<std::optional<std::string>> out;
  out.reserve(ids.size());
  std::shared_lock lock(view_mu_);
  for (MemberId id : ids) {
    auto it = view_.state.members.find(id);
    out.push_back(it != view_.state.members.end() ? std::optional<std::string>(it->second.name) : std::nullopt);
  }
  return out;
}

// Invites are looked up by the SHA-256 hex of the token, not by the token itself. Hashing and
// reading the clock come before the lock to keep it short. The expiry is exclusive: with
// expires_ms 5000 the invite is open at 4999 and closed at 5000.
bool Node::invite_is_open(std::string_view token) const {
  const std::string key = sha256_hex(token);
  const std::uint64_t now = now_ms();
  std::shared_lock lock(view_mu_);
  auto it = view_.state.invites.find(key);
  return it != view_.state.invites.end() && it->second.expires_ms > now;
}

// This node counts itself online without any report. Another member needs a report whose time
// passes fresh().
bool Node::is_online(MemberId id) const {
  if (id == identity_.nodeId) return true;
  std::lock_guard lock(health_mu_);
  auto it = health_.find(id);
  return it != health_.end() && fresh(it->second.first, now_ms());
}

std::optional<std::uint64_t> Node::started_ms(MemberId id) const {
  std::lock_guard lock(health_mu_);
  auto it = started_.find(id);
  if (it == started_.end()) return std::nullopt;
  return it->second;
}

bool Node::caught_up() const {
  std::shared_lock lock(view_mu_);
  return view_.caught_up;
}

// Only a leader that has caught up gets nullopt. A follower, or a leader still catching up, gets
// the view's synced value.
std::optional<std::uint64_t> Node::sync_mark() const {
  std::shared_lock lock(view_mu_);
  if (view_.caught_up && view_.role == RaftRole::Leader) return std::nullopt;
  return view_.synced;
}

ClusterStatus Node::status() const {
  // Lock order is view_mu_ first, then health_mu_. Code that takes both the other way round could
  // deadlock with this method.
  std::shared_lock lock(view_mu_);
  std::map<MemberId, std::pair<std::uint64_t, Health>> health;
  {
    std::lock_guard h(health_mu_);
    // Copied whole, so health_mu_ is held for the copy and not while the rows are built.
    health = health_;
  }
  // One clock reading serves all rows, so two members with the same report time get the same
  // verdict.
  const std::uint64_t now = now_ms();
  ClusterStatus st;
  const ClusterState& s = view_.state;
  for (const auto& [id, m] : s.members) {
    MemberStatus ms;
    ms.member = m;
    // The first match wins, so a draining leader is shown as "draining". A member in neither the
    // voters nor the learners is "joining".
    if (s.draining.contains(id)) ms.role = "draining";
    else if (view_.leader == id) ms.role = "leader";
    else if (view_.voters.contains(id)) ms.role = "voter";
    else if (view_.learners.contains(id)) ms.role = "learner";
    else ms.role = "joining";
    if (auto it = health.find(id); it != health.end()) {
      ms.last_seen_ms = it->second.first;
      ms.health = it->second.second;
      ms.online = id == identity_.nodeId || fresh(it->second.first, now);
    } else {
      ms.online = id == identity_.nodeId;
    }
    if (auto it = view_.matched.find(id); it != view_.matched.end()) ms.matched = it->second;
    st.members.push_back(std::move(ms));
  }
  st.cluster_id = s.cluster_id;
  st.me = identity_.nodeId;
  st.leader = view_.leader;
  st.term = view_.term;
  st.invitations = s.invites.size();
  st.commit_index = view_.commit_index;
  st.last_index = view_.last_index;
  st.change_pending = view_.change_pending;
  return st;
}

// Unlike Node::member_names, an unknown id leaves no gap here: it is replaced by member_text(id).
std::vector<std::string> ClusterStatus::member_names(const std::vector<MemberId>& ids) const {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (MemberId id : ids) {
    auto it = std::find_if(members.begin(), members.end(), [id](const MemberStatus& m) { return m.member.id == id; });
    out.push_back(it != members.end() ? it->member.name : member_text(id));
  }
  return out;
}

void Node::set_on_change(std::function<void()> hook) {
  // Wrapped before the lock is taken, so the allocation happens outside it. A copy of the old
  // pointer keeps the old hook alive after the swap.
  auto h = std::make_shared<const std::function<void()>>(std::move(hook));
  std::unique_lock lock(on_change_mu_);
  on_change_ = std::move(h);
}

}  // namespace tarvik::mesh
