#include "stream/change_records.hpp"

#include <limits>

#include "tarvik-storage/database.hpp"
#include "tarvik-core/session/spread_database.hpp"

namespace tarvik::server {

std::expected<std::vector<values::Change>, ErrorNote> change_records_read(const ChangeSource& database,
                                                                        std::uint64_t since, std::uint64_t limit) {
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max()));
  auto read = std::visit([&](const auto& db) { return db->read_changes(since, count); }, database);
  if (!read) return std::unexpected(note_of(std::move(read.error())));
  return std::move(*read);
}

}  // namespace tarvik::server
