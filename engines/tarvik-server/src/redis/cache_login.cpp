/*
 * Turns a credential into a database and a session identity, refusing it with a ready answer text
 * otherwise.
 */
#include "redis/cache_login.hpp"

namespace tarvik::server {

cache::SessionIdentity cache_user_name(const CachePrincipal& p) {
  cache::SessionIdentity id;
  if (p.admin) {
    id.user = p.key_id ? "key:" + *p.key_id : "default";
    // An admin key acting as another role keeps its key user name but loses the admin right.
    id.admin = !p.run_as;
    return id;
  }
  // A tenant takes precedence over the role, so callers of one tenant share a namespace whatever
  // their roles.
  id.name_space = p.tenant ? "tenant:" + *p.tenant + ":" : "role:" + p.role + ":";
  id.user = p.key_id ? "token:" + p.role + ":" + *p.key_id : "default";
  id.admin = false;
  return id;
}

std::expected<CacheLogin, std::string> check_cache_credential(const CacheAuthenticator& auth,
                                                              std::string_view credential) {
  for (char c : credential) {
    // Unsigned, so bytes above 127 are not mistaken for control characters.
    auto b = static_cast<unsigned char>(c);
    if ((b < 32 && b != '\t') || b == 127) return std::unexpected(std::string(wrongpass_text));
  }
  auto principal = auth.authenticate(credential);
  if (!principal) return std::unexpected(std::string(wrongpass_text));
  if (principal->database.empty() || principal->database == "system")
    return std::unexpected(std::string(server_key_text));
  return CacheLogin{principal->database, cache_user_name(*principal)};
}

}  // namespace tarvik::server
