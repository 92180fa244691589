#pragma once

// Start-up of the Redis-protocol side of serve: the listener on --cache-listen (TLS with the
// protocol certificate when one is set) and the once-a-second upkeep of the open caches.

#include <expected>
#include <string>

#include <boost/asio/io_context.hpp>

#include "app_state.hpp"
#include "tarvik-server/serve_config.hpp"

namespace tarvik::server {

// Nothing when no cache address is set or the server is a replica; the error is a `die` text.
std::expected<void, std::string> start_cache_listener(boost::asio::io_context& io, AppState& state,
                                                      const ServeConfig& config);

}  // namespace tarvik::server
