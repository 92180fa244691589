#pragma once

// The endpoints of a database's change events: the recent events, the live flow over a web
// socket and the change records read by sequence.

#include <memory>

#include "http/http.hpp"
#include "runtime/app_state.hpp"

namespace tarvik::server {

Handler flow_handler(std::shared_ptr<AppState> state);
Handler flow_ws_handler(std::shared_ptr<AppState> state);

}  // namespace tarvik::server
