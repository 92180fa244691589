#pragma once

// The router's outermost layer on a cluster member: an API request that names a spread
// database homed on another member (or an interactive transaction begun there) is passed whole
// to that member over the mesh, and the member's answer is this server's. On the receiving
// side a passed request runs through this server's own router, every layer included.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "runtime/app_state.hpp"
#include "tarvik-spread/requests.hpp"

namespace tarvik::server {

// The router with its layers, kept where passed requests find it.
struct PassedRouter {
  Service service;
  std::shared_ptr<const Router> router;  // the routes' body limits
};

// Wraps the whole service: requests it passes on touch nothing else on this server.
// `router` gives the local routes' body limits for requests that were read for a pass but are
// served here after all.
Service forward_layer(std::shared_ptr<AppState> state, std::shared_ptr<const Router> router, Service inner);

// The body limit of a request, from its path alone, when this server would pass it on; none
// when it stays here.
std::optional<std::size_t> pass_body_limit(const AppState& state, std::string_view path);

// Runs a request passed from another member; blocks the calling thread (a blocking thread,
// never one of the runtime's workers) until the response body has been read.
std::expected<spread::Answer, std::string> receive_passed(AppState& state, const spread::Passed& passed);

}  // namespace tarvik::server
