#pragma once

// A database's stream file lies beside its store and is sealed under the store's data key. A
// restore replaces the store alone, so a backup of another database (or of an earlier one of
// the same name) brings a data key under which the stream records kept there no longer open.

#include <expected>
#include <filesystem>
#include <string>

#include "tarvik-storage/database.hpp"
#include "tarvik-values/sql_error.hpp"

namespace tarvik::server {

// Refuses `copy` as the new store of database `name` in `data` when a stream record kept there
// would not open under the copy's data key. A stream file that cannot be read at all is no
// reason to refuse: no key would change that.
std::expected<void, values::SqlError> check_streams_stay_readable(const std::filesystem::path& data,
                                                                  const std::string& name, Database& copy);

}  // namespace tarvik::server
