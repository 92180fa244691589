#pragma once

// Page numbers with a value each, in an open-addressing table: the page sets of a write
// transaction, and the branches commits keep for the writers after them.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vellistor::detail {

// Page numbers, each with a value, in an open-addressing table. A transaction looks its sets
// up for every page it reaches and fills them with every page it allocates and writes; a
// hash set of nodes allocates for each page put in, which costs more than the rest of the
// work on it. 0 marks an empty slot: page 0 is a header, never in a set.
template <class V>
class PageTable {
 public:
  static constexpr std::size_t npos = ~std::size_t{0};
  bool contains(std::uint64_t page) const { return slot_of(page) != npos; }
  const V* find(std::uint64_t page) const {
    const std::size_t at = slot_of(page);
    return at == npos ? nullptr : &values_[at];
  }
  void insert(std::uint64_t page) { (void)(*this)[page]; }
  // The value of `page`, value-initialised when the page was not in the table.
  V& operator[](std::uint64_t page) {
    if (2 * (used_ + 1) > keys_.size()) grow();
    std::size_t at = home(page);
    while (keys_[at] != 0) {
      if (keys_[at] == page) return values_[at];
      at = (at + 1) & mask_;
    }
    keys_[at] = page;
    values_[at] = V{};
    ++used_;
    return values_[at];
  }
  void erase(std::uint64_t page) {
    std::size_t at = slot_of(page);
    if (at == npos) return;
    // Later entries of the probe run whose home does not lie after the gap move back into it.
    for (std::size_t next = (at + 1) & mask_; keys_[next] != 0; next = (next + 1) & mask_) {
      const std::size_t h = home(keys_[next]);
      const bool stays = at <= next ? (at < h && h <= next) : (at < h || h <= next);
      if (stays) continue;
      keys_[at] = keys_[next];
      values_[at] = std::move(values_[next]);
      at = next;
    }
    // The slot let go of holds no value any more: a page kept alive by a table it left would
    // seem shared to whoever holds it.
    keys_[at] = 0;
    values_[at] = V{};
    --used_;
  }
  std::size_t size() const { return used_; }
  std::size_t slots() const { return keys_.size(); }
  bool empty() const { return used_ == 0; }
  // Empties the table and keeps its slots.
  void clear() {
    if (used_ == 0) return;
    std::fill(keys_.begin(), keys_.end(), 0);
    std::fill(values_.begin(), values_.end(), V{});
    used_ = 0;
  }

  // Iterates the page numbers, in no particular order.
  class Iter {
   public:
    Iter(const std::uint64_t* at, const std::uint64_t* end) : at_(at), end_(end) { skip(); }
    std::uint64_t operator*() const { return *at_; }
    Iter& operator++() {
      ++at_;
      skip();
      return *this;
    }
    bool operator!=(const Iter& o) const { return at_ != o.at_; }

   private:
    void skip() {
      while (at_ != end_ && *at_ == 0) ++at_;
    }
    const std::uint64_t* at_;
    const std::uint64_t* end_;
  };
  Iter begin() const { return {keys_.data(), keys_.data() + keys_.size()}; }
  Iter end() const { return {keys_.data() + keys_.size(), keys_.data() + keys_.size()}; }

 private:
  static constexpr std::size_t kFirstSlots = 32;
  // Page numbers come in runs; multiplying spreads a run over the table.
  std::size_t home(std::uint64_t page) const {
    return static_cast<std::size_t>((page * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
  }
  std::size_t slot_of(std::uint64_t page) const {
    if (used_ == 0) return npos;
    for (std::size_t at = home(page); keys_[at] != 0; at = (at + 1) & mask_)
      if (keys_[at] == page) return at;
    return npos;
  }
  void grow() {
    std::vector<std::uint64_t> keys = std::move(keys_);
    std::vector<V> values = std::move(values_);
    const std::size_t slots = keys.empty() ? kFirstSlots : 2 * keys.size();
    keys_.assign(slots, 0);
    values_.assign(slots, V{});
    mask_ = slots - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
    used_ = 0;
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i] != 0) (*this)[keys[i]] = std::move(values[i]);
  }
  std::vector<std::uint64_t> keys_;
  std::vector<V> values_;
  std::size_t used_ = 0;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
};

// Pages without a value of their own.
struct NoValue {};
using PageSet = PageTable<NoValue>;

}  // namespace vellistor::detail
