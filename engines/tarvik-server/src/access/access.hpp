#pragma once

// Which database a request is about and whether its caller may act on it. Each check answers
// its result or the refusal that the handler returns unchanged.

#include <expected>
#include <map>
#include <memory>
#include <string>

#include "runtime/app_state.hpp"
#include "access/caller.hpp"
#include "http/error_note.hpp"
#include "http/http.hpp"
#include "tarvik-storage/database.hpp"

namespace tarvik::server {

using PathParams = std::map<std::string, std::string, std::less<>>;

// An admin key or the console operator, with no run-as in force.
std::expected<void, ErrorNote> require_admin(const ApiCaller& caller);
// The console operator or an admin key of the system store, with no run-as in force.
bool is_server_admin(const ApiCaller& caller);
std::expected<void, ErrorNote> require_server_admin(const ApiCaller& caller);
std::expected<std::string, ErrorNote> resolve_database(const ApiCaller& caller, const PathParams& params);
// None stands for the system store.
std::expected<std::shared_ptr<Database>, ErrorNote> require_database_access(AppState& state,
                                                                                  const ApiCaller& caller,
                                                                                  const std::string& name);
std::expected<std::shared_ptr<Database>, ErrorNote> open_writable_database(AppState& state,
                                                                                 const std::string& name);

// The database an administrative request names, after the admin check. The system store's own
// handle stands for "system" unless `writable`, which opens the database as a writer may
// (the system database refused with 42501).
struct AdminTarget {
  ApiCaller caller;
  std::string name;
  std::shared_ptr<Database> db;
};
asio::awaitable<std::expected<AdminTarget, ErrorNote>> admin_target(std::shared_ptr<AppState> state, Request& req,
                                                                    bool writable = false);

}  // namespace tarvik::server
