#pragma once

// How many users (or people) a commerce or social run wants at a moment of its ramp.

#include <cstdint>

namespace tarvik::server {

// The target when there is no ramp or it has passed, else the ceiling of the elapsed share of
// it; at least 1, at most the target.
std::uint64_t ramp_goal(double elapsed_seconds, std::uint64_t ramp_seconds, std::uint64_t target);

}  // namespace tarvik::server
