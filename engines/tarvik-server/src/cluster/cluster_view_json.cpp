/*
 * Turns the cluster's status and replicated state into the JSON answers of the cluster API. Three
 * entry points build whole documents, and the small write_ helpers each add one complete value to
 * a writer they are given, so a helper may only be called where a value is due, after a key or
 * inside an array. Objects list their keys in alphabetical order, which new fields should keep.
 * Values that are not known are written as null and not left out; the one key that is left out is
 * "frozen".
 */
#include "cluster/cluster_view_json.hpp"

#include <algorithm>
#include <set>

#include "tarvik-json/writer.hpp"

namespace tarvik::server {
namespace {

using json::JsonWriter;

constexpr std::string_view kReplicaReason = "this server is a read replica; clusters are formed from primaries";
constexpr std::string_view kNoKeyCounts = "key counts need the spread layer, which this build does not have yet";

// The lists hold one member id per position, so counting an id gives how many positions that
// member has: in {1, 1, 2} member 1 has two and member 3 none.
std::uint64_t count_of(const std::vector<std::uint64_t>& ids, mesh::MemberId id) {
  return static_cast<std::uint64_t>(std::count(ids.begin(), ids.end(), id));
}

void opt_u64(JsonWriter& w, const std::optional<std::uint64_t>& v) {
  if (v)
    w.u64(*v);
  else
    w.null();
}

void write_health(JsonWriter& w, const mesh::Health& h) {
  w.begin_object();
  w.key("cpuPercent"), w.f64(h.cpuPercent);
  w.key("databases"), w.u64(h.databases);
  w.key("diskFreeBytes"), w.u64(h.diskFreeBytes);
  w.key("diskTotalBytes"), w.u64(h.diskTotalBytes);
  w.key("memoryPercent"), w.f64(h.memoryPercent);
  w.key("uptimeSeconds"), w.u64(h.uptimeSeconds);
  w.key("version"), w.string(h.version);
  w.end_object();
}

void write_member(JsonWriter& w, const mesh::MemberStatus& m, const mesh::ClusterState& state) {
  // Totals over all spread databases: a member with 3 slots in one and 2 in another shows 5. Every
  // member written walks the whole state again.
  std::uint64_t slots = 0, copies = 0;
  for (const auto& [name, db] : state.spread) {
    slots += count_of(db.slots, m.member.id);
    copies += count_of(db.copies, m.member.id);
  }
  w.begin_object();
  w.key("apiUrl");
  if (m.member.api_url)
    w.string(*m.member.api_url);
  else
    w.null();
  w.key("certSha256"), w.string(m.member.cert_sha256);
  w.key("copies"), w.u64(copies);
  w.key("health");
  if (m.health)
    write_health(w, *m.health);
  else
    w.null();
  w.key("id"), w.u64(m.member.id);
  w.key("joinedMs"), w.u64(m.member.joined_ms);
  w.key("lastSeenMs"), opt_u64(w, m.last_seen_ms);
  w.key("matched"), opt_u64(w, m.matched);
  w.key("meshAddr"), w.string(m.member.mesh_addr);
  w.key("name"), w.string(m.member.name);
  w.key("online"), w.boolean(m.online);
  w.key("role"), w.string(m.role);
  w.key("slots"), w.u64(slots);
  w.key("version"), w.string(m.member.version);
  w.end_object();
}

void write_status(JsonWriter& w, const mesh::ClusterStatus& s, const mesh::ClusterState& state) {
  w.begin_object();
  w.key("changePending"), w.boolean(s.change_pending);
  w.key("clusterId"), w.string(s.cluster_id);
  w.key("commitIndex"), w.u64(s.commit_index);
  w.key("invitations"), w.u64(s.invitations);
  w.key("lastIndex"), w.u64(s.last_index);
  w.key("leader"), opt_u64(w, s.leader);
  w.key("me"), w.u64(s.me);
  w.key("members");
  w.begin_array();
  for (const auto& m : s.members) write_member(w, m, state);
  w.end_array();
  w.key("term"), w.u64(s.term);
  w.end_object();
}

void write_transfer(JsonWriter& w, const mesh::SlotMove& t, std::optional<bool> frozen) {
  w.begin_object();
  w.key("from"), w.u64(t.from);
  // A move passes true or false here; a copy passes nothing and gets no such key, because only
  // moves have a frozen state to report.
  if (frozen) w.key("frozen"), w.boolean(*frozen);
  w.key("slots"), w.u64(t.slots.size());
  w.key("to"), w.u64(t.to);
  w.end_object();
}

void write_placement(JsonWriter& w, const std::string& name, const mesh::SpreadDb& db,
                     const std::map<std::string, std::string>& activity) {
  w.begin_object();
  w.key("activity");
  if (auto it = activity.find(name); it != activity.end())
    w.string(it->second);
  else
    w.null();
  // Id 0 marks a position without a holder and is not counted: {2, 0, 3, 0} has four positions and
  // gives 2.
  w.key("copies"), w.u64(db.copies.size() - count_of(db.copies, 0));
  w.key("copying");
  if (db.copying)
    write_transfer(w, *db.copying, std::nullopt);
  else
    w.null();
  w.key("home"), w.u64(db.home);
  w.key("moving");
  // The move counts as frozen as soon as the database's frozen list has any entry.
  if (db.moving)
    write_transfer(w, *db.moving, !db.frozen.empty());
  else
    w.null();
  w.key("name"), w.string(name);
  w.key("version"), w.u64(db.version);
  w.end_object();
}

}  // namespace

// Both ends of a running move or copy count, so a member that is only the target and holds no slot
// yet is still involved. remove_member_handler relies on this to choose a drain over an immediate
// leave; a role missed here would let a member go while a database still names it.
bool spread_involves(const mesh::SpreadDb& db, mesh::MemberId id) {
  auto in = [id](const std::optional<mesh::SlotMove>& t) { return t && (t->from == id || t->to == id); };
  return db.home == id || count_of(db.slots, id) > 0 || count_of(db.copies, id) > 0 || in(db.moving) ||
         in(db.copying);
}

std::string cluster_answer_json(const mesh::ClusterStatus& status, const mesh::ClusterState& state,
                                const std::string& mesh_address,
                                const std::map<std::string, std::string>& activity) {
  JsonWriter w;
  w.begin_object();
  w.key("available"), w.boolean(true);
  w.key("cluster");
  write_status(w, status, state);
  w.key("databases");
  w.begin_array();
  for (const auto& [name, db] : state.spread) write_placement(w, name, db, activity);
  w.end_array();
  w.key("meshAddress"), w.string(mesh_address);
  w.key("movingIn");
  w.begin_array();
  // A database on its way in has a note but no entry in the spread state. Once the state has it,
  // it is listed under "databases" only, even if the old note is still there, so no name appears
  // in both lists.
  for (const auto& [name, note] : activity)
    if (note == kMovingToTheCluster && !state.spread.contains(name)) w.string(name);
  w.end_array();
  w.end_object();
  return std::move(w).take();
}

std::string outside_cluster_json(bool available, const std::string& name) {
  JsonWriter w;
  w.begin_object();
  w.key("available"), w.boolean(available);
  w.key("cluster"), w.null();
  w.key("name"), w.string(name);
  w.key("reason");
  // The reason is null when a cluster could be started here, and the replica text otherwise.
  if (available)
    w.null();
  else
    w.string(kReplicaReason);
  w.end_object();
  return std::move(w).take();
}

std::string database_holders_json(const mesh::ClusterState& state, const KeyCounter& keys) {
  JsonWriter w;
  w.begin_object();
  w.key("databases");
  w.begin_array();
  for (const auto& [name, db] : state.spread) {
    // The set merges holders of slots and copies, so each server appears once, in ascending id
    // order. Slots {1, 1, 2} with copies {2, 0, 3} give servers 1, 2 and 3; the 0 is dropped
    // because it names no server.
    std::set<mesh::MemberId> holders(db.slots.begin(), db.slots.end());
    holders.insert(db.copies.begin(), db.copies.end());
    holders.erase(0);
    w.begin_object();
    w.key("home"), w.u64(db.home);
    w.key("name"), w.string(name);
    w.key("servers");
    w.begin_array();
    for (auto id : holders) {
      w.begin_object();
      w.key("copies"), w.u64(count_of(db.copies, id));
      // Starts as an error, so without a counter each server still gets an entry that says why its
      // count is missing. Exactly one of "error" and "keys" is null: a count of 0 is written as 0,
      // and a failed count as null beside its message. One server's failure does not stop the
      // others from being counted.
      std::expected<std::uint64_t, std::string> counted = std::unexpected(std::string(kNoKeyCounts));
      if (keys) counted = keys(name, id);
      w.key("error");
      if (counted) w.null();
      else w.string(counted.error());
      w.key("id"), w.u64(id);
      w.key("keys");
      opt_u64(w, counted ? std::optional<std::uint64_t>(*counted) : std::nullopt);
      w.key("slots"), w.u64(count_of(db.slots, id));
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return std::move(w).take();
}

}  // namespace tarvik::server
