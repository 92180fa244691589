#pragma once

#include <memory>

#include "runtime/app_state.hpp"
#include "http/http.hpp"

namespace tarvik::server {

struct BuiltRouter {
  std::shared_ptr<Router> router;  // routes, methods and body limits
  Service service;                 // the router inside its layers
};

// The route table of the HTTP API and its layers, in the order requests meet them.
BuiltRouter build_router(std::shared_ptr<AppState> state);

asio::awaitable<Reply> health_handler(Request& request);
asio::awaitable<Reply> no_such_endpoint(Request& request);

}  // namespace tarvik::server
