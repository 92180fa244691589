#pragma once

// The console's web application, compiled into the executable as one read-only table sorted
// by path, and the file server that answers every GET or HEAD path no route takes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "http/http.hpp"

namespace tarvik::server {

struct ConsoleAsset {
  std::string_view path;  // relative to the application's root, "/" between directories
  std::span<const unsigned char> data;
  std::array<std::uint8_t, 32> sha256;
  std::optional<std::uint64_t> last_modified;  // seconds since 1970: the console's build time
  std::optional<std::uint64_t> created;
  std::string_view mime_type;
};

// The files of this build, sorted by path byte by byte; generated from console/.
std::span<const ConsoleAsset> console_assets();

// Exact match after "\" becomes "/"; nothing else is normalised.
const ConsoleAsset* find_console_asset(std::span<const ConsoleAsset> table, std::string_view path);
inline const ConsoleAsset* find_console_asset(std::string_view path) {
  return find_console_asset(console_assets(), path);
}
bool console_included();

inline constexpr std::string_view console_content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
    "blob:; font-src 'self'; connect-src 'self'; frame-ancestors 'none'; form-action 'self'; base-uri 'self'; "
    "object-src 'none'";

// The router's fallback while the console is served.
Reply serve_console_asset(std::span<const ConsoleAsset> table, const Request& request);
asio::awaitable<Reply> console_asset_handler(Request& request);

}  // namespace tarvik::server
