#pragma once

// The endpoints a replica calls on its primary (records, snapshot), the status of either side
// and the promotion of a replica.

#include <memory>

#include "http/http.hpp"
#include "runtime/app_state.hpp"

namespace tarvik::server {

Handler replication_records_handler(std::shared_ptr<AppState> state);
Handler replication_snapshot_handler(std::shared_ptr<AppState> state);
Handler replication_status_handler(std::shared_ptr<AppState> state);
Handler promote_handler(std::shared_ptr<AppState> state);

}  // namespace tarvik::server
