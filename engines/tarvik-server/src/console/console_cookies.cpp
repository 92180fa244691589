/*
 * Writes and reads the console's session cookie, shapes the JSON of an account and its session,
 * and tests whether a request may use the cookie. session_cookie puts the token in the Set-Cookie
 * header and leaves it out of the body, while console_session_json puts it in the body. Requests
 * that come back with the cookie are judged by console_request_guard and read by
 * read_session_cookie, both from the headers alone.
 */
#include "console/console_cookies.hpp"

#include "http/json_out.hpp"
#include "runtime/text.hpp"
#include "access/tokens.hpp"
#include "tarvik-values/datetime.hpp"
#include "tarvik-json/writer.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {
namespace {

// The first header of the name as visible ASCII text; a value that is not counts as absent.
std::optional<std::string_view> first_text(const http::fields& headers, std::string_view name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  std::string_view v(it->value().data(), it->value().size());
  if (!visible_ascii(v)) return std::nullopt;
  return v;
}

std::string expiry_text(std::uint64_t expires) {
  // The expiry is in seconds and format_timestamp takes microseconds, hence the factor of a
  // million.
  return values::format_timestamp(static_cast<std::int64_t>(expires) * 1000000);
}

}  // namespace

bool wants_secure_cookie(const AppState& state, const http::fields& headers) {
  if (state.http_tls) return true;
  auto it = headers.find("x-forwarded-proto");
  // The comparison is exact and case-sensitive, so "HTTPS" does not count.
  return it != headers.end() && std::string_view(it->value().data(), it->value().size()) == "https";
}

std::string session_set_cookie(const std::string& token, std::uint64_t expires, bool secure,
                               std::uint64_t now_seconds) {
  // The test keeps the unsigned difference from wrapping: expires 100 at now 130 gives Max-Age=0,
  // which ends the cookie, and not a huge age.
  const std::uint64_t left = expires > now_seconds ? expires - now_seconds : 0;
  return std::string(console_session_cookie_name) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
         std::to_string(left) + (secure ? "; Secure" : "");
}

std::string clear_session_cookie(bool secure) {
  // Name and path have to match those of session_set_cookie. A browser tells cookies apart by
  // name, domain and path, so with another path the live cookie would stay.
  return std::string(console_session_cookie_name) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0" +
         (secure ? "; Secure" : "");
}

std::string console_account_json(const values::Operator& op) {
  json::JsonWriter w;
  w.begin_object();
  w.key("createdAt");
  w.string(op.created_at);
  w.key("email");
  w.string(op.email);
  w.key("id");
  w.string(op.id);
  w.key("lastLoginAt");
  if (op.last_login_at)
    w.string(*op.last_login_at);
  else
    w.null();
  w.key("name");
  w.string(op.name);
  w.end_object();
  return std::move(w).take();
}

std::string console_session_json(const values::Operator& op, const std::string& token, std::uint64_t expires) {
  return "{\"expiresAt\":" + json_string(expiry_text(expires)) + ",\"operator\":" + console_account_json(op) +
         ",\"session\":" + json_string(token) + "}";
}

Reply session_cookie(const values::Operator& op, const std::string& token, std::uint64_t expires, bool secure,
                     http::status status) {
  Reply r = json_reply(status, "{\"expiresAt\":" + json_string(expiry_text(expires)) +
                                   ",\"operator\":" + console_account_json(op) + "}");
  r.msg.insert(http::field::set_cookie, session_set_cookie(token, expires, secure, unix_now_seconds()));
  return r;
}

std::optional<std::string> read_session_cookie(const http::fields& headers) {
  // Beast keeps fields of one name next to each other, so stepping on until the name changes
  // visits each Cookie header.
  for (auto it = headers.find(http::field::cookie); it != headers.end() && it->name() == http::field::cookie; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    if (!visible_ascii(value)) continue;
    while (!value.empty()) {
      auto semi = value.find(';');
      std::string_view piece = trim_ascii_space(value.substr(0, semi));
      // The rest is cut off before the piece is judged, so the `continue`s below cannot meet the
      // same piece again.
      value = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) continue;
      if (piece.substr(0, eq) != console_session_cookie_name) continue;
      std::string_view token = piece.substr(eq + 1);
      if (!token.empty()) return std::string(token);
    }
  }
  return std::nullopt;
}

std::expected<void, ErrorNote> console_request_guard(const http::fields& headers) {
  const ErrorNote refused{"request refused", sqlstate::insufficient_privilege};
  auto marker = headers.find("x-tarvik-console");
  if (marker == headers.end() || std::string_view(marker->value().data(), marker->value().size()) != "1")
    return std::unexpected(refused);
  auto origin = first_text(headers, "origin");
  // A request without an Origin passes on the marker header alone.
  if (!origin) return {};
  auto scheme_end = origin->find("://");
  std::string_view origin_host = scheme_end == std::string_view::npos ? std::string_view() : origin->substr(scheme_end + 3);
  std::string_view request_host;
  // A forwarded host replaces Host whenever it is present; an unreadable one gives an empty name
  // and does not fall back to Host.
  if (headers.find("x-forwarded-host") != headers.end())
    request_host = first_text(headers, "x-forwarded-host").value_or(std::string_view());
  else
    request_host = first_text(headers, "host").value_or(std::string_view());
  if (origin_host != request_host) return std::unexpected(refused);
  return {};
}

}  // namespace tarvik::server
