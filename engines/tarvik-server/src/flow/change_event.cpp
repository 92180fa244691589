/*
 * Builds flow events and writes them as JSON, either appended as text or as a JSON value, both fed
 * by the same member walk. It also holds the clock reading and the strict number parser used
 * around events.
 */
#include "flow/change_event.hpp"

#include <chrono>

#include "tarvik-json/writer.hpp"

namespace tarvik::server {

namespace {

// One walk over the members for both writers, so that they cannot disagree.
template <class Out>
void visit_members(const ChangeEvent& e, Out&& out) {
  out("id", json::JsonValue(e.id));
  out("atMs", json::JsonValue(e.at_ms));
  out("kind", json::JsonValue(e.kind));
  out("from", json::JsonValue(e.from));
  out("to", json::JsonValue(e.to));
  if (e.table) out("table", json::JsonValue(*e.table));
  if (e.op) out("op", json::JsonValue(*e.op));
  if (e.row) out("row", json::JsonValue(*e.row));
  if (e.change) out("change", json::JsonValue(*e.change));
  if (e.stream) out("stream", json::JsonValue(*e.stream));
  if (e.partition) out("partition", json::JsonValue(std::uint64_t{*e.partition}));
  if (e.offset) out("offset", json::JsonValue(*e.offset));
  if (e.count) out("count", json::JsonValue(*e.count));
  if (e.ms) out("ms", json::JsonValue(*e.ms));
  // Written even when true, unlike the optional members, so a reader of the JSON need not assume a
  // default.
  out("ok", json::JsonValue(e.ok));
  if (e.detail) out("detail", json::JsonValue(*e.detail));
}

}  // namespace

void ChangeEvent::write_json(std::string& out) const {
  json::JsonWriter w(160);
  w.begin_object();
  visit_members(*this, [&](std::string_view key, const json::JsonValue& v) {
    w.key(key);
    w.value(v);
  });
  w.end_object();
  // Appended, not assigned: whatever the caller already put in the string stays in front of the
  // object.
  out += w.view();
}

json::JsonValue ChangeEvent::to_json() const {
  json::JsonObject o;
  visit_members(*this, [&](std::string_view key, json::JsonValue v) { o.set(std::string(key), std::move(v)); });
  return json::JsonValue(std::move(o));
}

ChangeEvent make_change_event(std::string kind, std::string from, std::string to) {
  ChangeEvent e;
  e.kind = std::move(kind);
  e.from = std::move(from);
  e.to = std::move(to);
  return e;
}

std::uint64_t unix_now_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // stamp.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<std::uint64_t> parse_optional_u64(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  if (s.starts_with('+')) s.remove_prefix(1);
  // Checked after the sign is dropped, so that "+" alone is refused just as empty text is.
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161, a next digit of 5
    // passes and gives 2^64 - 1, while 6 lowers the bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace tarvik::server
