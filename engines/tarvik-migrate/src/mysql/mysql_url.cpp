#include "mysql/mysql_url.hpp"

#include <charconv>

#include "sql/source_text.hpp"

namespace tarvik::inline migrate {
namespace {

constexpr std::string_view kShape = "a MySQL source URL is mysql://user:password@host:port/database";

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

template <class T>
bool parse_number(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

}  // namespace

std::string MysqlUrl::address() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

SourceResult<MysqlUrl> parse_mysql_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected(std::string(kShape));
  std::string_view rest = url.substr(sep + 3);
  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view path;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  MysqlUrl out;
  // The user info ends at the last "@": an unencoded "@" in a password stays in it.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const auto colon = info.find(':');
    auto user = percent_decode(info.substr(0, colon));
    auto password = colon == std::string_view::npos ? std::optional<std::string>("") : percent_decode(info.substr(colon + 1));
    if (!user || !password) return std::unexpected("the user or password of the MySQL source URL has a bad %-escape");
    out.user = std::move(*user);
    out.password = std::move(*password);
  }
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string(kShape));
    out.host = std::string(rest.substr(1, close - 1));
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(std::string(kShape));
      port = after.substr(1);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    out.host = std::string(rest.substr(0, colon));
    port = rest.substr(colon + 1);
  } else {
    out.host = std::string(rest);
  }
  if (out.host.empty()) out.host = "127.0.0.1";
  if (!port.empty() && (!parse_number(port, out.port) || out.port == 0 || out.port > 65535))
    return std::unexpected("the port of the MySQL source URL is not a number from 1 to 65535");
  auto database = percent_decode(path);
  if (!database || database->empty() || database->find('/') != std::string::npos)
    return std::unexpected("the MySQL source URL names no database: " + std::string(kShape));
  out.database = std::move(*database);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (key == "server_id") {
      std::uint32_t id = 0;
      if (!parse_number(value, id) || id == 0) return std::unexpected("server_id of the MySQL source URL is not a number from 1 to 4294967295");
      out.server_id = id;
    }
  }
  return out;
}

}  // namespace tarvik::migrate
