#pragma once

// Where a key of a spread database lives. Rows of tree "data" fall into 256 slots by byte 1 of
// the SHA-256 digest of the key; every other tree (catalog, counters, change records) goes
// with slot 0. The cluster's layout names an owner for each slot and optionally a second
// member that keeps a copy; a member installs its own view of that layout as three flat byte
// arrays, so each placement question costs one digest and one lookup.

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarvik::spread {

inline constexpr std::size_t kSlotCount = 256;

// The slot of a key of tree "data".
std::uint8_t data_slot(std::string_view key);
// The routing slot of a (tree, key): data_slot for "data", 0 for every other tree.
std::uint8_t slot_of(std::string_view tree, std::string_view key);

// One member's view of a layout: for each slot, whether this member owns it, holds its copy,
// and whether it is frozen for a move or copy. Positions past an array's end count as 0.
struct SlotLayout {
  std::vector<std::uint8_t> owned;
  std::vector<std::uint8_t> copy;
  std::vector<std::uint8_t> frozen;
  std::uint64_t version = 0;
  friend bool operator==(const SlotLayout&, const SlotLayout&) = default;

  static std::uint8_t at(const std::vector<std::uint8_t>& a, std::size_t slot) {
    return slot < a.size() ? a[slot] : 0;
  }
};

}  // namespace tarvik::spread
