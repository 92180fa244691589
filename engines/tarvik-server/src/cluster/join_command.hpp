#pragma once

// `tarvik join '<invitation>'`: asks the invitation's cluster for membership and stores the
// identity it grants; the server takes part from its next start.

#include <expected>
#include <string>

#include "tarvik-mesh/node/node.hpp"
#include "tarvik-server/serve_config.hpp"

namespace tarvik::server {

// The success text, or the failure text; runs on a one-thread runtime of its own.
std::expected<std::string, std::string> run_join_command(std::string invitation, mesh::MeshSettings settings);

// The command's exit status: the success text on standard output, a failure through `die`.
int join_command(std::string invitation, const ServeConfig& config);

}  // namespace tarvik::server
