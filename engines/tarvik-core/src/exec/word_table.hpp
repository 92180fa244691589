#pragma once

// A flat hash table from one 64-bit word to a 32-bit number (a row, a group): open addressing
// with linear probing over two arrays, no node per entry and no key strings. The hash joins,
// the groups of a GROUP BY and the values seen by COUNT(DISTINCT) keep their one-word keys
// here.

#include <cstdint>
#include <vector>

namespace tarvik::core {

class WordTable {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  explicit WordTable(std::size_t expected = 0) { reserve(expected); }

  // Room for `count` keys without growing.
  void reserve(std::size_t count) {
    std::size_t capacity = 16;
    while (capacity < count * 2) capacity <<= 1;
    if (capacity > keys_.size()) rehash(capacity);
  }

  std::size_t size() const { return size_; }

  // The number kept for the key, or kNone.
  std::uint32_t find(std::uint64_t key) const { return values_[slot_of(key)]; }

  // The number kept for the key, which `fresh` tells was just added as kNone for the caller
  // to set. The reference holds until the next insertion.
  std::uint32_t& at(std::uint64_t key, bool& fresh) {
    if ((size_ + 1) * 2 > keys_.size()) rehash(keys_.size() * 2);
    const std::size_t slot = slot_of(key);
    fresh = values_[slot] == kNone;
    if (fresh) {
      keys_[slot] = key;
      ++size_;
      // A fresh slot is marked taken by a number other than kNone until the caller sets it.
      values_[slot] = kNone - 1;
    }
    return values_[slot];
  }

 private:
  static std::uint64_t mix(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return k;
  }
  // The slot of the key, or the empty slot where it would go.
  std::size_t slot_of(std::uint64_t key) const {
    const std::size_t mask = keys_.size() - 1;
    std::size_t slot = mix(key) & mask;
    while (values_[slot] != kNone && keys_[slot] != key) slot = (slot + 1) & mask;
    return slot;
  }
  void rehash(std::size_t capacity) {
    std::vector<std::uint64_t> keys(capacity, 0);
    std::vector<std::uint32_t> values(capacity, kNone);
    keys.swap(keys_);
    values.swap(values_);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (values[i] == kNone) continue;
      const std::size_t slot = slot_of(keys[i]);
      keys_[slot] = keys[i];
      values_[slot] = values[i];
    }
  }

  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> values_;
  std::size_t size_ = 0;
};

}  // namespace tarvik::core
