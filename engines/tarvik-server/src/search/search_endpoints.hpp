/*
 * Builds route handlers that each share ownership of the application state; those that manage
 * indexes refuse callers that are not admins.
 */
#pragma once

// The handlers of {p}/search and {p}/search/indexes.

#include <memory>

#include "runtime/app_state.hpp"
#include "http/http.hpp"

namespace tarvik::server {

// A caller that is not an admin needs a tenant; limit=abc falls back to 20.
Handler search_handler(std::shared_ptr<AppState> state);
Handler list_search_indexes_handler(std::shared_ptr<AppState> state);
Handler create_search_index_handler(std::shared_ptr<AppState> state);
Handler drop_search_index_handler(std::shared_ptr<AppState> state);
Handler rebuild_search_index_handler(std::shared_ptr<AppState> state);

}  // namespace tarvik::server
