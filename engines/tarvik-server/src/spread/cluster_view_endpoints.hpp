#pragma once

// The cluster's view as the HTTP API shows it: this server's view of its cluster with what the
// mover is doing to each spread database, and the holders of the spread databases with their
// key counts.

#include <memory>

#include "http/http.hpp"
#include "runtime/app_state.hpp"

namespace tarvik::server {

Handler cluster_status_handler(std::shared_ptr<AppState> state);
Handler cluster_databases_handler(std::shared_ptr<AppState> state);

}  // namespace tarvik::server
