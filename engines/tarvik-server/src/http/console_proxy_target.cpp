/*
 * Turns a proxied console path into the server's own: "/api/tarvik/api/tarvik/v1/health" becomes
 * "/v1/health".
 */
#include "http/console_proxy_target.hpp"

namespace tarvik::server {

std::optional<std::string> console_proxy_target(std::string_view path) {
  constexpr std::string_view prefix = "/api/tarvik/";
  if (!path.starts_with(prefix)) return std::nullopt;
  while (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  // The prefix took its last slash along, so "/api/tarvik/" alone gives "/".
  return "/" + std::string(path);
}

}  // namespace tarvik::server
