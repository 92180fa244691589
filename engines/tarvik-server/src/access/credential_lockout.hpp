#pragma once

// The lock-out of credentials sent on HTTP requests (bearer keys, signed tokens, Basic): a
// request whose credential was refused counts a failure for its client address and the database
// its path names; past the limit that address is answered 53400 for that database, right
// credential or not, until the window ends. Other addresses and other databases go on.

#include <memory>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "runtime/app_state.hpp"

namespace tarvik::server {

Service credential_lockout_layer(std::shared_ptr<AppState> state, Service inner);

// The database a request path names ("/v1/databases/{name}...", "/v1/db/{db}/..."); empty for
// the server's own paths.
std::string lockout_target(std::string_view path);

// The address a request's failures count under: the client behind a trusted proxy, else the
// peer itself.
std::string lockout_address(const Request& req);

}  // namespace tarvik::server
