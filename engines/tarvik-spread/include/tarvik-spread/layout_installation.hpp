#pragma once

// Brings this member's shares in line with the cluster state: every share of a database that
// gives this member a part gets the slots it owns, copies and must keep frozen; an open share
// of a database that no longer involves it gets a layout in which it serves nothing; and a
// share whose database left the cluster state (dropped) is closed and its file renamed aside,
// so that a new database of the same name starts empty on every member.

#include <cstdint>
#include <functional>
#include <string>

#include "tarvik-mesh/state/cluster_state.hpp"
#include "tarvik-spread/spread_stores.hpp"

namespace tarvik::spread {

struct LayoutLists {
  std::vector<std::uint8_t> owned;
  std::vector<std::uint8_t> copy;
  std::vector<std::uint8_t> frozen;
};

// This member's lists for the layout; all zero when `involved` is false.
LayoutLists layout_lists(const mesh::SpreadDb& layout, MemberId me, bool involved);

// One pass over the state read at apply index `applied` (passes that overlap never put back
// an older layout). `on_layout` is told of every spread database, for the routing views of the
// databases homed here.
void apply_spread_layouts(const mesh::ClusterState& state, std::uint64_t applied, MemberId me, SpreadStores& shares,
                          const std::function<void(const std::string&, const mesh::SpreadDb&)>& on_layout = nullptr);

}  // namespace tarvik::spread
