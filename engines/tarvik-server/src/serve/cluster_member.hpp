#pragma once

// The member inside `serve`: its settings and slot made before the listeners open, the member
// opened from the data directory when it holds an identity, and a clean stop at shutdown.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "runtime/app_state.hpp"
#include "tarvik-server/serve_config.hpp"

namespace tarvik::server {

// Fills `state.cluster`; the error is a `die` text (a bad --mesh-listen). A member that cannot
// start is logged and the server runs without one.
std::expected<void, std::string> open_cluster_member(const std::shared_ptr<AppState>& state,
                                                    const ServeConfig& config, boost::asio::io_context& io);

// Stops the member without leaving its cluster; blocks until its driver thread has ended.
void stop_cluster_member(AppState& state);

}  // namespace tarvik::server
