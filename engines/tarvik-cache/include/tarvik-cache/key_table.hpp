#pragma once

// KeyTable: the keyspace's index from stored key to entry.
//
// Every command looks a key up here, most of them more than once, so a lookup should touch
// as little memory as it can: the index is one flat array of (hash, node) slots with linear
// probing, where a chained hash map walks a bucket, the node before, and then the node. The
// full hash sits in the slot, so a probe past another key never reads that key's node.
//
// Each key and its entry live in a node of their own that never moves while the key is
// stored: the sampling slots, SCAN cursors and the snapshot's walk keep pointers to nodes.
// Removal shifts the following slots back instead of leaving tombstones, so a table that
// sees many removals probes no longer than a fresh one. Iterators carry their node and are
// meant for walking the table or using a lookup at once; a removal or an insertion that
// grows the table invalidates every iterator (the nodes stay put).

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace tarvik::cache {

// Whether two byte strings are the same. Keys and command names are mostly at most 32 bytes,
// which are compared by a few overlapping word loads instead of a call to the library.
[[gnu::always_inline]] inline bool same_bytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  auto differ8 = [](const char* x, const char* y) {
    std::uint64_t u, v;
    std::memcpy(&u, x, 8);
    std::memcpy(&v, y, 8);
    return u ^ v;
  };
  if (n >= 8) {
    if (n <= 16) return (differ8(p, q) | differ8(p + n - 8, q + n - 8)) == 0;
    if (n <= 32)
      return (differ8(p, q) | differ8(p + 8, q + 8) | differ8(p + n - 16, q + n - 16) | differ8(p + n - 8, q + n - 8)) ==
             0;
    return std::memcmp(p, q, n) == 0;
  }
  if (n >= 4) {
    std::uint32_t u0, v0, u1, v1;
    std::memcpy(&u0, p, 4);
    std::memcpy(&v0, q, 4);
    std::memcpy(&u1, p + n - 4, 4);
    std::memcpy(&v1, q + n - 4, 4);
    return ((u0 ^ v0) | (u1 ^ v1)) == 0;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

// A 64-bit hash of a key's bytes: two multiply-folds for keys of up to 16 bytes, one more per
// further 16 bytes.
inline std::uint64_t key_hash(std::string_view s) {
  constexpr std::uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull, k2 = 0x8ebc6af09c88c6e3ull;
  auto fold = [](std::uint64_t a, std::uint64_t b) {
    unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
  };
  auto load8 = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto load4 = [](const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return static_cast<std::uint64_t>(v);
  };
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t seed = k0 ^ n, a = 0, b = 0;
  if (n <= 16) {
    if (n >= 4) {
      const std::size_t mid = (n >> 3) << 2;
      a = (load4(p) << 32) | load4(p + mid);
      b = (load4(p + n - 4) << 32) | load4(p + n - 4 - mid);
    } else if (n > 0) {
      a = (static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) << 16) |
          (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n >> 1])) << 8) |
          static_cast<unsigned char>(p[n - 1]);
    }
  } else {
    std::size_t left = n;
    while (left > 16) {
      seed = fold(load8(p) ^ k1, load8(p + 8) ^ seed);
      p += 16;
      left -= 16;
    }
    a = load8(p + left - 16);
    b = load8(p + left - 8);
  }
  return fold(k2 ^ n, fold(a ^ k1, b ^ seed));
}

template <typename T>
class KeyTable {
 public:
  using key_type = std::string;
  using mapped_type = T;
  using value_type = std::pair<const std::string, T>;

  template <bool Const>
  class Iter {
   public:
    using Table = std::conditional_t<Const, const KeyTable, KeyTable>;
    using Node = std::conditional_t<Const, const value_type, value_type>;
    Iter() = default;
    Node& operator*() const { return *node_; }
    Node* operator->() const { return node_; }
    Iter& operator++() {
      slot_ = table_->next_used(slot_ + 1);
      node_ = table_->node_at(slot_);
      return *this;
    }
    bool operator==(const Iter& o) const { return node_ == o.node_; }
    operator Iter<true>() const  // NOLINT: a position reads as a read-only one
      requires(!Const)
    {
      return Iter<true>(table_, slot_, node_);
    }

