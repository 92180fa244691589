#pragma once

// The fence of a Redis cut-over: every primary's writes paused with CLIENT PAUSE WRITE, for
// 30 days or until the pause is lifted.

#include <expected>
#include <string>
#include <vector>

#include "redis/redis_probe.hpp"

namespace tarvik::inline migrate {

inline constexpr std::string_view kPausedFence = "the source's writes are paused (CLIENT PAUSE WRITE)";

// Pauses every primary in order; gives the paused ones. When one refuses, or cannot be
// reached, the ones paused before it (and one whose answer was lost, which may have taken the
// pause) are given their writes back before the failure returns.
std::expected<std::vector<RedisUrl>, std::string> pause_source_writes(const RedisProbe& probe);
// CLIENT UNPAUSE on each; the empty text, or what went wrong on the last one that failed.
std::string lift_source_pause(const std::vector<RedisUrl>& paused);

}  // namespace tarvik::migrate
