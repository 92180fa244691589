#pragma once

// Logging a Redis-protocol connection in: a connection secret resolves to a caller, the caller
// must belong to a database other than the system one, and its identity gives the session's
// key namespace, user name and admin right.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarvik-cache/session.hpp"

namespace tarvik::server {

// What a credential resolves to, as far as the cache needs it.
struct CachePrincipal {
  bool admin = false;   // an admin API key
  bool run_as = false;  // acting as another role
  std::string role;
  std::optional<std::string> tenant;
  std::optional<std::string> key_id;
  std::string database;  // empty: bound to no database
};

// Resolves a credential (an API key secret or a signed token). The server's credential code
// plugs in here; a server without one refuses every credential.
class CacheAuthenticator {
 public:
  virtual ~CacheAuthenticator() = default;
  virtual std::optional<CachePrincipal> authenticate(std::string_view credential) const = 0;
};

class RefuseAllAuthenticator final : public CacheAuthenticator {
 public:
  std::optional<CachePrincipal> authenticate(std::string_view) const override { return std::nullopt; }
};

inline constexpr std::string_view wrongpass_text = "WRONGPASS invalid username-password pair or user is disabled.";
inline constexpr std::string_view server_key_text =
    "WRONGPASS use a database's connection secret, not a server key";

// The namespace, user and admin right of a caller.
cache::SessionIdentity cache_user_name(const CachePrincipal& p);

struct CacheLogin {
  std::string database;
  cache::SessionIdentity identity;
};

// The checks of a login and of a later AUTH: the credential's bytes, its resolution and its
// database. The error is the whole WRONGPASS text to answer.
std::expected<CacheLogin, std::string> check_cache_credential(const CacheAuthenticator& auth,
                                                              std::string_view credential);

}  // namespace tarvik::server
