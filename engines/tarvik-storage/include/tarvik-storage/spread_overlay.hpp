#pragma once

// A write set laid over the members of a spread database. Reads go to the member that serves
// each key (or, for ranges, to every member that holds part of the tree) and are logged with a
// hash of what was read; writes stay in memory until the distributed commit, which asks each
// member to confirm that the logged hashes still describe its data before anything is applied.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarvik-storage/shard.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-storage/key_range.hpp"
#include "tarvik-storage/write_set_overlay.hpp"

namespace tarvik::inline storage {

struct SequenceBlockCache;

// The first half of the SHA-256 digest of `bytes`.
Hash16 check_hash(std::string_view bytes);

class StorageTx;

class SpreadOverlay {
 public:
  // Pairs fetched from one member per scan call.
  static constexpr std::size_t page_size = 256;

  SpreadOverlay(std::shared_ptr<const ShardReader> reader, std::shared_ptr<SequenceBlockCache> cache);

  std::expected<std::optional<std::string>, SqlError> lookup(const std::string& tree,
                                                             const std::string& key);
  // Reads the keys that this transaction has neither read nor written yet, grouped by the
  // member serving them, in one batched read per member (members that read one key at a time
  // are asked key by key), and logs them as lookup does: later lookups of them make no call.
  std::expected<void, SqlError> prefetch(const std::string& tree, const std::vector<std::string>& keys);
  void record(const std::string& tree, const std::string& key, OverlayEntry entry);
  // Reads the keys from `start` to `end` of the tree from every member that holds part of it,
  // up to `limit` pairs, logs the range as visit does and keeps the pairs: later lookups and
  // visits inside what was read answer from them (and this transaction's own writes), with no
  // call and no further check, since the commit confirms the whole range. Returns where the
  // kept part ends: `end`, or the last key kept when the limit stopped the read.
  std::expected<Bound, SqlError> cover(const std::string& tree, const Bound& start, const Bound& end,
                                       std::size_t limit);
  // While set, forward visits keep what they read as cover does: a statement that reads rows
  // and then looks each of them up again reads them once.
  bool keep_visits(bool keep) { return std::exchange(keep_visits_, keep); }
  std::expected<void, SqlError> visit(
      const std::string& tree, const Bound& start, const Bound& end, bool reverse,
      const std::function<bool(const std::string&, const std::string&)>& fn);

  std::size_t mark() { return writes_.mark(); }
  void release(std::size_t index) { writes_.release(index); }
  std::expected<void, SqlError> undo_to(std::size_t index) { return writes_.undo_to(index); }

  // The key of the next appended pair: the append marker, this overlay's identity and a
  // counter, so that the commit can give appends their final place in write-set order.
  std::string next_append_key();

  // The entry this transaction wrote for the key, or null when it never wrote it.
  const OverlayEntry* written(const std::string& tree, const std::string& key) const { return writes_.find(tree, key); }

  const ShardReader& reader() const { return *reader_; }
  const std::shared_ptr<SequenceBlockCache>& sequence_cache() const { return cache_; }
  const std::vector<SpreadRead>& read_log() const { return read_log_; }
  const SpreadWriteSet& write_set() const { return writes_.entries(); }

  struct Taken {
    std::vector<SpreadRead> reads;
    SpreadWriteSet writes;
  };
  Taken take() &&;

 private:
  // Keeps a key's value as read from its member, and the check the commit confirms it by.
  void remember_read(MemberId member, const std::string& tree, std::string key, std::optional<std::string> value);

  std::shared_ptr<const ShardReader> reader_;
  std::shared_ptr<SequenceBlockCache> cache_;
  OverlayWrites writes_;
  std::vector<SpreadRead> read_log_;
  // What each key read so far gave: a second read of it answers the same, with no call and no
  // second check, since the commit confirms the first one anyway.
  // By tree, then key: looked up for every row a statement writes, so hashed, not ordered.
  std::unordered_map<std::string, std::unordered_map<std::string, std::optional<std::string>>> read_keys_;
  // Ranges read whole (cover, kept visits) and the members' pairs in them, by tree.
  struct Covered {
    Bound start;
    Bound end;
    std::map<std::string, std::string> pairs;
  };
  std::map<std::string, std::vector<Covered>, std::less<>> covered_;
  bool keep_visits_ = false;
  // The kept range of the tree that holds the key, or the range from `start` to `end`.
  const Covered* covering(const std::string& tree, const std::string& key) const;
  const Covered* covering(const std::string& tree, const Bound& start, const Bound& end) const;
  std::array<unsigned char, 16> identity_{};
  std::uint64_t appends_ = 0;
};

// SpreadOverlay::prefetch on tree "data" when the transaction is a spread one; nothing
// otherwise, where each read is a local one anyway.
std::expected<void, SqlError> prefetch_spread_data(StorageTx& tx, const std::vector<std::string>& keys);

}  // namespace tarvik::storage
