/*
 * Decides whether an already resolved caller may act on a database, and opens that database.
 * Handlers of administrative requests go through admin_target, which authenticates, checks admin
 * rights, settles the name and then opens the handle, stopping at the first refusal. The other
 * functions are the single steps of that path and keep no state of their own.
 */
#include "access/access.hpp"

#include "tarvik-storage/engine.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

namespace {
ErrorNote server_admin_note() { return {"this needs the server admin key or the console account", sqlstate::insufficient_privilege}; }
}  // namespace

std::expected<void, ErrorNote> require_admin(const ApiCaller& caller) {
  if (caller.principal.admin && !caller.run_as && (caller.key || caller.op)) return {};
  return std::unexpected(ErrorNote{"this needs an admin key", sqlstate::insufficient_privilege});
}

// An admin key bound to a database passes require_admin but not this: with database "shop" set, it
// administers "shop" and not the server.
bool is_server_admin(const ApiCaller& caller) {
  if (caller.run_as) return false;
  return caller.op || (caller.key && !caller.database && caller.principal.admin);
}

std::expected<void, ErrorNote> require_server_admin(const ApiCaller& caller) {
  if (is_server_admin(caller)) return {};
  return std::unexpected(server_admin_note());
}

std::expected<std::string, ErrorNote> resolve_database(const ApiCaller& caller, const PathParams& params) {
  // A name in the path wins over the key's own database, but may not differ from it: a key of
  // "shop" asking for "crm" is refused, admin or not.
  if (auto it = params.find("db"); it != params.end()) {
    if (caller.database && *caller.database != it->second)
      return std::unexpected(ErrorNote{"this key belongs to database \"" + *caller.database + "\"", sqlstate::insufficient_privilege});
    return it->second;
  }
  if (caller.database) return *caller.database;
  return std::unexpected(ErrorNote{"name the database: /v1/db/<name>/\u2026", sqlstate::invalid_parameter_value});
}

std::expected<std::shared_ptr<Database>, ErrorNote> require_database_access(AppState& state,
                                                                                  const ApiCaller& caller,
                                                                                  const std::string& name) {
  if (name == "system") {
    if (!is_server_admin(caller)) return std::unexpected(server_admin_note());
    // Success with a null pointer, so callers must test the pointer as well as the expected before
    // using it.
    return std::shared_ptr<Database>();
  }
  auto db = state.engine->database(name);
  if (!db) return std::unexpected(note_of(std::move(db.error())));
  return std::move(*db);
}

std::expected<std::shared_ptr<Database>, ErrorNote> open_writable_database(AppState& state,
                                                                                 const std::string& name) {
  if (name == "system") return std::unexpected(ErrorNote{"the system database is read-only", sqlstate::insufficient_privilege});
  // Without a cluster in this build no database can be on its way into one, so the engine's
  // own answer stands.
  auto db = state.engine->database(name);
  if (!db) return std::unexpected(note_of(std::move(db.error())));
  return std::move(*db);
}

asio::awaitable<std::expected<AdminTarget, ErrorNote>> admin_target(std::shared_ptr<AppState> state, Request& req,
                                                                    bool writable) {
  auto caller = co_await authenticate(state, req.headers);
  if (!caller) co_return std::unexpected(caller.error());
  // Checked before the name is resolved or opened, so a caller without admin rights gets the same
  // refusal whether or not the database exists.
  if (auto ok = require_admin(*caller); !ok) co_return std::unexpected(ok.error());
  auto name = resolve_database(*caller, req.params);
  if (!name) co_return std::unexpected(name.error());
  auto db = writable ? open_writable_database(*state, *name) : require_database_access(*state, *caller, *name);
  if (!db) co_return std::unexpected(db.error());
  // Turns the null that stands for the system store into a real handle, so AdminTarget users need
  // no special case.
  std::shared_ptr<Database> handle = *db ? std::move(*db) : state->engine->system_handle();
  co_return AdminTarget{std::move(*caller), std::move(*name), std::move(handle)};
}

}  // namespace tarvik::server
