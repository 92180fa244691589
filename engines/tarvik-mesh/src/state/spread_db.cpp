#include "tarvik-mesh/state/spread_db.hpp"

#include <limits>

namespace tarvik::mesh {

bool SpreadDb::promote_copies(std::uint64_t lost) {
  bool changed = false;
  // Copies count only in a complete copy list; a slot of the lost member without a copy stays
  // with it until it comes back or is moved.
  if (!slots.empty() && copies.size() == slots.size()) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      std::uint64_t& holder = copies[i];
      if (slots[i] == lost && holder != 0 && holder != lost) {
        slots[i] = holder;
        holder = 0;
        changed = true;
      } else if (holder == lost) {
        holder = 0;
        changed = true;
      }
    }
  }
  if (home == lost && !slots.empty() && slots[0] != lost) {
    home = slots[0];
    changed = true;
  }
  auto ends_transfer = [&](std::optional<SlotMove>& transfer) {
    if (transfer && (transfer->from == lost || transfer->to == lost)) {
      transfer.reset();
      frozen.clear();
      changed = true;
    }
  };
  ends_transfer(moving);
  ends_transfer(copying);
  // A lost member has to be handed off whatever the counter says, so at its limit the
  // version stays rather than wrapping to a value older layouts already used.
  if (changed && version < std::numeric_limits<std::uint64_t>::max()) ++version;
  return changed;
}

}  // namespace tarvik::mesh
