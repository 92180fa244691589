#pragma once

// The persisted JSON forms of the cache: keyspace entries (snapshot values, journal keyset
// records, DUMP payloads) and the settings. Byte strings are arrays of byte values, never JSON
// strings, so any content survives; ordered maps are arrays of [key, value] pairs.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarvik-cache/state.hpp"

namespace tarvik::cache {

struct EntryRecord {
  CacheValue data;
  std::optional<std::uint64_t> expires_at;
};

void entry_to_json(std::string& out, const CacheValue& value, std::optional<std::uint64_t> expires_at);
std::expected<EntryRecord, std::string> entry_from_json(std::string_view text);

std::string config_to_json(const Config& c);
std::expected<Config, std::string> config_from_json(std::string_view text);

}  // namespace tarvik::cache
