/*
 * Reads the change log of a local or a spread database through one visitor, and works out
 * separately, from the records read, whether trimming cost the reader any.
 */
#include "stream/change_records.hpp"

#include <string>
#include <limits>

#include "tarvik-storage/database.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-core/session/spread_database.hpp"

namespace tarvik::server {

std::expected<std::vector<values::Change>, ErrorNote> change_records_read(const ChangeSource& database,
                                                                        std::uint64_t since, std::uint64_t limit) {
  // Where size_t is narrower than 64 bits, a large limit is capped instead of wrapping to a small
  // one.
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max()));
  auto read = std::visit([&](const auto& db) { return db->read_changes(since, count); }, database);
  if (!read) return std::unexpected(note_of(std::move(read.error())));
  return std::move(*read);
}

std::optional<ErrorNote> trimmed_changes_note(std::uint64_t since, const std::vector<values::Change>& read) {
  // With `since` 5 and a first record of 9, changes 6 to 8 are reported; a first record of 6
  // reports none.
  if (since == 0 || read.empty() || read.front().seq <= since + 1) return std::nullopt;
  const std::uint64_t oldest = read.front().seq;
  return ErrorNote{"changes " + std::to_string(since + 1) + " to " + std::to_string(oldest - 1) +
                       " were trimmed from the log; the oldest kept is " + std::to_string(oldest),
                   sqlstate::object_not_in_prerequisite_state};
}

}  // namespace tarvik::server
