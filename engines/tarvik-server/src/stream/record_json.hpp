#pragma once

// One stored record as JSON, the one form in which reads, deliveries and the stream WebSocket
// answer records, and a JSON element of a publish body as the record it publishes.
//
// A record JSON is {"at", "control", "data", "headers", "key", "offset", "partition",
// "timestamp", "value"}. Bytes are shown as UTF-8 with invalid sequences replaced by U+FFFD; a
// value is shown once: parsed under "data" when it is one JSON text, else as text under
// "value". Of headers with one name the last stored one shows.

#include <cstdint>
#include <expected>
#include <optional>

#include "http/error_note.hpp"
#include "tarvik-json/value.hpp"
#include "tarvik-stream/record.hpp"

namespace tarvik::server {

json::JsonValue record_to_json(const stream::StreamRecord& record, std::uint32_t partition);

// A record to publish; the partition is kept as sent, so that one beyond 32 bits can be
// refused as the partition the stream does not have.
struct PublishRecord {
  stream::NewRecord record;
  std::optional<std::uint64_t> partition;
};

// A non-object element, or an object with none of "value", "data", "key" and "headers", is
// published whole as its compact JSON text. Fails only with 22023 "partition must be a number".
std::expected<PublishRecord, ErrorNote> publish_record_from_json(const json::JsonValue& element);

}  // namespace tarvik::server
