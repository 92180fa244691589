#pragma once

#include "tarvik-server/serve_config.hpp"

namespace tarvik::server {

// The serve subcommand: returns 0 after a graceful shutdown, 2 after a refusal.
int run_serve(const ServeConfig& config);

}  // namespace tarvik::server
