#pragma once

// How the load workloads' stream workers read a batch handed out by a consumer group and
// answer it: a message's members, its partition and offset, the offsets to acknowledge, and
// the body of a publish.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "tarvik-json/value.hpp"

namespace tarvik::server::stream_batch {

// The member, or null when the value has none.
const json::JsonValue& member(const json::JsonValue& v, std::string_view key);
// The message's "partition" in decimal when it is a non-negative integer, else "0".
std::string partition_key(const json::JsonValue& message);
// The message's "offset" when it is an integer in the signed range, else 0.
std::int64_t offset_of(const json::JsonValue& message);
// Keeps the highest offset of the message's partition (an entry starts at 0).
void keep_highest(std::map<std::string, std::int64_t>& acks, const json::JsonValue& message);
// {"offsets": {partition: offset, ...}}
json::JsonValue offsets_body(const std::map<std::string, std::int64_t>& acks);
// {"records": [...]}
json::JsonValue records_body(json::JsonValue::Array records);

}  // namespace tarvik::server::stream_batch
