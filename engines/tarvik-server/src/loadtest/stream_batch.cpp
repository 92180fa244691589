/*
 * Reads the partition and offset out of JSON messages, folds them into a map of the highest offset
 * per partition, and wraps results as request bodies. Missing or unusable members become defaults
 * instead of errors, and the running state lives in the caller's map.
 */
#include "loadtest/stream_batch.hpp"

#include <algorithm>
#include <cstdint>

namespace tarvik::server::stream_batch {

using json::JsonObject;
using json::JsonValue;

const JsonValue& member(const JsonValue& v, std::string_view key) {
  // Static, so the reference handed back for a missing member stays valid after the call.
  static const JsonValue null_value;
  const JsonValue* m = v.find(key);
  return m ? *m : null_value;
}

std::string partition_key(const JsonValue& message) {
  const JsonValue& p = member(message, "partition");
  if (p.kind() == JsonValue::Kind::U64) return std::to_string(p.as_u64());
  if (p.kind() == JsonValue::Kind::I64 && p.as_i64() >= 0) return std::to_string(p.as_i64());
  return "0";
}

std::int64_t offset_of(const JsonValue& message) {
  const JsonValue& o = member(message, "offset");
  if (o.kind() == JsonValue::Kind::I64) return o.as_i64();
  // A larger value would turn negative in the cast, so it counts as 0.
  if (o.kind() == JsonValue::Kind::U64 && o.as_u64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(o.as_u64());
  return 0;
}

void keep_highest(std::map<std::string, std::int64_t>& acks, const JsonValue& message) {
  // The entry is created even when the message has no usable offset. Offsets 7 then 5 leave 7.
  auto [it, fresh] = acks.try_emplace(partition_key(message), 0);
  it->second = std::max(it->second, offset_of(message));
}

JsonValue offsets_body(const std::map<std::string, std::int64_t>& acks) {
  JsonObject offsets;
  for (const auto& [p, o] : acks) offsets.set(p, JsonValue(o));
  JsonObject body;
  body.set("offsets", JsonValue(std::move(offsets)));
  return JsonValue(std::move(body));
}

JsonValue records_body(JsonValue::Array records) {
  JsonObject body;
  body.set("records", JsonValue(std::move(records)));
  return JsonValue(std::move(body));
}

}  // namespace tarvik::server::stream_batch
