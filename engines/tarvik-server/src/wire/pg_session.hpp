#pragma once

#include "access/login_deadline.hpp"

// One PostgreSQL session from its StartupMessage on: the cleartext password exchange, the
// greeting and the message loop. Written once over PgStream, so plain and TLS connections
// share it.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarvik-server/wire/startup.hpp"
#include "wire/pg_listener.hpp"
#include "wire/pg_stream.hpp"
#include "wire/wire_session.hpp"

namespace tarvik::server {

struct SessionIdentity {
  std::shared_ptr<Database> database;
  std::shared_ptr<core::SpreadDatabase> spread;
  Principal principal;
};

struct FatalAnswer {
  std::string code;
  std::string message;
};

// The password is an API key secret: a key of the requested database, or one of the server's
// admin keys for any existing database; never a revoked key. Every refusal of the key gets the
// same 28P01 answer, so a client cannot learn which rule failed. Blocks on the engine.
std::expected<SessionIdentity, FatalAnswer> pg_check_password(Engine& engine, const std::string& credential,
                                                              const std::string& database);

// `login`, when given, is disarmed once the password has passed.
asio::awaitable<void> pg_session(PgStream& stream, PgMessageReader& reader, const StartupMessage& startup,
                                 const PgServerContext& ctx, LoginDeadline* login = nullptr);

}  // namespace tarvik::server
