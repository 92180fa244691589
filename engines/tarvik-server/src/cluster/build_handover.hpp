#pragma once

// What an invited server downloads: this server's own executable with its SHA-256, and the
// installer script built into it.

#include <optional>
#include <string>
#include <string_view>

namespace tarvik::server {

// SHA-256 of /proc/self/exe as lower-case hex, computed once per process (concurrent first
// callers wait for the one computation); none when the file cannot be read. Blocking.
std::optional<std::string> own_build_sha256();

// The installer script, byte for byte as GET /install.sh serves it.
std::string_view installer_script();

}  // namespace tarvik::server
