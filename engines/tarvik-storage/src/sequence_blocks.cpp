/*
 * Hands out sequence values from blocks reserved at the member that owns the sequence, so that
 * most draws need no call to it. A draw takes the cached block's next value or reserves a new
 * block; reserving ahead makes sure enough values are cached, and raising or restarting a sequence
 * drops its block. The cache's mutex is held throughout, calls to the owner included.
 */
#include "tarvik-storage/sequence_blocks.hpp"

#include <algorithm>
#include <limits>

#include "tarvik-storage/internal_fault.hpp"
#include "vellistor/try.hpp"

namespace tarvik::inline storage {

namespace {

// A sequence is owned by whichever member owns its name in the "meta" tree.
std::shared_ptr<Participant> owner_of(const ShardReader& reader, const std::string& name) {
  return reader.participant(reader.owner("meta", name));
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Reserves `size` values at the sequence's owner and keeps them all in the cache; the cache's
// mutex is held, so that two draws on this server never reserve two blocks for one need.
std::expected<std::int64_t, SqlError> take_block(SequenceBlockCache& cache, const ShardReader& reader,
                                                 const std::string& name, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(kMax)) internal_fault("a sequence block passed the largest value");
  const std::int64_t first = TARVIK_TRY(owner_of(reader, name)->reserve(name, static_cast<std::int64_t>(size), 0));
  // Tested by subtraction because first + size could itself overflow. A first of 41 and a size of
  // 10 give the block 41 to 50, both ends included.
  if (first == kMax || first > kMax - static_cast<std::int64_t>(size))
    internal_fault("a sequence block passed the largest value");
  cache.blocks[name] = SequenceBlock{first, first + static_cast<std::int64_t>(size) - 1};
  return first;
}

}  // namespace

std::expected<std::int64_t, SqlError> spread_next_sequence_value(SequenceBlockCache& cache,
                                                                 const ShardReader& reader,
                                                                 const std::string& name) {
  std::lock_guard lock(cache.mutex);
  if (auto it = cache.blocks.find(name); it != cache.blocks.end() && it->second.next <= it->second.limit) {
    if (it->second.next == kMax) internal_fault("a sequence passed the largest value");
    return it->second.next++;
  }
  const std::int64_t first = TARVIK_TRY(take_block(cache, reader, name, SequenceBlockCache::block_size));
  // take_block caches the block with its first value still unused; that value is returned here, so
  // next must step past it.
  cache.blocks[name].next = first + 1;
  return first;
}

std::expected<void, SqlError> spread_reserve_sequence_values(SequenceBlockCache& cache, const ShardReader& reader,
                                                             const std::string& name, std::uint64_t count) {
  std::lock_guard lock(cache.mutex);
  // With next at 8 and limit at 10, three values are left: a count of 3 is met, while a count of 4
  // reserves a new block and 8 to 10 are never drawn.
  if (auto it = cache.blocks.find(name);
      it != cache.blocks.end() && it->second.next <= it->second.limit &&
      static_cast<std::uint64_t>(it->second.limit - it->second.next) + 1 >= count)
    return {};
  TARVIK_TRY(take_block(cache, reader, name, std::max<std::uint64_t>(count, SequenceBlockCache::block_size)));
  return {};
}

std::expected<void, SqlError> spread_raise_sequence(SequenceBlockCache& cache, const ShardReader& reader,
                                                    const std::string& name, std::int64_t value) {
  std::lock_guard lock(cache.mutex);
  // A value below next needs no drop, since what is left in the block already lies above it.
  if (auto it = cache.blocks.find(name); it != cache.blocks.end() && value >= it->second.next)
    cache.blocks.erase(it);
  TARVIK_TRY(owner_of(reader, name)->reserve(name, 0, value));
  return {};
}

void forget_restarted_sequences(SequenceBlockCache& cache, const SpreadWriteSet& writes) {
  auto meta = writes.find("meta");
  if (meta == writes.end()) return;
  std::lock_guard lock(cache.mutex);
  // Written values are not looked at: any key written in "meta" loses its block, and a key without
  // one is passed over.
  for (const auto& [name, value] : meta->second) cache.blocks.erase(name);
}

}  // namespace tarvik::storage
