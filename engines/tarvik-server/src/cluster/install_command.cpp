/*
 * Decides which base URL an install command may name and puts the command together.
 * install_base_url prefers the configured public URL and otherwise builds one from request
 * headers, which must first pass is_host_with_port. That check splits off the port and then tests
 * the host as an IPv6 literal or as a DNS name. install_command_text only joins its arguments and
 * checks none of them, so the checks have to come before it.
 */
#include "cluster/install_command.hpp"

#include <charconv>

#include <boost/asio/ip/address.hpp>

namespace tarvik::server {
namespace {

// Compares with ASCII ranges and so does not depend on the locale, unlike std::isdigit and
// std::isalnum.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The limit of five digits keeps the value at 99999 or less, so the conversion cannot overflow and
// its result needs no check. Leading zeros pass: "00080" is port 80, while "0" and "65536" are
// refused.
bool is_port(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  for (char c : p)
    if (!is_digit(c)) return false;
  unsigned v = 0;
  std::from_chars(p.data(), p.data() + p.size(), v);
  return v >= 1 && v <= 65535;
}

// Tests one label per round. Empty labels are refused, so "a..b", ".a" and a name with a final dot
// such as "example.com." all fail. The lengths of 63 for a label and 253 for the name are the DNS
// limits.
bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  while (true) {
    auto dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!is_alnum(c) && c != '-') return false;
    // Without a further dot the label just tested was the last one, and the whole name has passed.
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace

// Brackets decide how the text is split, because an IPv6 address contains colons itself.
// "[::1]:7900" gives host "::1" and port "7900". A bare "::1" is split at its first colon, leaving
// ":1" as the port, and is refused. A colon with nothing after it is refused too, since an empty
// port is no port.
bool is_host_with_port(std::string_view text) {
  std::string_view host = text, port;
  bool bracketed = false;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      // Only a port may follow the closing bracket, so "[::1]x" is refused.
      if (!rest.starts_with(':')) return false;
      port = rest.substr(1);
      if (!is_port(port)) return false;
    }
    bracketed = true;
  } else if (auto colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (!is_port(port)) return false;
  }
  boost::system::error_code ec;
  if (bracketed) {
    // Scope ids ("%eth0") are local to one host and have no place in a shared command.
    if (host.find('%') != std::string_view::npos) return false;
    boost::asio::ip::make_address_v6(std::string(host), ec);
    return !ec;
  }
  return is_dns_name(host);  // a dotted IPv4 address is also a valid name by these rules
}

std::optional<std::string> install_base_url(const BaseUrlInputs& in) {
  // A public URL wins over all headers and is used without the host check. Its final slashes go
  // because install_command_text adds "/install.sh", which would otherwise follow a double slash.
  if (in.public_url) {
    std::string url = *in.public_url;
    while (url.ends_with('/')) url.pop_back();
    return url;
  }
  // The forwarded host takes precedence, as behind a proxy it names the address the client used.
  // If it is present but fails the check the answer is none; the plain host header is not tried in
  // its place.
  const std::optional<std::string>& host = in.forwarded_host ? in.forwarded_host : in.host;
  if (!host || !is_host_with_port(*host)) return std::nullopt;
  std::string scheme = in.tls ? "https" : "http";
  // A forwarded scheme overrides the TLS setting of this server, since a proxy may end TLS in
  // front of it. The comparison is exact, so "HTTPS" or a list such as "https,http" gives no URL.
  if (in.forwarded_proto) {
    if (*in.forwarded_proto != "http" && *in.forwarded_proto != "https") return std::nullopt;
    scheme = *in.forwarded_proto;
  }
  return scheme + "://" + *host;
}

// The parts are chained with "&&", so a failed download or a wrong checksum stops the command
// before sudo runs. The option -k makes curl skip the certificate check, so the file is accepted
// on its SHA-256 alone. The sum must therefore be taken over exactly the bytes served as
// /install.sh. The base URL goes in unquoted and the other two arguments inside single quotes, so
// none of them may contain characters that the shell would read differently there.
std::string install_command_text(std::string_view base_url, std::string_view script_sha256,
                                 std::string_view invitation) {
  std::string out = "curl -fsSLko tarvik-install.sh ";
  out += base_url;
  out += "/install.sh && echo '";
  out += script_sha256;
  // sha256sum -c expects the sum, two spaces and the file name, and the name has to match the one
  // given to curl -o above.
  out += "  tarvik-install.sh' | sha256sum -c - && sudo bash tarvik-install.sh --join '";
  out += invitation;
  out += "'";
  return out;
}

}  // namespace tarvik::server
