#pragma once

// The path of a request that came through the console's proxy, which both the console's
// routes and the checks made before any route (a replica's refusal of writes) read alike.

#include <optional>
#include <string>
#include <string_view>

namespace tarvik::server {

// The "/api/tarvik/" prefix taken off as often as it repeats, and "/" put before the rest:
// the "/v1" path a proxied request goes to, or none when the path is not the proxy's.
std::optional<std::string> console_proxy_target(std::string_view path);

}  // namespace tarvik::server
