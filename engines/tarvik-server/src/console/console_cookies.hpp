#pragma once

// The console's session travels in an HttpOnly cookie that scripts cannot read; every call
// that the cookie authenticates passes a guard first (a fixed header, which a cross-site form
// cannot send, and a same-origin test).

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/app_state.hpp"
#include "http/error_note.hpp"
#include "http/http.hpp"
#include "tarvik-values/catalog/records.hpp"

namespace tarvik::server {

inline constexpr std::string_view console_session_cookie_name = "tarvik_session";

// Secure when this server serves HTTPS itself, or a proxy in front says it did.
bool wants_secure_cookie(const AppState& state, const http::fields& headers);

// "tarvik_session=<token>; Path=/; HttpOnly; SameSite=Strict; Max-Age=<seconds left>[; Secure]"
std::string session_set_cookie(const std::string& token, std::uint64_t expires, bool secure,
                               std::uint64_t now_seconds);
std::string clear_session_cookie(bool secure);

// The answer of a cookie sign-in or sign-up: {"expiresAt","operator"} and the cookie.
Reply session_cookie(const values::Operator& op, const std::string& token, std::uint64_t expires, bool secure,
                     http::status status);

// The first non-empty "tarvik_session" value among the request's cookie headers.
std::optional<std::string> read_session_cookie(const http::fields& headers);

// 42501 "request refused" unless "x-tarvik-console: 1" is sent and any Origin names this host.
std::expected<void, ErrorNote> console_request_guard(const http::fields& headers);

// The console account as the API shows it: never the password hash.
std::string console_account_json(const values::Operator& op);
// {"expiresAt","operator","session"}: the token form of the /v1/console answers.
std::string console_session_json(const values::Operator& op, const std::string& token, std::uint64_t expires);

}  // namespace tarvik::server
