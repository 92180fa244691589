/*
 * Turns a login's credential into an API caller using the server state, then reduces that caller
 * to the principal the cache needs.
 */
#include "redis/server_credentials.hpp"

#include "access/caller.hpp"

namespace tarvik::server {

CachePrincipal cache_principal_of(const ApiCaller& caller) {
  CachePrincipal p;
  p.admin = caller.principal.admin;
  p.run_as = caller.run_as;
  p.role = caller.principal.role;
  p.tenant = caller.principal.tenant;
  p.key_id = caller.principal.label;
  // A console session or a server key is bound to no database.
  if (caller.database && !caller.op) p.database = *caller.database;
  return p;
}

std::optional<CachePrincipal> ServerCredentials::authenticate(std::string_view credential) const {
  // Holds the state alive until the lookup returns; once it is gone, a credential is refused just
  // like an unknown one.
  auto state = state_.lock();
  if (!state) return std::nullopt;
  auto caller = resolve_credential(*state, std::string(credential));
  if (!caller) return std::nullopt;
  return cache_principal_of(*caller);
}

}  // namespace tarvik::server
