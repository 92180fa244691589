/*
 * Resolves a database name to a DatabaseRef, asking the spread lookup first and the local engine
 * only when that lookup succeeds with nothing, so a failed lookup is reported instead of being
 * answered from a local database.
 */
#include "endpoint/named_database.hpp"

#include "spread/spread_lookup.hpp"

#include "tarvik-storage/engine.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

std::expected<DatabaseRef, ErrorNote> open_named_database(AppState& state, const std::string& name) {
  auto spread = lookup_spread_database(state, name);
  if (!spread) return std::unexpected(note_of(std::move(spread.error())));
  if (*spread) return DatabaseRef(std::move(*spread));
  if (name == "system") return std::unexpected(ErrorNote{"the system database is read-only", sqlstate::insufficient_privilege});
  auto db = state.engine->database(name);
  if (!db) return std::unexpected(note_of(std::move(db.error())));
  return DatabaseRef(std::move(*db));
}

}  // namespace tarvik::server
