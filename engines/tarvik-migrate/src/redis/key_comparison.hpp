#pragma once

// The comparison of two keyspaces key by key, in both directions: in check mode it counts and
// describes what differs; in repair mode it rewrites the target side's keys to match the
// reference side (the local copy after a resume or at the cut-over; the source at rollback).

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

#include "redis/key_side.hpp"
#include "tarvik-migrate/job.hpp"

namespace tarvik::inline migrate {

struct KeyComparison {
  TableCheck check;
  std::uint64_t repaired = 0;
  void note(std::string_view key, std::string_view finding);
};

bool dumps_equal(const KeyDump& a, const KeyDump& b, std::int64_t tolerance_ms);
// Pending entries' idle times are left out: they grow by themselves.
StreamDump stream_for_comparison(StreamDump s);

std::expected<KeyComparison, std::string> compare_keyspaces(KeySide& reference, KeySide& target, std::string name,
                                                            bool repair, std::int64_t tolerance_ms,
                                                            const std::atomic<bool>& cancel);

}  // namespace tarvik::migrate
