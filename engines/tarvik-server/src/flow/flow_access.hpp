#pragma once

// The caller check of the flow's endpoints and the change feed: an admin of the database
// named, which must exist and may be written (the system database may not).

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "access/access.hpp"
#include "http/error_note.hpp"
#include "http/http.hpp"

namespace tarvik::server {

struct AppState;

// The database's name once the caller passed.
asio::awaitable<std::expected<std::string, ErrorNote>> flow_admin_database(const std::shared_ptr<AppState>& state,
                                                                           const http::fields& headers,
                                                                           const PathParams& params);

}  // namespace tarvik::server
