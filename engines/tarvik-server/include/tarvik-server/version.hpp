#pragma once

#include <string_view>

namespace tarvik::server {

// The release this executable is, as --version, the health check and the reports show it.
inline constexpr std::string_view version_text = "0.2.9";

}  // namespace tarvik::server
