#include "tarvik-server/wire/startup.hpp"

#include <string>

#include "vellistor/try.hpp"

namespace tarvik::server {

std::string StartupMessage::requested_database() const {
  if (auto it = parameters.find("database"); it != parameters.end()) return it->second;
  if (auto it = parameters.find("user"); it != parameters.end()) return it->second;
  return {};
}

std::string StartupMessage::application_name() const {
  auto it = parameters.find("application_name");
  return it == parameters.end() ? std::string() : it->second;
}

std::string UnsupportedProtocol::message() const {
  return "unsupported protocol " + std::to_string(code >> 16) + "." + std::to_string(code & 0xFFFF);
}

WireResult<StartupMessage> pg_read_startup_parameters(std::string_view rest) {
  StartupMessage m;
  BodyCursor cur{rest};
  while (!cur.at_end() && cur.body[cur.pos] != '\0') {
    auto name = TARVIK_TRY(pg_read_cstring(cur));
    auto value = TARVIK_TRY(pg_read_cstring(cur));
    m.parameters.insert_or_assign(std::move(name), std::move(value));
  }
  return m;
}

WireResult<StartupRequest> pg_read_startup(std::string_view body) {
  BodyCursor cur{body};
  const std::int32_t code = TARVIK_TRY(pg_read_i32(cur));
  switch (code) {
    case kSslRequestCode: return StartupRequest(SslRequest{});
    case kGssEncRequestCode: return StartupRequest(GssEncRequest{});
    case kCancelRequestCode: {
      CancelRequest c;
      c.process_id = TARVIK_TRY(pg_read_i32(cur));
      c.secret = TARVIK_TRY(pg_read_i32(cur));
      return StartupRequest(c);
    }
    case kProtocol30Code: return StartupRequest(TARVIK_TRY(pg_read_startup_parameters(body.substr(4))));
    default: return StartupRequest(UnsupportedProtocol{code});
  }
}

}  // namespace tarvik::server
