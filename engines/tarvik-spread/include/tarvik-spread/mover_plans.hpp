#pragma once

// What the home of a spread database does next to keep it in shape: give each slot but slot 0
// a copy on a second live member, then spread the slots evenly over the members that are not
// draining (a draining member's share is 0). At most 32 slots per step; slot 0 never moves.

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "tarvik-mesh/state/cluster_state.hpp"
#include "tarvik-spread/wire_codecs.hpp"

namespace tarvik::spread {

inline constexpr std::size_t kSlotsPerStep = 32;

// Slots carried from one member to another, ascending.
struct SlotPlan {
  std::vector<std::uint64_t> slots;
  MemberId from = 0;
  MemberId to = 0;
  friend bool operator==(const SlotPlan&, const SlotPlan&) = default;
};

// The next copy: the first slot without a copy whose owner is online, copied (with the
// owner's next uncopied slots) to the live member, other than the owner, holding the fewest
// copies (lowest id on ties). `live`: eligible members online, ascending.
std::optional<SlotPlan> plan_copy(const mesh::SpreadDb& layout, const std::vector<MemberId>& live,
                                  const std::set<MemberId>& online);

// The next move towards even shares of slots 1-255 over `eligible` (ascending): from the member
// with the largest surplus (highest id on ties) to the one with the largest deficit (lowest id
// on ties), preferring slots the receiver holds no copy of.
std::optional<SlotPlan> plan_balance(const mesh::SpreadDb& layout, const std::vector<MemberId>& eligible);

}  // namespace tarvik::spread
