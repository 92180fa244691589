// HELLO [protover [AUTH username password] [SETNAME name]] -> the eight-entry map of the server
// and the connection. A valid version is switched at once, before any option is read, so a
// failing option still leaves the connection on the version it asked for.

#include "args.hpp"
#include "tarvik-cache/session.hpp"

namespace tarvik::cache {

namespace {

// One unsigned 8-bit decimal with at most one leading plus sign.
std::optional<unsigned> protocol_number(const Bytes& arg) {
  std::string_view s = arg;
  if (!valid_utf8(s)) return std::nullopt;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 3) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 255) return std::nullopt;
  return v;
}

}  // namespace

SessionOutcome Session::hello(const Argv& request) {
  if (request.size() >= 2) {
    auto v = protocol_number(request[1]);
    if (!v) return SessionOutcome::of(RespReply::error("ERR Protocol version is not an integer or out of range"));
    if (*v != 2 && *v != 3) return SessionOutcome::of(RespReply::error("NOPROTO unsupported protocol version"));
    protocol_ = static_cast<ProtocolVersion>(*v);
  }
  std::optional<Bytes> pending_name;
  for (std::size_t i = 2; i < request.size();) {
    std::string option = upper_arg(lossy_utf8(request[i]));
    if (option == "SETNAME") {
      if (i + 1 < request.size())
        pending_name = request[i + 1];
      else
        pending_name.reset();
      i += 2;
    } else if (option == "AUTH") {
      // The login HELLO was checked by the connection before this session existed; any later
      // one has its password checked here, and a pass changes nothing.
      if (!login_hello_) {
        if (i + 2 >= request.size())
          return SessionOutcome::of(
              RespReply::error("WRONGPASS invalid username-password pair or user is disabled."));
        if (auto refused = check_credential_(request[i + 2])) return SessionOutcome::of(std::move(*refused));
      }
      i += 3;
    } else {
      return SessionOutcome::of(RespReply::error("ERR Syntax error in HELLO option"));
    }
  }
  if (pending_name)
    if (auto refused = set_name(*pending_name)) return SessionOutcome::of(std::move(*refused));
  return SessionOutcome::of(RespReply::map({
      RespReply::bulk("server"), RespReply::bulk("redis"),
      RespReply::bulk("version"), RespReply::bulk("7.4.0"),
      RespReply::bulk("proto"), RespReply::integer_of(protocol_),
      RespReply::bulk("id"), RespReply::integer_of(static_cast<std::int64_t>(client_id_)),
      RespReply::bulk("mode"), RespReply::bulk("standalone"),
      RespReply::bulk("role"), RespReply::bulk("master"),
      RespReply::bulk("modules"), RespReply::array({}),
      RespReply::bulk("tarvik"), RespReply::bulk("0.2.9"),
  }));
}

}  // namespace tarvik::cache
