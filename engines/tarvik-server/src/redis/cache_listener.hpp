#pragma once

// Start-up of the cache side of serve: the once-a-second upkeep of the open caches, and the
// Redis-protocol listener on --cache-listen (TLS with the protocol certificate when one is set).

#include <expected>
#include <string>

#include <boost/asio/io_context.hpp>

#include "runtime/app_state.hpp"
#include "tarvik-server/serve_config.hpp"

namespace tarvik::server {

// No listener when no cache address is set or the server is a replica; the error is a `die` text.
std::expected<void, std::string> start_cache_listener(boost::asio::io_context& io, AppState& state,
                                                      const ServeConfig& config);

}  // namespace tarvik::server
