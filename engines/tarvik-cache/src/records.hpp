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

// An entry laid flat: its bytes and scores side by side with their lengths, without the
// text. A snapshot takes every key this way while it holds the lock, about as fast as copying
// the value's bytes, and writes the text later without it: entry_image_to_json gives exactly
// what entry_to_json gives of the entry. Kinds with a nested layout (streams, HyperLogLogs,
// hashes with field expiries) are imaged as their text.
void entry_to_image(std::string& out, const CacheValue& value, std::optional<std::uint64_t> expires_at);
void entry_image_to_json(std::string& out, std::string_view image);
// The same image of a string, written at `p` into room of str_image_size bytes; a snapshot
// lays most keys down this way, each with its key in one piece of room.
inline std::size_t str_image_size(std::size_t value_size, bool has_expiry) {
  return 2 + (has_expiry ? 8 : 0) + value_size;
}
char* put_str_image(char* p, std::string_view value, std::optional<std::uint64_t> expires_at);
// The same image of a sorted set written a member at a time: its head, then each member.
void zset_image_head(std::string& out, std::optional<std::uint64_t> expires_at);
void zset_image_member(std::string& out, double score, std::string_view member);
// The same image of a list written a part at a time: its head, then its elements in order, a
// run of them from `from` on or one by one. An element never comes near the length field's
// limit: requests cap their arguments far below it.
void list_image_head(std::string& out, std::optional<std::uint64_t> expires_at);
void list_image_elements(std::string& out, const List::Items& items, std::size_t from, std::size_t count);
void list_image_element(std::string& out, std::string_view element);
// An upper bound of the text's length for an image of `image_size` bytes, for room made once.
inline std::size_t entry_json_bound(std::size_t image_size) { return 4 * image_size + 96; }

std::string config_to_json(const Config& c);
std::expected<Config, std::string> config_from_json(std::string_view text);

}  // namespace tarvik::cache
