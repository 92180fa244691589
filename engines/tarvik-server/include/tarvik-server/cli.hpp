#pragma once

#include <span>
#include <string_view>

#include "tarvik-server/serve_config.hpp"
#include "tarvik-server/version.hpp"

namespace tarvik::server {

// Runs the subcommand named by args[1] and returns the process exit status:
// 0 when the subcommand finished, 2 after a refusal printed as "tarvik: <message>".
int cli_dispatch(std::span<const std::string_view> args);
int cli_dispatch(std::span<const std::string_view> args, const ConfigSources& sources);

}  // namespace tarvik::server
