/*
 * Builds a database's first layout, version 1 with every slot at the creating member, which
 * new_database_layout then spreads over the given members and in_place_layout leaves as it is.
 */
#include "tarvik-spread/spread_creation.hpp"

#include <set>

#include "tarvik-spread/slot_layout.hpp"

namespace tarvik::spread {

std::vector<MemberId> eligible_member_ids(const mesh::ClusterState& state) {
  std::vector<MemberId> out;
  for (const auto& [id, m] : state.members)
    if (!state.draining.contains(id)) out.push_back(id);
  return out;
}

namespace {
mesh::SpreadDb first_layout(MemberId me, std::uint64_t now_ms) {
  mesh::SpreadDb db;
  db.home = me;
  db.created_ms = now_ms;
  db.version = 1;
  db.slots.assign(kSlotCount, me);
  return db;
}
}  // namespace

// Slot 0 stays with me, since the loop starts at 1. With members {7, 8, 9}, slot 1 goes to 8, slot
// 2 to 9 and slot 3 to 7.
mesh::SpreadDb new_database_layout(MemberId me, const std::vector<MemberId>& members, std::uint64_t now_ms) {
  mesh::SpreadDb db = first_layout(me, now_ms);
  if (members.empty()) return db;
  for (std::size_t i = 1; i < kSlotCount; ++i) db.slots[i] = members[i % members.size()];
  return db;
}

mesh::SpreadDb in_place_layout(MemberId me, std::uint64_t now_ms) { return first_layout(me, now_ms); }

std::size_t owner_count(const mesh::SpreadDb& layout) {
  return std::set<MemberId>(layout.slots.begin(), layout.slots.end()).size();
}

}  // namespace tarvik::spread
