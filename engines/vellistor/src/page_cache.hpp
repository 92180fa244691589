#pragma once

// Decoded committed pages shared by reference count among readers and the writer. It never
// holds a write transaction's uncommitted pages. No lock of the cache is held across disk
// input/output or decoding.
//
// Every get and insert stamps its entry with a new tick; an insertion that leaves more than
// `capacity` entries evicts the capacity / 8 + 1 entries with the oldest stamps.
//
// The entries are spread over shards by page number, each with its own mutex, so readers on
// different threads rarely meet on a lock. Each shard keeps its entries in a list ordered by
// stamp (ticks are taken under the shard's lock, so the order within a shard is exact); the
// globally oldest entries are found by merging the shards' oldest ends, with every shard
// locked in index order, which happens once per batch.

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

#include "vellistor/page.hpp"

namespace vellistor {

class PageCache {
 public:
  explicit PageCache(std::uint64_t capacity);

  PageRef get(std::uint64_t page);
  void insert(std::uint64_t page, PageRef p);
  void remove(std::uint64_t page);

  std::uint64_t capacity() const { return capacity_; }
  std::size_t size() const { return size_.load(); }

 private:
  static constexpr std::size_t kShards = 16;
  struct Entry {
    std::uint64_t number;
    PageRef page;
    std::uint64_t stamp;
  };
  using List = std::list<Entry>;  // newest stamp first
  struct alignas(64) Shard {
    std::mutex mu;
    List order;
    std::unordered_map<std::uint64_t, List::iterator> index;
  };
  Shard& shard_of(std::uint64_t page) { return shards_[page % kShards]; }
  void evict_oldest();

  std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> tick_{0};
  std::atomic<std::size_t> size_{0};
  std::uint64_t capacity_;
};

}  // namespace vellistor
