#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tarvik-mesh/state/records.hpp"

namespace tarvik::mesh {

// A transfer of slots from one member to another, running in steps (start, freeze, complete or
// abandon). The slot list keeps the order and repeats the proposer gave.
struct SlotMove {
  std::vector<std::uint64_t> slots;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t started_ms = 0;

  friend bool operator==(const SlotMove&, const SlotMove&) = default;
  static const json::JsonRecord<SlotMove>& json_record();
};

// The layout of a database split over the members by slot. `slots[i]` owns slot i; `copies[i]`
// holds a copy of it (0 for none), and `copies` is either empty or exactly as long as `slots`.
// Kept by every command: `slots` is never empty, at most one of `moving` and `copying` runs,
// and `frozen` is empty while neither does. `version` rises by one on every change of owners
// or copy holders so that holders of an older layout can tell.
struct SpreadDb {
  std::uint64_t home = 0;
  std::vector<std::uint64_t> slots;
  std::uint64_t created_ms = 0;
  std::uint64_t version = 0;
  std::optional<SlotMove> moving;
  std::vector<std::uint64_t> frozen;
  std::vector<std::uint64_t> copies;
  std::optional<SlotMove> copying;

  // Hands the slots of a lost member to their copies, drops its copies, moves the home off it
  // and ends any move or copy it takes part in. True when anything changed.
  bool promote_copies(std::uint64_t lost);

  friend bool operator==(const SpreadDb&, const SpreadDb&) = default;
  static const json::JsonRecord<SpreadDb>& json_record();
};

}  // namespace tarvik::mesh
