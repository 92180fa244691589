#pragma once

#include <optional>
#include <string>

#include "tarvik-cache/state.hpp"

namespace tarvik::cache {

// 1023 -> "1023B", 1536 -> "1.50K", 5242880 -> "5.00M".
std::string human_bytes(std::uint64_t n);
CommandOutcome info_command(CacheState& st, const CommandContext& ctx, Argv& argv);
// The introspection and refusal commands of the server group; none for a name it does not serve.
std::optional<CommandOutcome> server_admin_command(CacheState& st, const CommandContext& ctx,
                                                   std::string_view name, Argv& argv);

}  // namespace tarvik::cache