   private:
    friend class KeyTable;
    template <bool>
    friend class Iter;
    Iter(Table* t, std::size_t slot, Node* node) : table_(t), slot_(slot), node_(node) {}
    Table* table_ = nullptr;
    std::size_t slot_ = 0;
    Node* node_ = nullptr;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  KeyTable() = default;
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;
  KeyTable(KeyTable&& o) noexcept { swap(o); }
  KeyTable& operator=(KeyTable&& o) noexcept {
    if (this != &o) {
      clear();
      swap(o);
    }
    return *this;
  }
  ~KeyTable() { clear(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  iterator begin() {
    std::size_t s = next_used(0);
    return iterator(this, s, node_at(s));
  }
  iterator end() { return iterator(this, capacity(), nullptr); }
  const_iterator begin() const {
    std::size_t s = next_used(0);
    return const_iterator(this, s, node_at(s));
  }
  const_iterator end() const { return const_iterator(this, capacity(), nullptr); }

  // Kept inline in the lookups of the command handlers, which make most of them.
  [[gnu::always_inline]] iterator find(std::string_view key) {
    std::size_t s = locate(key, hash_of(key));
    return s == kNone ? end() : iterator(this, s, slots_[s].node);
  }
  const_iterator find(std::string_view key) const {
    std::size_t s = locate(key, hash_of(key));
    return s == kNone ? end() : const_iterator(this, s, slots_[s].node);
  }
  std::size_t count(std::string_view key) const { return locate(key, hash_of(key)) == kNone ? 0 : 1; }

  // The key's node, made with `value` when the key is new; true when it was.
  std::pair<iterator, bool> try_emplace(const std::string& key, T&& value) {
    return emplace_with(key, std::move(value));
  }
  // The same with the value made in place from nothing, which costs a new key's node no
  // temporary value and no move of one.
  std::pair<iterator, bool> try_emplace(const std::string& key) { return emplace_with(key); }

  void erase(iterator it) {
    if (!it.node_) return;
    std::size_t s = it.slot_;
    if (s >= capacity() || slots_[s].node != it.node_) s = locate(it.node_->first, key_hash(it.node_->first));
    if (s != kNone) erase_slot(s);
  }
  std::size_t erase(std::string_view key) {
    std::size_t s = locate(key, hash_of(key));
    if (s == kNone) return 0;
    erase_slot(s);
    return 1;
  }

  // Latency hiding for a lookup to come: first the slot a key with hash `h` starts at is
  // asked of the memory; once that has had time to arrive, the node it names, when its hash
  // matches. Neither changes anything, and a wrong guess costs only the bus traffic.
  void prefetch_slot(std::uint64_t h) const {
    if (slots_) __builtin_prefetch(&slots_[h & mask_]);
  }
  void prefetch_node(std::uint64_t h) const {
    if (!slots_) return;
    const Slot& s = slots_[h & mask_];
    if (s.node && s.hash == h) {
      __builtin_prefetch(s.node);
      __builtin_prefetch(reinterpret_cast<const char*>(s.node) + 64);
    }
  }

  // A hash the caller has made already for the key whose bytes lie at `key`, used by the
  // lookups of those same bytes until forget_hash: a command's first key is hashed before its
  // run, to ask for its slot early, and its handler would hash it again for every lookup and
  // insertion. The key must not change in place meanwhile; a removal forgets the hash, so a
  // string made later in a freed key's room is never taken for it.
  void know_hash(std::string_view key, std::uint64_t h) {
    known_data_ = key.data();
    known_size_ = key.size();
    known_hash_ = h;
  }
  void forget_hash() { known_data_ = nullptr; }

  void reserve(std::size_t n) {
    while (n * 4 > capacity() * 3) grow();
  }

  void clear() {
    forget_hash();
    // The nodes lie wherever they were made: each is asked for a few slots ahead of its
    // destruction, so a large table is not torn down one cache miss at a time.
    constexpr std::size_t kAhead = 8;
    const std::size_t cap = capacity();
    for (std::size_t i = 0; i < cap; ++i) {
      if (i + kAhead < cap && slots_[i + kAhead].node) __builtin_prefetch(slots_[i + kAhead].node);
      delete slots_[i].node;
    }
    slots_.reset();
    mask_ = 0;
    size_ = 0;
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    value_type* node = nullptr;
  };
  static constexpr std::size_t kNone = ~std::size_t{0};

  std::size_t capacity() const { return slots_ ? mask_ + 1 : 0; }
  template <typename... Args>
  std::pair<iterator, bool> emplace_with(const std::string& key, Args&&... value_args) {
    const std::uint64_t h = hash_of(key);
    if (std::size_t s = locate(key, h); s != kNone) return {iterator(this, s, slots_[s].node), false};
    if ((size_ + 1) * 4 > capacity() * 3) grow();
    std::size_t s = h & mask_;
    while (slots_[s].node) s = (s + 1) & mask_;
    slots_[s] = {h, new value_type(std::piecewise_construct, std::forward_as_tuple(key),
                                   std::forward_as_tuple(std::forward<Args>(value_args)...))};
    ++size_;
    return {iterator(this, s, slots_[s].node), true};
  }

  value_type* node_at(std::size_t s) const { return s < capacity() ? slots_[s].node : nullptr; }
  std::size_t next_used(std::size_t s) const {
    while (s < capacity() && !slots_[s].node) ++s;
    return s;
  }

  std::uint64_t hash_of(std::string_view key) const {
    return key.data() == known_data_ && key.size() == known_size_ ? known_hash_ : key_hash(key);
  }

  [[gnu::always_inline]] std::size_t locate(std::string_view key, std::uint64_t h) const {
    if (size_ == 0) return kNone;
    for (std::size_t s = h & mask_;; s = (s + 1) & mask_) {
      const Slot& slot = slots_[s];
      if (!slot.node) return kNone;
      if (slot.hash == h && same_bytes(slot.node->first, key)) return s;
    }
  }

  void grow() {
    const std::size_t old_cap = capacity();
    const std::size_t cap = old_cap == 0 ? 16 : old_cap * 2;
    std::unique_ptr<Slot[]> old = std::move(slots_);
    slots_ = std::make_unique<Slot[]>(cap);
    mask_ = cap - 1;
    for (std::size_t i = 0; i < old_cap; ++i) {
      if (!old[i].node) continue;
      std::size_t s = old[i].hash & mask_;
      while (slots_[s].node) s = (s + 1) & mask_;
      slots_[s] = old[i];
    }
  }

  // Removes the slot's node and moves back each following slot that may sit in the hole:
  // every key stays reachable from its home slot without a gap on the way.
  void erase_slot(std::size_t hole) {
    forget_hash();
    delete slots_[hole].node;
    for (std::size_t next = (hole + 1) & mask_; slots_[next].node; next = (next + 1) & mask_) {
      const std::size_t home = slots_[next].hash & mask_;
      // The slot stays when its home lies cyclically in (hole, next].
      const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
      if (stays) continue;
      slots_[hole] = slots_[next];
      hole = next;
    }
    slots_[hole] = Slot{};
    --size_;
  }

  void swap(KeyTable& o) noexcept {
    std::swap(slots_, o.slots_);
    std::swap(mask_, o.mask_);
    std::swap(size_, o.size_);
    forget_hash();
    o.forget_hash();
  }

  std::unique_ptr<Slot[]> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  const char* known_data_ = nullptr;
  std::size_t known_size_ = 0;
  std::uint64_t known_hash_ = 0;
};

}  // namespace tarvik::cache
