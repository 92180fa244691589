#pragma once

// Which API key a protocol login's password names, and whether it opens the database the login
// asked for: a key of that database, or one of the server's admin keys for any database that
// exists, never a revoked key. The member that keeps the database's keys decides: its own
// PostgreSQL front, or the home of a spread database asked by another member.

#include <expected>
#include <memory>
#include <string>

#include "tarvik-storage/database.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-values/sql_error.hpp"

namespace tarvik::server {

struct LoginKey {
  ResolvedKey key;
  std::shared_ptr<Database> database;
};

// Every refusal of the password itself is the one 28P01 answer, so a client cannot learn which
// rule failed; a good key learns that a name does not exist (3D000). Blocks on the engine.
std::expected<LoginKey, values::SqlError> login_key(Engine& engine, const std::string& credential,
                                                    const std::string& database);

}  // namespace tarvik::server
