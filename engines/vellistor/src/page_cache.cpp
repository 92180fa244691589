// Least-recently-used page cache, evicting in batches of capacity / 8 + 1.

#include "page_cache.hpp"

#include <utility>
#include <vector>

namespace vellistor {

PageRef PageCache::get(std::uint64_t page) {
  std::lock_guard lk(mu_);
  ++tick_;
  auto it = index_.find(page);
  if (it == index_.end()) return nullptr;
  it->second->stamp = tick_;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->page;
}

void PageCache::insert(std::uint64_t page, PageRef p) {
  // Released pages are dropped after the lock, so a page is never freed under it.
  List dropped;
  {
    std::lock_guard lk(mu_);
    ++tick_;
    if (auto it = index_.find(page); it != index_.end()) {
      dropped.splice(dropped.begin(), order_, it->second);
      index_.erase(it);
    }
    order_.push_front(Entry{page, std::move(p), tick_});
    index_.emplace(page, order_.begin());
    if (order_.size() > capacity_) {
      std::size_t drop = capacity_ / 8 + 1;
      for (std::size_t i = 0; i < drop && !order_.empty(); ++i) {
        auto last = std::prev(order_.end());
        index_.erase(last->number);
        dropped.splice(dropped.begin(), order_, last);
      }
    }
  }
}

void PageCache::remove(std::uint64_t page) {
  List dropped;
  std::lock_guard lk(mu_);
  auto it = index_.find(page);
  if (it == index_.end()) return;
  dropped.splice(dropped.begin(), order_, it->second);
  index_.erase(it);
}

std::size_t PageCache::size() const {
  std::lock_guard lk(mu_);
  return order_.size();
}

}  // namespace vellistor
