/*
 * Computes a ramp's user count from elapsed time alone, without state.
 */
#include "loadtest/ramp.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tarvik::server {

std::uint64_t ramp_goal(double elapsed, std::uint64_t ramp_seconds, std::uint64_t target) {
  std::uint64_t goal = target;
  if (ramp_seconds != 0 && elapsed < static_cast<double>(ramp_seconds)) {
    const double g = std::ceil(elapsed / static_cast<double>(ramp_seconds) * static_cast<double>(target));
    // Converting a double of 2^64 or more would be undefined, hence the cap. With target 10 and a
    // 10 s ramp, 2.5 s gives 3.
    goal = g >= 1.8446744073709552e19 ? UINT64_MAX : g <= 0 ? 0 : static_cast<std::uint64_t>(g);
  }
  return std::min(std::max<std::uint64_t>(goal, 1), target);
}

}  // namespace tarvik::server
