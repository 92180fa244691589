/*
 * Cuts a Redis URL into views, each taken from what the cut before it left: scheme, query, path,
 * credentials, then host and port. Text is copied or decoded only when it is stored in the
 * RedisUrl, and parts the URL leaves out keep that struct's defaults. The first part that cannot
 * be read ends the parse with a text naming it.
 */
#include "redis/redis_conn.hpp"

#include "sql/source_text.hpp"

namespace tarvik::inline migrate {

std::string percent_decode(std::string_view text) { return lossy_utf8(percent_decoded_bytes(text)); }

std::expected<RedisUrl, std::string> parse_redis_url(std::string_view url) {
  RedisUrl u;
  std::string_view rest;
  if (url.starts_with("rediss://")) {
    u.tls = true;
    rest = url.substr(9);
  } else if (url.starts_with("redis://")) {
    rest = url.substr(8);
  } else {
    return std::unexpected("a Redis URL starts with redis:// or rediss://");
  }
  std::string_view address = rest, query;
  // The query goes first, so a "/" inside a query value is not taken for the start of the path.
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    address = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  std::string_view authority = address, path;
  if (const auto s = address.find('/'); s != std::string_view::npos) {
    authority = address.substr(0, s);
    path = address.substr(s + 1);
  }
  // An "@" past the authority is a password holding a bare "/" or "?": read on, a piece of it
  // would be quoted back as a port or a database number.
  if (authority.find('@') == std::string_view::npos &&
      (path.find('@') != std::string_view::npos || query.find('@') != std::string_view::npos))
    return std::unexpected("the Redis URL's password must write \"/\" as %2F and \"?\" as %3F");
  std::string_view hostport = authority;
  // The last "@" ends the credentials, so "u:p@ss@h" gives user u, password "p@ss" and host h.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    // Only the first colon separates; later ones belong to the password. ":secret" leaves the user
    // unset.
    if (const auto colon = info.find(':'); colon != std::string_view::npos) {
      if (colon > 0) u.user = percent_decode(info.substr(0, colon));
      u.password = percent_decode(info.substr(colon + 1));
    } else {
      u.password = percent_decode(info);
    }
  }
  std::string_view port_text;
  // Brackets are handled before the search for a port colon, because an IPv6 address has colons of
  // its own: "[::1]:6380" gives host ::1 and port 6380.
  if (hostport.starts_with("[")) {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::unexpected("an IPv6 host needs its closing ]");
    u.host = std::string(hostport.substr(1, close - 1));
    if (close + 1 < hostport.size() && hostport[close + 1] == ':') port_text = hostport.substr(close + 2);
  } else if (const auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    u.host = std::string(hostport.substr(0, colon));
    port_text = hostport.substr(colon + 1);
  } else {
    u.host = std::string(hostport);
  }
  if (u.host.empty()) return std::unexpected("the Redis URL has no host");
  if (!port_text.empty()) {
    auto p = parse_u64(port_text, 65535);
    if (!p) return std::unexpected("bad port " + std::string(port_text));
    u.port = static_cast<std::uint16_t>(*p);
  }
  while (path.starts_with("/")) path.remove_prefix(1);
  while (path.ends_with("/")) path.remove_suffix(1);
  // With outer slashes gone, "/3/" selects 3 and a lone "/" keeps the default.
  if (!path.empty()) {
    auto d = parse_u64(path, 0xFFFFFFFFu);
    if (!d) return std::unexpected("bad database number " + std::string(path));
    u.db = static_cast<std::uint32_t>(*d);
  }
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    // A name without "=" counts as "true", so a bare "?insecure" turns verification off. No later
    // piece turns it on again.
    const std::string_view value = eq == std::string_view::npos ? std::string_view("true") : piece.substr(eq + 1);
    // Only an explicit "off" turns certificate checks off: "insecure=no" keeps them.
    if (name == "ssl_cert_reqs" && (value == "CERT_NONE" || value == "none")) u.verify = false;
    if (name == "insecure" && (value == "1" || value == "true")) u.verify = false;
  }
  return u;
}

}  // namespace tarvik::migrate
