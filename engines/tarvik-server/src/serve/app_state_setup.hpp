#pragma once

// The shared state built from the settings: the services it owns and the fields that the
// settings fill in, with their floors.

#include <expected>
#include <string>

#include "runtime/app_state.hpp"
#include "tarvik-server/serve_config.hpp"

namespace tarvik::server {

// Sets the fields that come from the settings, with their floors; the error is a `die` text.
std::expected<void, std::string> apply_settings(AppState& state, const ServeConfig& config, bool console_files);

// The replication record from the settings and the secret file; the error is a `die` text.
std::expected<ReplicationSettings, std::string> replication_settings(const ServeConfig& config);

}  // namespace tarvik::server
