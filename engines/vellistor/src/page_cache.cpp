// Least-recently-used page cache, evicting in batches of capacity / 8 + 1.

#include "page_cache.hpp"

#include <utility>
#include <vector>

namespace vellistor {

PageCache::PageCache(std::uint64_t capacity) : capacity_(capacity < 16 ? 16 : capacity) {
  for (auto& s : shards_) s.index.reserve((capacity_ + capacity_ / 8) / kShards + 2);
}

PageRef PageCache::get(std::uint64_t page) {
  auto& s = shard_of(page);
  std::lock_guard lk(s.mu);
  std::uint64_t t = tick_.fetch_add(1, std::memory_order_relaxed) + 1;
  auto it = s.index.find(page);
  if (it == s.index.end()) return nullptr;
  it->second->stamp = t;
  s.order.splice(s.order.begin(), s.order, it->second);
  return it->second->page;
}

void PageCache::insert(std::uint64_t page, PageRef p) {
  List dropped;  // released after the lock, so a page is never freed under it
  {
    auto& s = shard_of(page);
    std::lock_guard lk(s.mu);
    std::uint64_t t = tick_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (auto it = s.index.find(page); it != s.index.end()) {
      dropped.splice(dropped.begin(), s.order, it->second);
      s.index.erase(it);
      size_.fetch_sub(1);
    }
    s.order.push_front(Entry{page, std::move(p), t});
    s.index.emplace(page, s.order.begin());
    size_.fetch_add(1);
  }
  if (size_.load() > capacity_) evict_oldest();
}

void PageCache::evict_oldest() {
  std::array<std::unique_lock<std::mutex>, kShards> locks;
  for (std::size_t i = 0; i < kShards; ++i) locks[i] = std::unique_lock(shards_[i].mu);
  if (size_.load() <= capacity_) return;  // another thread got here first
  std::array<List, kShards> dropped;  // freed only after the locks are given up below
  std::size_t drop = capacity_ / 8 + 1;
  for (std::size_t n = 0; n < drop; ++n) {
    // The oldest entry overall is the oldest of some shard.
    Shard* oldest = nullptr;
    std::size_t at = 0;
    for (std::size_t i = 0; i < kShards; ++i) {
      auto& s = shards_[i];
      if (s.order.empty()) continue;
      const Entry& e = s.order.back();
      if (!oldest || e.stamp < oldest->order.back().stamp ||
          (e.stamp == oldest->order.back().stamp && e.number < oldest->order.back().number)) {
        oldest = &s;
        at = i;
      }
    }
    if (!oldest) break;
    auto last = std::prev(oldest->order.end());
    oldest->index.erase(last->number);
    dropped[at].splice(dropped[at].begin(), oldest->order, last);
    size_.fetch_sub(1);
  }
  for (auto& l : locks) l.unlock();
}

void PageCache::remove(std::uint64_t page) {
  List dropped;
  auto& s = shard_of(page);
  std::lock_guard lk(s.mu);
  auto it = s.index.find(page);
  if (it == s.index.end()) return;
  dropped.splice(dropped.begin(), s.order, it->second);
  s.index.erase(it);
  size_.fetch_sub(1);
}

}  // namespace vellistor
