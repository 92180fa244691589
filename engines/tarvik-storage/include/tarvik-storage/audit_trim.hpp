#pragma once

// The audit log's retention: the background pass that keeps each database's log within a count
// and an age.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include "tarvik-values/sql_error.hpp"

namespace tarvik::inline storage {

class Database;

// Removes the oldest audit entries beyond the newest `keep`, and those written before
// `before_micros` (microseconds since the epoch) when it is given, in batches as
// Database::trim_changes does; gives the number removed. The newest entry is always kept.
std::expected<std::uint64_t, SqlError> trim_audit(Database& db, std::uint64_t keep, std::optional<std::int64_t> before_micros,
                                                  std::chrono::milliseconds turn = std::chrono::seconds(2),
                                                  std::chrono::milliseconds budget = std::chrono::seconds(60));

}  // namespace tarvik::storage
