#include "serve/backup_origin.hpp"

#include <string_view>

#include "tarvik-base/sqlstate.hpp"
#include "tarvik-storage/storage_tx.hpp"

namespace tarvik::server {

namespace {

// Trees and meta records of the system store alone: the list of databases and their keys,
// the console account, and the link that makes or resets it. A system store always has the
// account or a pending setup link.
constexpr std::string_view system_trees[] = {"databases", "key_databases", "operators"};
constexpr std::string_view system_meta[] = {"console_setup_code", "console_recovery_code"};
// Trees of a database alone: SQL is refused on the system store, so it never has them.
constexpr std::string_view database_trees[] = {"catalog", "data", "changes"};

struct Found {
  bool system = false;
  bool database = false;
};

std::expected<Found, values::SqlError> look(Database& copy) {
  const vellistor::ReadTxn reader = copy.store().begin_read();
  Found found;
  for (std::string_view tree : system_trees) found.system |= TARVIK_TRY(from_store(reader.root(tree))) != 0;
  for (std::string_view key : system_meta) found.system |= TARVIK_TRY(from_store(reader.get("meta", key))).has_value();
  for (std::string_view tree : database_trees) found.database |= TARVIK_TRY(from_store(reader.root(tree))) != 0;
  return found;
}

}  // namespace

std::expected<void, values::SqlError> check_backup_origin(Database& copy, bool into_system) {
  const Found found = TARVIK_TRY(look(copy));
  if (into_system && (found.database || !found.system))
    return std::unexpected(values::SqlError{
        sqlstate::invalid_parameter_value,
        "the backup is of a database, not of the system database; restore it with --database and that database's name"});
  if (!into_system && found.system)
    return std::unexpected(values::SqlError{sqlstate::invalid_parameter_value,
                                            "the backup is of the system database; restore it with --database system"});
  return {};
}

}  // namespace tarvik::server
