#pragma once

// Reading a database's durable change log from a sequence on, for the readers that follow it
// (the change WebSocket, the change feed endpoint). Blocking: run it on the blocking pool.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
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

// What a reader that asked for the changes after `since` and got `read` has lost to the trim of
// the log, if anything: sequences have no holes and the trim takes the oldest, so a first record
// above since + 1 means those between are gone. The note names them and the oldest change kept
// (55000, short enough for a WebSocket close reason). A reader at 0 asks for whatever is kept
// and lacks nothing.
std::optional<ErrorNote> trimmed_changes_note(std::uint64_t since, const std::vector<values::Change>& read);

}  // namespace tarvik::server
