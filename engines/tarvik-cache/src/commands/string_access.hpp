#pragma once

// How the string and bitmap commands read and store string values.

#include "tarvik-cache/state.hpp"

namespace tarvik::cache {

enum class ExpiryKind { None, At, Keep };
struct ExpiryChoice {
  ExpiryKind kind = ExpiryKind::None;
  std::uint64_t at = 0;
};

using StrRead = std::expected<std::optional<Bytes>, CacheError>;

// A counted read of a key as a string; a HyperLogLog reads as its dense bytes.
StrRead read_string(CacheState& st, const Bytes& key, std::uint64_t now);
// Replaces the key's value with a string and queues its keyspace event, "set" unless the
// command has its own name for the change (INCRBY, APPEND, SETBIT...); the OOM reply when
// there is no room.
RespReply store_string(CacheState& st, const Bytes& key, Bytes bytes, ExpiryChoice exp, std::uint64_t now,
                       const char* event = "set");
// store_string for a caller that has just looked the key up: `live` is its live entry or null.
RespReply store_string_found(CacheState& st, Entry* live, const Bytes& key, Bytes bytes, ExpiryChoice exp,
                             const char* event = "set");

}  // namespace tarvik::cache
