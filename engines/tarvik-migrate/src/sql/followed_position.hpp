#pragma once

// The source position a following job's applied changes end at, kept in the local database
// beside the rows: the same transaction writes both, so that a process killed between its
// commit and the job file's save starts again after the changes it applied. Only jobs that
// follow a table without a key keep it: replaying a keyed change is harmless (an upsert or a
// delete by key), replaying an insert of a keyless row doubles it.

#include <optional>
#include <string>
#include <string_view>

#include "tarvik-storage/database.hpp"

namespace tarvik::inline migrate {

inline constexpr std::string_view kFollowedPositions = "migration_positions";

// Makes the table of positions when it is not there yet; the error text when it cannot be.
std::optional<std::string> make_followed_positions(Database& db, const Principal& who);
// The statement that records `position` for the job, to run with the rows it follows.
StatementInput followed_position_statement(const std::string& job, const std::string& position);
// The position recorded for the job; none when there is none (or no table of positions).
std::optional<std::string> read_followed_position(Database& db, const Principal& who, const std::string& job);
// Removes the job's position, and the table once no job keeps one there.
void forget_followed_position(Database& db, const Principal& who, const std::string& job);

}  // namespace tarvik::migrate
