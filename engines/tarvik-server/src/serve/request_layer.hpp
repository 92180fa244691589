#pragma once

#include <memory>
#include <string_view>

#include "runtime/app_state.hpp"
#include "flow/flow_producers.hpp"
#include "http/http.hpp"

namespace tarvik::server {

// Times, counts and logs every request and sets the security headers on every response; it
// never changes the request and never replaces the response.
Service request_layer(std::shared_ptr<AppState> state, Service inner);

// Requests that wait on purpose are not counted in the latency statistics.
bool is_long_poll(std::string_view path, std::string_view query);
// Counted: API paths under "/v1/" except the health check and long polls.
bool counts_in_stats(std::string_view path, bool long_poll);

// Where a request's "request" event goes; none for a request that reached no engine of a
// database (a transaction's path names its database through the open transaction).
std::optional<RequestTarget> request_event_target(AppState& state, boost::beast::http::verb method,
                                                  std::string_view path);

}  // namespace tarvik::server
