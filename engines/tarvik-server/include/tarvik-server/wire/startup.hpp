#pragma once

// The start-up packet of a PostgreSQL connection: the request code and, for protocol 3.0, the
// start-up parameters.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tarvik-server/wire/frontend.hpp"

namespace tarvik::server {

inline constexpr std::int32_t kCancelRequestCode = 80877102;
inline constexpr std::int32_t kSslRequestCode = 80877103;
inline constexpr std::int32_t kGssEncRequestCode = 80877104;
inline constexpr std::int32_t kProtocol30Code = 196608;

// The one-byte answers to SSLRequest and GSSENCRequest, sent without type or length.
inline constexpr char kSslAccepted = 'S';
inline constexpr char kSslRefused = 'N';

struct SslRequest {};
struct GssEncRequest {};
struct CancelRequest {
  std::int32_t process_id = 0;
  std::int32_t secret = 0;
};

struct StartupMessage {
  std::map<std::string, std::string> parameters;  // a repeated name keeps its last value

  // "database"; without it "user"; without both the empty text. An empty "database" stays empty.
  std::string requested_database() const;
  std::string application_name() const;
  // A run-time setting the client asked for at start-up: a parameter of that name, else the
  // last "-c name=value" (or "--name=value") in "options", whose words are split at white
  // space and take a character after a backslash as it is. None when it asked for none.
  std::optional<std::string> setting(std::string_view name) const;
};

struct UnsupportedProtocol {
  std::int32_t code = 0;
  // "unsupported protocol 3.2": the high 16 bits (signed) and the low 16 bits.
  std::string message() const;
};

using StartupRequest = std::variant<SslRequest, GssEncRequest, CancelRequest, StartupMessage, UnsupportedProtocol>;

// The body of a start-up packet (after its length): "short message" under 4 bytes; a parameter
// without its zero byte is "unterminated string"; a body without the final zero is accepted.
WireResult<StartupRequest> pg_read_startup(std::string_view body);

// The parameters of a StartupMessage body after its request code.
WireResult<StartupMessage> pg_read_startup_parameters(std::string_view rest);

}  // namespace tarvik::server
