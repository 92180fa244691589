#pragma once

// A database made on a member of a cluster with two or more members able to take slots is
// spread at once: its slots dealt over the members, slot 0 here, which becomes its home.

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/app_state.hpp"
#include "tarvik-values/sql_error.hpp"

namespace tarvik::server {

// None when the database stays local (no cluster, or fewer than two members to spread over);
// else the number of members that own slots of it.
boost::asio::awaitable<SqlResult<std::optional<std::size_t>>> create_spread_database(std::shared_ptr<AppState> state,
                                                                                   std::string name);

// Before a spread database's local record is dropped (on its home, where its drop is passed):
// the cluster forgets its layout, so every member moves its share aside, and this server lets
// go of its own share and handle. Nothing for a database that is not spread.
boost::asio::awaitable<SqlResult<void>> unspread_database(std::shared_ptr<AppState> state, std::string name);

}  // namespace tarvik::server
