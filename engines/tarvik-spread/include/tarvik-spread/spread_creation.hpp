#pragma once

// The first layout of a spread database. A new database deals its 256 slots out over every
// member in turn, slot 0 (and with it the catalog, the counters and the change log) on the
// creating member, its home; a local database brought into the cluster starts with every slot
// on the member that holds it, and the mover spreads it out later.

#include <cstdint>
#include <vector>

#include "tarvik-mesh/state/cluster_state.hpp"
#include "tarvik-spread/wire_codecs.hpp"

namespace tarvik::spread {

// Members that may receive slots: every member not draining, ascending.
std::vector<MemberId> eligible_member_ids(const mesh::ClusterState& state);

// Slot 0 on `me`, slot i on members[i mod n]; `members` ascending, draining ones included.
mesh::SpreadDb new_database_layout(MemberId me, const std::vector<MemberId>& members, std::uint64_t now_ms);
mesh::SpreadDb in_place_layout(MemberId me, std::uint64_t now_ms);

// The number of distinct members that own slots.
std::size_t owner_count(const mesh::SpreadDb& layout);

}  // namespace tarvik::spread
