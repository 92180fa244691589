#pragma once

// Which kind of database a backup holds, told from the records in it: the system store keeps
// the server's list of databases, the console account and its pending links, which no other
// database has; a database keeps tables and change records, which the read-only system store
// never has. A restore refuses a backup of the other kind, since either mix leaves a server
// whose keys, databases and data no longer match.

#include <expected>

#include "tarvik-storage/database.hpp"
#include "tarvik-values/sql_error.hpp"

namespace tarvik::server {

// Refuses `copy` unless it is the system store's (`into_system`) or a database's (otherwise).
std::expected<void, values::SqlError> check_backup_origin(Database& copy, bool into_system);

}  // namespace tarvik::server
