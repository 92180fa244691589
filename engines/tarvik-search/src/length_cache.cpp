/*
 * Keeps the lengths of documents for one store generation at a time, so that later queries can
 * look them up. Readers take a shared snapshot under the mutex and walk it unlocked with a cursor;
 * store and advance never alter a published array but build a new one and swap the pointer. The
 * generation only moves forward.
 */
#include "length_cache.hpp"

#include <algorithm>

namespace tarvik::search::detail {

// The caller must hold mutex_, since this may replace both the entries and the generation.
bool LengthCache::meet(std::uint64_t generation) {
  if (generation < generation_) return false;
  if (generation > generation_) {
    if (!entries_->empty()) entries_ = std::make_shared<const Entries>();
    generation_ = generation;
  }
  return true;
}

std::shared_ptr<const LengthCache::Entries> LengthCache::entries_for(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (!meet(generation)) return nullptr;
  return entries_;
}

void LengthCache::store(std::uint64_t generation, const Entries& read) {
  if (read.empty()) return;
  std::lock_guard lock(mutex_);
  if (!meet(generation) || entries_->size() >= max_entries) return;
  const Entries& old = *entries_;
  auto merged = std::make_shared<Entries>();
  merged->reserve(std::min(max_entries, old.size() + read.size()));
  std::size_t i = 0, j = 0;
  // Two queries may have read the same document: the entry already kept stays.
  while (i < old.size() || j < read.size()) {
    if (j == read.size() || (i < old.size() && old[i].id <= read[j].id)) {
      if (j < read.size() && old[i].id == read[j].id) ++j;
      merged->push_back(old[i++]);
    } else if (merged->size() + (old.size() - i) < max_entries) {
      // Room is held back for the old entries still to come, so new ones fill only the spare
      // places: with 249999 old and three new ids, just the first new id gets in.
      merged->push_back(read[j++]);
    } else {
      ++j;
    }
  }
  entries_ = std::move(merged);
}

void LengthCache::advance(std::uint64_t from, std::uint64_t to, std::vector<std::string> touched) {
  std::lock_guard lock(mutex_);
  if (generation_ == from) {
    generation_ = to;
    if (touched.empty() || entries_->empty()) return;
    // The binary search below needs order, which the caller need not supply.
    std::sort(touched.begin(), touched.end());
    auto kept = std::make_shared<Entries>();
    kept->reserve(entries_->size());
    for (const Entry& e : *entries_)
      if (!std::binary_search(touched.begin(), touched.end(), e.id)) kept->push_back(e);
    entries_ = std::move(kept);
  } else if (generation_ < to) {
    // Commits the cache was not told about came between: nothing of it can be trusted.
    entries_ = std::make_shared<const Entries>();
    generation_ = to;
  }
}

const LengthCache::Entry* LengthCursor::find(std::string_view id) {
  if (!entries_) return nullptr;
  const auto& e = *entries_;
  // Gallop forward, then search the last step: dense and sparse postings both stay cheap.
  std::size_t step = 1, hi = at_;
  // From at_ = 0 the probes fall on 0, 1, 3, 7; stopping at 7 leaves 4 to 6 to search, with 7
  // itself as the fallback.
  while (hi < e.size() && e[hi].id < id) {
    at_ = hi + 1;
    hi += step;
    step *= 2;
  }
  hi = std::min(hi, e.size());
  auto it = std::lower_bound(e.begin() + static_cast<std::ptrdiff_t>(at_), e.begin() + static_cast<std::ptrdiff_t>(hi),
                             id, [](const LengthCache::Entry& x, std::string_view v) { return x.id < v; });
  at_ = static_cast<std::size_t>(it - e.begin());
  return at_ < e.size() && e[at_].id == id ? &e[at_] : nullptr;
}

}  // namespace tarvik::search::detail
