#pragma once

// The ready-made shell command of an invitation. It is pasted into a root shell, so the base
// URL it names comes from the operator's --public-url or from request headers that pass a
// strict check: a host name or IP literal with an optional port, scheme http or https. Any
// other header value gives no command at all rather than a command built from it.

#include <optional>
#include <string>
#include <string_view>

namespace tarvik::server {

struct BaseUrlInputs {
  std::optional<std::string> public_url;        // --public-url, as given
  std::optional<std::string> forwarded_host;    // x-forwarded-host
  std::optional<std::string> host;              // host
  std::optional<std::string> forwarded_proto;   // x-forwarded-proto
  bool tls = false;                             // the API is served over TLS
};

// A DNS name (letters, digits, hyphens; dot-separated labels), a dotted IPv4 address or a
// bracketed IPv6 address, each with an optional ":port" of 1 to 65535.
bool is_host_with_port(std::string_view text);

// The API base URL for the install command, or none.
std::optional<std::string> install_base_url(const BaseUrlInputs& in);

// curl ... /install.sh && echo '<sha>  tarvik-install.sh' | sha256sum -c - && sudo bash ...
std::string install_command_text(std::string_view base_url, std::string_view script_sha256,
                                 std::string_view invitation);

}  // namespace tarvik::server
