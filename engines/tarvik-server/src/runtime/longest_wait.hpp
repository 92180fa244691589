#pragma once

// The longest wait the server's clocks and timers are given. The steady clock counts
// nanoseconds in 64 bits, so a setting of a few centuries would overflow and wrap below zero
// (a limit that fires at once, a timer that never waits); a setting longer than this means no
// limit in practice, and a century stands in for it.

#include <algorithm>
#include <chrono>

namespace tarvik::server {

inline constexpr std::chrono::seconds longest_wait =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::years(100));

// A number of seconds as a clock duration, no longer than `longest_wait`.
inline std::chrono::steady_clock::duration wait_of_seconds(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(seconds, static_cast<double>(longest_wait.count()))));
}

}  // namespace tarvik::server
