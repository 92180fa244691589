#pragma once

// Database N of a Redis source: one connection per primary (one for a single server), each
// switched to N, and the cluster's slot ranges, so every key is read from and written to the
// primary that serves it.

#include <cstdint>
#include <map>
#include <vector>

#include "redis/key_side.hpp"
#include "redis/redis_probe.hpp"

namespace tarvik::inline migrate {

class SourceDatabase final : public KeySide {
 public:
  static std::expected<SourceDatabase, std::string> open(const RedisProbe& probe, std::uint32_t n);

  // The command on every primary in order; error replies are replies.
  std::expected<std::vector<RedisReply>, std::string> send_to_all(const RedisCommand& command);
  std::expected<std::vector<RedisBytes>, std::string> scan_step(ScanState& state) override;
  std::expected<std::vector<std::optional<KeyDump>>, std::string> dump_batch(const std::vector<RedisBytes>& keys) override;
  std::expected<void, std::string> write_key(const RedisBytes& key, const std::optional<KeyDump>& dump) override;
  std::expected<std::vector<bool>, std::string> keys_exist(const std::vector<RedisBytes>& keys) override;

  std::vector<RedisConn>& connections() { return connections_; }

 private:
  std::vector<RedisConn> connections_;
  std::vector<SlotRange> slots_;
  std::uint32_t database_ = 0;
  bool absolute_expiry_ = false;
  bool field_expiries_ = false;
};

// The cluster slot of a key (CRC-16/XMODEM of the key or its {hash tag}, modulo 16384).
std::uint16_t key_slot(std::string_view key);
// Target index -> positions of the keys it serves, by target index.
std::map<std::size_t, std::vector<std::size_t>> group_keys_by_target(const std::vector<SlotRange>& slots,
                                                                    const std::vector<RedisBytes>& keys);
// "db12" -> 12; anything else -> 0.
std::uint32_t database_number(std::string_view table);

}  // namespace tarvik::migrate
