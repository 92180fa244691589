// Least-recently-used page cache, evicting in batches of capacity / 8 + 1.

#include "page_cache.hpp"

#include <algorithm>
#include <bit>
#include <utility>

namespace vellistor {

PageCache::PageCache(std::uint64_t capacity)
    : held_(new std::atomic<std::uint32_t>[kBuckets]), capacity_(capacity < 16 ? 16 : capacity) {
  for (std::size_t i = 0; i < kBuckets; ++i) held_[i].store(0, std::memory_order_relaxed);
  std::size_t per = (capacity_ + capacity_ / 8) / kShards + 1;
  std::size_t slots = std::bit_ceil(std::max<std::size_t>(16, 2 * per));
  for (auto& s : shards_) s.slots.resize(slots);
}

std::size_t PageCache::Shard::home(std::uint64_t page) const {
  // The shard took the low bits; mix the rest so neighbouring pages spread over the table.
  std::uint64_t h = (page / kShards) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h >> 32) & (slots.size() - 1);
}

PageCache::Slot* PageCache::Shard::find(std::uint64_t page) {
  std::size_t mask = slots.size() - 1;
  for (std::size_t i = home(page);; i = (i + 1) & mask) {
    Slot& s = slots[i];
    if (s.page == page) return &s;
    if (s.page == kEmpty) return nullptr;
  }
}

PageCache::Slot& PageCache::Shard::claim(std::uint64_t page, bool& fresh) {
  if (2 * (used + 1) > slots.size()) grow();
  std::size_t mask = slots.size() - 1;
  for (std::size_t i = home(page);; i = (i + 1) & mask) {
    Slot& s = slots[i];
    if (s.page == page) {
      fresh = false;
      return s;
    }
    if (s.page == kEmpty) {
      fresh = true;
      s.page = page;
      ++used;
      return s;
    }
  }
}

void PageCache::Shard::grow() {
  std::vector<Slot> old(slots.size() * 2);
  old.swap(slots);
  std::size_t mask = slots.size() - 1;
  for (auto& o : old) {
    if (o.page == kEmpty) continue;
    std::size_t i = home(o.page);
    while (slots[i].page != kEmpty) i = (i + 1) & mask;
    slots[i] = std::move(o);
  }
}

void PageCache::Shard::erase(std::size_t at, std::vector<PageRef>& out, std::atomic<std::uint32_t>* held) {
  std::size_t mask = slots.size() - 1;
  held[slots[at].page % kBuckets].fetch_sub(1, std::memory_order_relaxed);
  out.push_back(std::move(slots[at].ref));
  // Backward shift: an entry further along the run moves into the hole unless its home lies
  // cyclically after the hole (then it is still reachable from its home without the hole).
  std::size_t hole = at;
  for (std::size_t j = (hole + 1) & mask; slots[j].page != kEmpty; j = (j + 1) & mask) {
    std::size_t h = home(slots[j].page);
    bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (stays) continue;
    slots[hole] = std::move(slots[j]);
    hole = j;
  }
  slots[hole].page = kEmpty;
  slots[hole].ref.reset();
  --used;
}

namespace {
constexpr std::size_t kBinPages = 256;
thread_local std::vector<std::shared_ptr<Page>> bin;
}  // namespace

std::shared_ptr<Page> PageCache::recycled() {
  if (bin.empty()) return nullptr;
  auto p = std::move(bin.back());
  bin.pop_back();
  return p;
}

void PageCache::release(std::vector<PageRef>& dropped) {
  for (auto& r : dropped) {
    // Out of the table, a page can gain no new holder; a count of one is the last.
    if (!r || bin.size() >= kBinPages || r.use_count() != 1) continue;
    std::atomic_thread_fence(std::memory_order_acquire);  // the other holders' work is done
    auto p = std::const_pointer_cast<Page>(std::move(r));
    p->storage.clear();  // the buffers it pointed into go now
    bin.push_back(std::move(p));
  }
  dropped.clear();
}

PageRef PageCache::get(std::uint64_t page) {
  auto& s = shard_of(page);
  std::lock_guard lk(s.mu);
  std::uint64_t t = next_tick();
  Slot* e = s.find(page);
  if (!e) return nullptr;
  e->stamp = t;
  return e->ref;
}

void PageCache::insert(std::uint64_t page, PageRef p) {
  PageRef replaced;  // released after the lock
  bool full = false;
  {
    auto& s = shard_of(page);
    std::lock_guard lk(s.mu);
    std::uint64_t t = next_tick();
    bool fresh = false;
    Slot& e = s.claim(page, fresh);
    replaced = std::exchange(e.ref, std::move(p));
    e.stamp = t;
    if (!fresh) return;
    held_in_bucket(page).fetch_add(1, std::memory_order_relaxed);
    // Counted under the shard's lock, so that with every shard locked the count is exact.
    full = size_.fetch_add(1, std::memory_order_relaxed) + 1 > capacity_;
  }
  if (full) evict_oldest();
}

void PageCache::evict_oldest() {
  std::vector<PageRef> dropped;  // freed only after the locks are given up
  {
    std::array<std::unique_lock<std::mutex>, kShards> locks;
    for (std::size_t i = 0; i < kShards; ++i) locks[i] = std::unique_lock(shards_[i].mu);
    std::size_t n = size_.load(std::memory_order_relaxed);
    if (n <= capacity_) return;  // another thread got here first
    struct Aged {
      std::uint64_t stamp, page;
      bool operator<(const Aged& o) const { return stamp != o.stamp ? stamp < o.stamp : page < o.page; }
    };
    std::vector<Aged> all;
    all.reserve(n);
    for (auto& s : shards_)
      for (const auto& e : s.slots)
        if (e.page != kEmpty) all.push_back({e.stamp, e.page});
    std::size_t drop = std::min<std::size_t>(all.size(), capacity_ / 8 + 1);
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(drop), all.end());
    dropped.reserve(drop);
    for (std::size_t i = 0; i < drop; ++i) {
      auto& s = shard_of(all[i].page);
      Slot* e = s.find(all[i].page);
      s.erase(static_cast<std::size_t>(e - s.slots.data()), dropped, held_.get());
    }
    size_.fetch_sub(drop, std::memory_order_relaxed);
  }
  release(dropped);
}

void PageCache::remove(std::uint64_t page) {
  if (held_in_bucket(page).load(std::memory_order_relaxed) == 0) return;
  std::vector<PageRef> dropped;
  {
    auto& s = shard_of(page);
    std::lock_guard lk(s.mu);
    Slot* e = s.find(page);
    if (!e) return;
    s.erase(static_cast<std::size_t>(e - s.slots.data()), dropped, held_.get());
    size_.fetch_sub(1, std::memory_order_relaxed);
  }
  release(dropped);
}

}  // namespace vellistor
