#pragma once

// A database's search indexes follow its change log by position. A restored store brings a
// log of its own: one that ends before the indexes' position has them built again from the
// tables, but a longer one (a backup of another database) would be followed from that position
// as if it went on the log the documents came from, and searches would answer with rows the
// database no longer holds.

#include <expected>
#include <filesystem>
#include <string>

#include "tarvik-values/sql_error.hpp"

namespace tarvik::server {

// Puts the search indexes of database `name` in `data` past every position a log can reach,
// so that the first pass after the restore builds them again from the restored tables. Done
// before the restored store takes its place: should the restore stop before that, the indexes
// are only built again from the tables they already followed. A search file that cannot be
// opened is left as it is; its indexes answer nothing either way.
std::expected<void, values::SqlError> rebuild_search_after_restore(const std::filesystem::path& data,
                                                                   const std::string& name);

}  // namespace tarvik::server
