#pragma once

// Sequences of a spread database. The member that owns a sequence's "meta" key reserves values
// in blocks of 100 for each server; a server hands them out from its cache without a round trip
// until the block is used up. Blocks of different servers never overlap, so values are unique
// across the cluster and increase on each server; a value drawn is never given back.

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <unordered_map>

#include "tarvik-storage/shard.hpp"
#include "tarvik-values/sql_error.hpp"

namespace tarvik::inline storage {

struct SequenceBlock {
  std::int64_t next = 0;
  std::int64_t limit = -1;  // next > limit: used up
};

struct SequenceBlockCache {
  static constexpr std::uint64_t block_size = 100;
  std::mutex mutex;
  std::unordered_map<std::string, SequenceBlock> blocks;
};

std::expected<std::int64_t, SqlError> spread_next_sequence_value(SequenceBlockCache& cache,
                                                                 const ShardReader& reader,
                                                                 const std::string& name);
// Makes sure the next `count` values drawn here come from the cache: when fewer are left in
// it, a block of at least `count` values is reserved in one call (the rest of the old block is
// passed over, as values given up are).
std::expected<void, SqlError> spread_reserve_sequence_values(SequenceBlockCache& cache, const ShardReader& reader,
                                                             const std::string& name, std::uint64_t count);
// Makes sure no value up to `value` is handed out later, here or elsewhere.
std::expected<void, SqlError> spread_raise_sequence(SequenceBlockCache& cache, const ShardReader& reader,
                                                    const std::string& name, std::int64_t value);
// A transaction that restarts a sequence writes the counter itself, and only its commit
// restarts it; the blocks this server cached from before hand out values of the old count, so
// once the commit is in they are dropped, for every counter the transaction wrote.
void forget_restarted_sequences(SequenceBlockCache& cache, const SpreadWriteSet& writes);

}  // namespace tarvik::storage
