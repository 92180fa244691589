#pragma once

// The cache's credential source in serve: the same API keys and signed tokens as the HTTP API,
// resolved against the server's key stores. Blocking: it is called on the blocking pool.

#include <memory>

#include "runtime/app_state.hpp"
#include "access/caller.hpp"
#include "redis/cache_login.hpp"

namespace tarvik::server {

// What the cache needs of an authenticated caller (HTTP or Redis).
CachePrincipal cache_principal_of(const ApiCaller& caller);

class ServerCredentials final : public CacheAuthenticator {
 public:
  explicit ServerCredentials(std::weak_ptr<AppState> state) : state_(std::move(state)) {}
  std::optional<CachePrincipal> authenticate(std::string_view credential) const override;

 private:
  std::weak_ptr<AppState> state_;
};

}  // namespace tarvik::server
