#pragma once

// Decoded committed pages shared by reference count among readers and the writer. It never
// holds a write transaction's uncommitted pages. No lock of the cache is held across disk
// input/output or decoding, and no page is freed under one.
//
// Every get and insert stamps its entry with a new tick; an insertion that leaves more than
// `capacity` entries evicts the capacity / 8 + 1 entries with the oldest stamps (ties: the
// lower page number first).
//
// The entries are spread over shards by page number, each an open-addressing table behind a
// mutex of its own, so readers on different threads rarely meet on a lock, and a hit writes
// nothing but its stamp: there is no recency list to reorder. Eviction locks every shard (in
// index order) and selects the oldest stamps of all of them, once per batch.
//
// A writer drops every page it takes from the free set, and mostly none of them is cached (it
// reached their old contents through pages of its own): how many cached pages share a
// bucket of page numbers is counted, so that a remove finds a page absent without a lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vellistor/page.hpp"

namespace vellistor {

class PageCache {
 public:
  explicit PageCache(std::uint64_t capacity);

  PageRef get(std::uint64_t page);
  void insert(std::uint64_t page, PageRef p);
  // Drops the page. Called for a page that no snapshot reaches: any insert of it happened
  // before the page was freed and its last reader let go, which the caller's taking of it
  // from the free set comes after, so its bucket's count is seen without the lock.
  void remove(std::uint64_t page);

  // A page the cache let go of while nothing else held it, to decode a miss into, so that a
  // busy cache does not allocate and free a page's vectors on every miss; null when there is
  // none. Such pages wait in a small bin of the thread that let them go.
  static std::shared_ptr<Page> recycled();

  std::uint64_t capacity() const { return capacity_; }
  std::size_t size() const { return size_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kShards = 32;
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};  // no page has this number

  struct Slot {
    std::uint64_t page = kEmpty;
    std::uint64_t stamp = 0;
    PageRef ref;
  };
  // Linear probing; a table is kept at most half full, so probes stay short.
  struct alignas(64) Shard {
    std::mutex mu;
    std::vector<Slot> slots;
    std::size_t used = 0;

    std::size_t home(std::uint64_t page) const;
    Slot* find(std::uint64_t page);
    // The slot for `page`, claimed if it was free; grows the table when needed.
    Slot& claim(std::uint64_t page, bool& fresh);
    // Empties a slot, moving later entries of its probe run back; the page goes to `out`.
    void erase(std::size_t at, std::vector<PageRef>& out, std::atomic<std::uint32_t>* held);
    void grow();
  };

  // Buckets of page numbers: a multiple of kShards, so that the pages of one bucket are all
  // in one shard, and its count only changes under that shard's lock.
  static constexpr std::size_t kBuckets = 1u << 14;
  static_assert(kBuckets % kShards == 0);
  std::atomic<std::uint32_t>& held_in_bucket(std::uint64_t page) { return held_[page % kBuckets]; }

  Shard& shard_of(std::uint64_t page) { return shards_[page % kShards]; }
  std::uint64_t next_tick() { return tick_.fetch_add(1, std::memory_order_relaxed) + 1; }
  void evict_oldest();
  // Releases dropped pages, outside every lock; the ones nobody else holds go to the bin.
  static void release(std::vector<PageRef>& dropped);

  std::array<Shard, kShards> shards_;
  // Cached pages in each bucket; read without a lock only for pages that no reader can reach
  // (see remove()).
  std::unique_ptr<std::atomic<std::uint32_t>[]> held_;
  alignas(64) std::atomic<std::uint64_t> tick_{0};
  alignas(64) std::atomic<std::size_t> size_{0};
  std::uint64_t capacity_;
};

}  // namespace vellistor
