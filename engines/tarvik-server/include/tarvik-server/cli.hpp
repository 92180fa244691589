#pragma once

#include <span>
#include <string_view>

#include "tarvik-server/serve_config.hpp"

namespace tarvik::server {

inline constexpr std::string_view version_text = "0.2.9";

// Runs the subcommand named by args[1] and returns the process exit status:
// 0 when the subcommand finished, 2 after a refusal printed as "tarvik: <message>".
int cli_dispatch(std::span<const std::string_view> args);
int cli_dispatch(std::span<const std::string_view> args, const ConfigSources& sources);

// Writes "tarvik: <message>" to standard error; returns the exit status of a refusal, 2.
int die(std::string_view message);

}  // namespace tarvik::server
