#pragma once

// One side of a key-by-key comparison: a walk over all keys, batch reads in dump form, the
// re-creation or deletion of a key, and batch existence checks. The source database and the
// local cache both serve it, so the same comparison verifies, repairs and rolls back.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "redis/key_dump.hpp"

namespace tarvik::inline migrate {

struct ScanState {
  RedisBytes cursor;      // empty means "0"
  std::size_t index = 0;  // the primary being scanned
  bool done = false;
};

class KeySide {
 public:
  virtual ~KeySide() = default;
  virtual std::expected<std::vector<RedisBytes>, std::string> scan_step(ScanState& state) = 0;
  virtual std::expected<std::vector<std::optional<KeyDump>>, std::string> dump_batch(const std::vector<RedisBytes>& keys) = 0;
  virtual std::expected<void, std::string> write_key(const RedisBytes& key, const std::optional<KeyDump>& dump) = 0;
  virtual std::expected<std::vector<bool>, std::string> keys_exist(const std::vector<RedisBytes>& keys) = 0;
};

// One SCAN exchange; updates the cursor.
std::expected<std::vector<RedisBytes>, std::string> scan_once(CommandRunner& runner, ScanState& state);
// One EXISTS per key in one pipeline; only the integer 1 counts as existing.
std::expected<std::vector<bool>, std::string> keys_exist_on(CommandRunner& runner, const std::vector<RedisBytes>& keys);

// Cache database N of the target database.
class LocalDatabase final : public KeySide {
 public:
  LocalDatabase(cache::CacheStore store, std::uint8_t db) : conn_(std::move(store), db) {}
  std::expected<std::vector<RedisBytes>, std::string> scan_step(ScanState& state) override;
  std::expected<std::vector<std::optional<KeyDump>>, std::string> dump_batch(const std::vector<RedisBytes>& keys) override;
  std::expected<void, std::string> write_key(const RedisBytes& key, const std::optional<KeyDump>& dump) override;
  std::expected<std::vector<bool>, std::string> keys_exist(const std::vector<RedisBytes>& keys) override;
  // Many keys in one transaction: each is whole when a reader looks, and the cache is locked
  // once for the lot. A refusal names its key: "{key}: {refusal}".
  std::expected<void, std::string> write_keys(const std::vector<RedisBytes>& keys,
                                              const std::vector<std::optional<KeyDump>>& dumps);

 private:
  LocalCacheConn conn_;
};

}  // namespace tarvik::migrate
