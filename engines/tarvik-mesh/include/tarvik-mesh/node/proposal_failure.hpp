#pragma once

// What a failed proposal's text says of the cluster: that it could not take the command now
// (no leader, no answer in time, a change of leader, a stopped mesh), which is worth asking
// again later, or that the command itself was refused when applied.

#include <string_view>

namespace tarvik::mesh {

bool is_not_ready(std::string_view failure);

}  // namespace tarvik::mesh
