/*
 * Turns a stored record into the JSON that readers get, and a JSON element of a publish body into
 * the record to store. Outbound, each field is written on its own and the bytes of the value go
 * under either "data" or "value". Inbound, the keys present in the element decide whether its
 * parts or its whole text become the record. Neither direction touches the log or keeps state.
 */
#include "stream/record_json.hpp"

#include <limits>

#include "stream/stream_access.hpp"
#include "tarvik-values/datetime.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {
namespace {

using json::JsonObject;
using json::JsonValue;

std::string lossy(const stream::Bytes& bytes) { return stream::utf8_lossy(bytes); }

stream::Bytes bytes_of(std::string_view text) { return stream::Bytes(text.begin(), text.end()); }

// RFC 3339 of the millisecond timestamp; null where the microseconds leave 64 bits.
JsonValue at_of(std::int64_t ms) {
  // The bound is 9223372036854775 ms; one more would overflow the signed multiplication by 1000
  // below, which is undefined behaviour.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000;
  if (ms > limit || ms < -limit) return JsonValue();
  return JsonValue(values::format_timestamp(ms * 1000));
}

}  // namespace

JsonValue record_to_json(const stream::StreamRecord& r, std::uint32_t partition) {
  JsonObject o;
  o.set("at", at_of(r.timestamp));
  o.set("control", r.control ? JsonValue(*r.control) : JsonValue());
  // Both start as JSON null and at most one is filled: the bytes {"a":1} parse and go to "data",
  // while hello does not parse and goes to "value" as a string.
  JsonValue data, value;
  if (r.value) {
    std::string text = lossy(*r.value);
    // A JSON text whose numbers the floats would change is answered as the text it is.
    std::vector<std::string_view> inexact;
    auto parsed = json::parse_json_value(text, inexact);
    if (parsed && inexact.empty())
      data = std::move(*parsed);
    else
      value = JsonValue(std::move(text));
  }
  o.set("data", std::move(data));
  JsonObject headers;
  for (const auto& h : r.headers) headers.set(h.name, JsonValue(lossy(h.value)));
  o.set("headers", std::move(headers));
  o.set("key", r.key ? JsonValue(lossy(*r.key)) : JsonValue());
  o.set("offset", JsonValue(r.offset));
  o.set("partition", JsonValue(partition));
  o.set("timestamp", JsonValue(r.timestamp));
  o.set("value", std::move(value));
  return JsonValue(std::move(o));
}

std::expected<PublishRecord, ErrorNote> publish_record_from_json(const JsonValue& element) {
  PublishRecord out;
  stream::NewRecord& rec = out.record;
  const JsonValue* value = element.find("value");
  const JsonValue* data = element.find("data");
  const JsonValue* key = element.find("key");
  const JsonValue* headers = element.find("headers");
  if (!value && !data && !key && !headers) {
    rec.value = bytes_of(element.dump());
    return out;
  }
  // A string is stored without quotes and other JSON as its text: {"value":"x"} stores x,
  // {"data":"x"} stores "x" with its quotes. A null "value" without "data" leaves rec.value unset.
  if (value && value->is_string())
    rec.value = bytes_of(value->as_string());
  else if (!value && data)
    rec.value = bytes_of(data->dump());
  else if (value && !value->is_null())
    rec.value = bytes_of(value->dump());
  else if (value && data)
    rec.value = bytes_of("null");  // "value": null beside a "data": the text null, "data" unused
  if (key && !key->is_null()) rec.key = bytes_of(json_text_of(*key));
  if (headers && headers->is_object())
    for (const auto& m : headers->as_object()) rec.headers.push_back({m.key, bytes_of(json_text_of(m.value))});
  if (const JsonValue* p = element.find("partition"); p && !p->is_null()) {
    auto n = json_u64(p);
    if (!n) return std::unexpected(ErrorNote{"partition must be a number", sqlstate::invalid_parameter_value});
    out.partition = *n;
    // For 4294967296 rec.partition stays unset, so a caller has to look at out.partition to tell
    // this from no partition sent.
    if (*n <= std::numeric_limits<std::uint32_t>::max()) rec.partition = static_cast<std::uint32_t>(*n);
  }
  rec.timestamp = json_i64(element.find("timestamp"));
  return out;
}

}  // namespace tarvik::server
