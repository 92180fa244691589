#pragma once

// One event of a database's flow: an edge from one node of the flow's graph to another, with a
// kind, an ok flag and a few optional facts. Numbered and stamped when published; immutable
// and shared by the ring and every subscriber afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarvik-json/value.hpp"

namespace tarvik::server {

struct ChangeEvent {
  std::uint64_t id = 0;
  std::uint64_t at_ms = 0;
  std::string kind;
  std::string from;
  std::string to;
  std::optional<std::string> table;
  std::optional<std::string> op;
  std::optional<std::string> row;
  std::optional<std::uint64_t> change;
  std::optional<std::string> stream;
  std::optional<std::uint32_t> partition;
  std::optional<std::int64_t> offset;
  std::optional<std::uint64_t> count;
  std::optional<double> ms;
  bool ok = true;
  std::optional<std::string> detail;

  // Compact JSON, members in the field order above, absent members left out (WebSocket text).
  void write_json(std::string& out) const;
  // The same members as a JSON value (whose objects sort their members by name).
  json::JsonValue to_json() const;
};

// Every optional member absent, ok true, id and stamp 0.
ChangeEvent make_change_event(std::string kind, std::string from, std::string to);

// Milliseconds since 1970 by the system clock; 0 before it.
std::uint64_t unix_now_millis();

// An optional "+" and one or more decimal digits that fit in 64 bits; none otherwise.
std::optional<std::uint64_t> parse_optional_u64(const std::optional<std::string_view>& text);

}  // namespace tarvik::server
