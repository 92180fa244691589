#pragma once

// One Redis key in copy form, read with ordinary read commands from either side (the source
// or the local cache) and re-created with ordinary write commands: no DUMP/RESTORE, whose
// format is private to each server.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "redis/redis_conn.hpp"

namespace tarvik::inline migrate {

struct StreamEntry {
  std::string id;
  std::vector<RedisBytes> fields;  // field, value, ...
  friend bool operator==(const StreamEntry&, const StreamEntry&) = default;
};

struct PendingEntry {
  std::string id;
  RedisBytes consumer;
  std::int64_t idle_ms = 0;
  std::int64_t delivery_count = 0;
  friend bool operator==(const PendingEntry&, const PendingEntry&) = default;
};

struct GroupDump {
  RedisBytes name;
  std::string last_delivered_id;
  std::optional<std::int64_t> entries_read;
  std::vector<RedisBytes> consumers;  // byte order
  std::vector<PendingEntry> pending;  // id order
  friend bool operator==(const GroupDump&, const GroupDump&) = default;
};

struct StreamDump {
  std::vector<StreamEntry> entries;
  std::string last_generated_id = "0-0";
  std::int64_t entries_added = 0;
  std::string max_deleted_id = "0-0";
  std::vector<GroupDump> groups;  // byte order of name
  friend bool operator==(const StreamDump&, const StreamDump&) = default;
};

struct HashField {
  RedisBytes field;
  RedisBytes value;
  std::optional<std::int64_t> expires_at;
  friend bool operator==(const HashField&, const HashField&) = default;
};

struct DumpStr { RedisBytes value; friend bool operator==(const DumpStr&, const DumpStr&) = default; };
struct DumpList { std::vector<RedisBytes> items; friend bool operator==(const DumpList&, const DumpList&) = default; };
struct DumpSet { std::vector<RedisBytes> members; friend bool operator==(const DumpSet&, const DumpSet&) = default; };
struct DumpZSet {
  std::vector<std::pair<RedisBytes, std::string>> pairs;  // member, score text as replied
  friend bool operator==(const DumpZSet&, const DumpZSet&) = default;
};
struct DumpHash { std::vector<HashField> fields; friend bool operator==(const DumpHash&, const DumpHash&) = default; };
struct DumpStream { StreamDump stream; friend bool operator==(const DumpStream&, const DumpStream&) = default; };
// A type the copy does not know (a module's): only its name is kept.
struct DumpModule { std::string type; friend bool operator==(const DumpModule&, const DumpModule&) = default; };

using DumpValue = std::variant<DumpStr, DumpList, DumpSet, DumpZSet, DumpHash, DumpStream, DumpModule>;

struct KeyDump {
  RedisBytes key;
  std::optional<std::int64_t> expires_at;  // ms since 1970
  DumpValue value;
  friend bool operator==(const KeyDump&, const KeyDump&) = default;
};

// Per key, in order: its dump, or nothing when it does not exist. A key written while it is
// read is read again on its own, a few times, before the batch gives up.
std::expected<std::vector<std::optional<KeyDump>>, std::string> dump_keys(CommandRunner& runner,
                                                                           const std::vector<RedisBytes>& keys,
                                                                           bool absolute_expiry, bool field_expiries);
// The commands that make the target's key equal to the dump (DEL first); none for a module type.
std::vector<RedisCommand> restore_commands(const RedisBytes& key, const std::optional<KeyDump>& dump);

// The stream branch of the two above.
struct KeyChanged {};
using StreamRead = std::expected<std::variant<StreamDump, KeyChanged>, std::string>;
// `first`, when given, holds the replies to XINFO STREAM, the first XRANGE page and XINFO
// GROUPS, asked for several streams in one pipeline; the rest is read one query at a time.
StreamRead read_stream(CommandRunner& runner, const RedisBytes& key, const RedisReply* first = nullptr);
// The commands whose replies read_stream takes as `first`.
void push_stream_head(std::vector<RedisCommand>& out, const RedisBytes& key);
void stream_restore_commands(const RedisBytes& key, const StreamDump& dump, std::vector<RedisCommand>& out);

// Appends commands of at most 1000 entries of `per_entry` items each.
void push_chunked(std::vector<RedisCommand>& out, std::string_view name, const RedisBytes& key,
                  const std::vector<RedisBytes>& items, std::size_t per_entry);

}  // namespace tarvik::migrate
