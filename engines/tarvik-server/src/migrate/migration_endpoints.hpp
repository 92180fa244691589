#pragma once

// The migration endpoints under "/v1" and "/v1/db/{db}": start, inspect, cut-over, list,
// read, cancel, delete and rollback. Starting and inspecting reach out to a source the caller
// names, so they need the server's admin credential; the others need an admin credential of
// the database.

#include <memory>

#include "http/http.hpp"
#include "runtime/app_state.hpp"

namespace tarvik::server {

Handler start_migration_handler(std::shared_ptr<AppState> state);
Handler inspect_source_handler(std::shared_ptr<AppState> state);
Handler cutover_migration_handler(std::shared_ptr<AppState> state);
Handler list_migrations_handler(std::shared_ptr<AppState> state);
Handler get_migration_handler(std::shared_ptr<AppState> state);
Handler cancel_migration_handler(std::shared_ptr<AppState> state);
Handler delete_migration_handler(std::shared_ptr<AppState> state);
Handler rollback_migration_handler(std::shared_ptr<AppState> state);

}  // namespace tarvik::server
