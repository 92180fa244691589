// Least-recently-used page cache, evicting in batches of capacity / 8 + 1 so that the sort of
// all stamps is paid once per batch rather than once per insertion.

#include "page_cache.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace vellistor {

PageRef PageCache::get(std::uint64_t page) {
  std::lock_guard lk(mu_);
  ++tick_;
  auto it = entries_.find(page);
  if (it == entries_.end()) return nullptr;
  it->second.stamp = tick_;
  return it->second.page;
}

void PageCache::insert(std::uint64_t page, PageRef p) {
  PageRef released;  // dropped after the lock, so a page is never freed under it
  std::vector<PageRef> evicted;
  {
    std::lock_guard lk(mu_);
    ++tick_;
    auto [it, fresh] = entries_.try_emplace(page, Entry{nullptr, tick_});
    released = std::exchange(it->second.page, std::move(p));
    it->second.stamp = tick_;
    if (entries_.size() > capacity_) {
      std::vector<std::pair<std::uint64_t, std::uint64_t>> order;
      order.reserve(entries_.size());
      for (const auto& [n, e] : entries_) order.emplace_back(e.stamp, n);
      std::size_t drop = capacity_ / 8 + 1;
      // Only which entries are oldest matters, not their order among themselves.
      std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop - 1), order.end());
      evicted.reserve(drop);
      for (std::size_t i = 0; i < drop; ++i) {
        auto e = entries_.find(order[i].second);
        evicted.push_back(std::move(e->second.page));
        entries_.erase(e);
      }
    }
  }
}

void PageCache::remove(std::uint64_t page) {
  PageRef released;
  std::lock_guard lk(mu_);
  auto it = entries_.find(page);
  if (it == entries_.end()) return;
  released = std::move(it->second.page);
  entries_.erase(it);
}

std::size_t PageCache::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace vellistor
