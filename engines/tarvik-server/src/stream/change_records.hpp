#pragma once

// Reading a database's durable change log from a sequence on, for the readers that follow it
// (the change WebSocket, the change feed endpoint). Blocking: run it on the blocking pool.

#include <cstdint>
#include <expected>
#include <memory>
#include <variant>
#include <vector>

#include "http/error_note.hpp"
#include "tarvik-values/catalog/records.hpp"

namespace tarvik::inline storage {
class Database;
}  // namespace tarvik::storage
namespace tarvik::core {
class SpreadDatabase;
}  // namespace tarvik::core

namespace tarvik::server {

// A database as change readers follow it: local, or spread over the cluster.
using ChangeSource = std::variant<std::shared_ptr<Database>, std::shared_ptr<core::SpreadDatabase>>;

// The change records whose sequence is greater than `since`, in sequence order, at most `limit`.
std::expected<std::vector<values::Change>, ErrorNote> change_records_read(const ChangeSource& database,
                                                                        std::uint64_t since, std::uint64_t limit);

}  // namespace tarvik::server
