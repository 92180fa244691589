#pragma once

// What a Redis source is: product and version, cluster primaries and their slots, keys per
// database, data size, modules, and whether keyspace notifications can follow changes; and
// the inspection report made of it.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "redis/redis_conn.hpp"
#include "tarvik-migrate/source_model.hpp"

namespace tarvik::inline migrate {

struct SlotRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  std::size_t target = 0;  // index into RedisProbe::targets
};

struct RedisProbe {
  std::expected<std::string, std::string> notify = std::string();  // notify-keyspace-events, or why not
  RedisUrl url;
  std::vector<RedisUrl> targets;
  std::vector<SlotRange> slots;
  std::string name = "Redis";
  std::string version;
  std::vector<std::pair<std::uint32_t, std::int64_t>> dbs;
  std::vector<std::string> modules;
  std::int64_t memory = 0;
  bool absolute_expiry = false;
  bool field_expiries = false;
};

// The cache keeps its logical databases in one byte: a source database must fit in it.
inline constexpr std::uint32_t kLocalDatabases = 256;

using InfoSection = std::map<std::string, std::string, std::less<>>;
std::expected<InfoSection, std::string> info_section(RedisConn& conn, const std::string& section);
bool version_at_least(std::string_view version, std::uint32_t minor);
std::expected<RedisProbe, std::string> probe_redis_source(std::string_view url);
// The keys of each source database now, summed over the primaries (INFO keyspace).
std::expected<std::map<std::uint32_t, std::int64_t>, std::string> source_key_counts(const RedisProbe& probe);
// K with A, or K with every class letter.
bool notifications_cover(std::string_view value);
SourceSchema redis_inspection(const RedisProbe& probe, cache::CacheStore* local);

}  // namespace tarvik::migrate
