#pragma once

// A flat hash table from one 64-bit word to a 32-bit number (a row, a group): open addressing
// with linear probing over one array of slots, each a key beside its number, so that a probe
// of a table larger than the caches costs one miss; no node per entry and no key strings. The hash joins,
// the groups of a GROUP BY and the values seen by COUNT(DISTINCT) keep their one-word keys
// here.

#include <cstdint>
#include <vector>

namespace tarvik::core {

// Spreads a one-word key over the bits a power-of-two table's mask keeps: keys that differ
// only in their high bits, or that count up, land in slots far apart.
inline std::uint64_t mix_word(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  return k;
}

class WordTable {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  explicit WordTable(std::size_t expected = 0) { reserve(expected); }

  // Room for `count` keys without growing.
  void reserve(std::size_t count) {
    std::size_t capacity = 16;
    while (capacity < count * 2) capacity <<= 1;
    if (capacity > slots_.size()) rehash(capacity);
  }

  std::size_t size() const { return size_; }

  // The number kept for the key, or kNone.
  std::uint32_t find(std::uint64_t key) const { return slots_[slot_of(key)].value; }

  // The number kept for the key, which `fresh` tells was just added as kNone for the caller
  // to set. The reference holds until the next insertion.
  std::uint32_t& at(std::uint64_t key, bool& fresh) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
    Slot& slot = slots_[slot_of(key)];
    fresh = slot.value == kNone;
    if (fresh) {
      slot.key = key;
      ++size_;
      // A fresh slot is marked taken by a number other than kNone until the caller sets it.
      slot.value = kNone - 1;
    }
    return slot.value;
  }

 private:
  // The slot of the key, or the empty slot where it would go.
  std::size_t slot_of(std::uint64_t key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = mix_word(key) & mask;
    while (slots_[slot].value != kNone && slots_[slot].key != key) slot = (slot + 1) & mask;
    return slot;
  }
  void rehash(std::size_t capacity) {
    std::vector<Slot> slots(capacity);
    slots.swap(slots_);
    for (const Slot& s : slots)
      if (s.value != kNone) slots_[slot_of(s.key)] = s;
  }

  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t value = kNone;
  };
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace tarvik::core
