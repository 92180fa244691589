/*
 * Implements the stored value types, their size and type reports, and the number parsing used on
 * command text. A sorted set is held twice, as an ordered set of (score, member) and as an
 * open-addressed hash table whose slots hold iterators into it, so each change must update both.
 * Its lookups go through find, whose Place tells add, rescore and remove which slot to use. Lists
 * and sorted sets may also carry a snapshot mark, which is told of changes before they happen and
 * is finished before the contents are replaced or destroyed.
 */
#include "tarvik-cache/value.hpp"

#include <algorithm>
#include <cmath>

#include "tarvik-cache/key_table.hpp"
#include "list_mark.hpp"
#include "zset_mark.hpp"

namespace tarvik::cache {

std::size_t HashData::purge_expired(std::uint64_t now) {
  std::size_t gone = 0;
  for (auto it = expires.begin(); it != expires.end();) {
    if (it->second <= now) {
      // The field is erased first because its name is read from the expiry entry, which the next
      // line destroys. A deadline equal to now already counts as expired.
      fields.erase(it->first);
      it = expires.erase(it);
      ++gone;
    } else {
      ++it;
    }
  }
  return gone;
}

std::optional<std::uint64_t> HashData::smallest_expiry() const {
  std::optional<std::uint64_t> best;
  for (const auto& [f, at] : expires)
    if (!best || at < *best) best = at;
  return best;
}

List& List::operator=(const List& o) {
  if (this != &o) {
    // The mark may still have old items to read, so it is finished before they are overwritten.
    // The source keeps its own mark; a copy never takes it over.
    settle_mark();
    items_ = o.items_;
  }
  return *this;
}

List::List(List&& o) noexcept : items_(std::move(o.items_)), mark_(std::exchange(o.mark_, nullptr)) {
  // The mark follows the items to their new owner, so its back pointer must follow too. The source
  // is left with no mark, and its destructor then has nothing to finish.
  if (mark_) mark_->list_ = this;
}

List& List::operator=(List&& o) noexcept {
  if (this != &o) {
    settle_mark();
    items_ = std::move(o.items_);
    mark_ = std::exchange(o.mark_, nullptr);
    if (mark_) mark_->list_ = this;
  }
  return *this;
}

List::~List() { settle_mark(); }

void List::settle_mark() {
  if (mark_) mark_->finish();
}

// These three go through mark_ without testing it, so a caller must already know that a mark is
// attached.
void List::mark_pushed_front() { mark_->pushed_front(); }
void List::mark_popping_front() { mark_->popping_front(); }
void List::mark_popping_back() { mark_->popping_back(); }

// The lowest bit is forced on because a hash of zero marks an empty slot.
std::uint64_t ZSet::hash_of(std::string_view member) { return key_hash(member) | 1; }

// The index is rebuilt rather than copied, since the slots of the source hold iterators into the
// source's own ordered set.
ZSet::ZSet(const ZSet& o) : ordered_(o.ordered_), member_bytes_(o.member_bytes_) { rebuild_index(); }

// Moving a std::set keeps its iterators valid, so the slots can be moved along with it and need no
// rebuilding.
ZSet::ZSet(ZSet&& o) noexcept
    : ordered_(std::move(o.ordered_)),
      slots_(std::move(o.slots_)),
      member_bytes_(o.member_bytes_),
      mark_(std::exchange(o.mark_, nullptr)) {
  if (mark_) mark_->set_ = this;
}

ZSet& ZSet::operator=(ZSet&& o) noexcept {
  if (this != &o) {
    settle_mark();
    ordered_ = std::move(o.ordered_);
    slots_ = std::move(o.slots_);
    member_bytes_ = o.member_bytes_;
    mark_ = std::exchange(o.mark_, nullptr);
    if (mark_) mark_->set_ = this;
  }
  return *this;
}

ZSet::~ZSet() { settle_mark(); }

void ZSet::settle_mark() {
  if (mark_) mark_->finish();
}

// Must run before the set is altered, with the member's present score, or nullopt when the member
// is not in the set yet. The mark keeps only the first report for each member.
void ZSet::before_change(const Bytes& member, std::optional<double> score) {
  if (mark_) [[unlikely]]
    mark_->before_change(member, score);
}

ZSet& ZSet::operator=(const ZSet& o) {
  if (this != &o) {
    settle_mark();
    ordered_ = o.ordered_;
    member_bytes_ = o.member_bytes_;
    rebuild_index();
  }
  return *this;
}

bool ZSet::operator==(const ZSet& o) const {
  // With the sizes equal, the loop below can watch one iterator only and the other cannot run past
  // its end.
  if (size() != o.size()) return false;
  // The order is by (score, member), so equal sets list the same pairs in the same order.
  for (auto a = ordered_.begin(), b = o.ordered_.begin(); a != ordered_.end(); ++a, ++b)
    if (a->first != b->first || a->second != b->second) return false;
  return true;
}

void ZSet::rebuild_index() {
  slots_.clear();
  // The capacity stays a power of two so that a mask can replace the modulo, and at most three
  // quarters full: 12 members fit in 16 slots, 13 need 32. An empty set keeps no slots at all.
  std::size_t cap = 16;
  while (ordered_.size() * 4 > cap * 3) cap *= 2;
  if (ordered_.empty()) return;
  slots_.resize(cap);
  const std::size_t mask = cap - 1;
  for (auto it = ordered_.begin(); it != ordered_.end(); ++it) {
    const std::uint64_t h = hash_of(it->second);
    std::size_t s = h & mask;
    while (slots_[s].hash != 0) s = (s + 1) & mask;
    slots_[s] = {h, it};
  }
}

// Probes from the home slot until it meets the member or an empty slot. The load limit guarantees
// an empty one, so the loop ends. On a miss the Place names that empty slot, where add can put the
// member; any later change to the set makes the Place stale.
ZSet::Place ZSet::find(std::string_view member) const {
  Place p;
  p.hash = hash_of(member);
  if (slots_.empty()) return p;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = p.hash & mask;; s = (s + 1) & mask) {
    const Slot& slot = slots_[s];
    if (slot.hash == 0) {
      p.slot = s;
      return p;
    }
    if (slot.hash == p.hash && slot.element->second == member) {
      p.slot = s;
      p.found = true;
      return p;
    }
  }
}

void ZSet::rescore(const Place& p, double score) {
  Slot& slot = slots_[p.slot];
  const double old = slot.element->first;
  // The same score (down to the sign of a zero) leaves the member where it is.
  if (old == score && std::signbit(old) == std::signbit(score)) return;
  // Told while the element is still in its old place, because the reference to the member comes
  // from the element itself.
  before_change(slot.element->second, old);
  // The element's node moves to its new place: the member is neither copied nor searched for.
  auto node = ordered_.extract(slot.element);
  node.value().first = score;
  // Extracting the node invalidates the slot's iterator, so the slot takes the one returned for
  // the new position. The hash and slot stay the same, as the member has not changed.
  slot.element = ordered_.insert(std::move(node)).position;
}

void ZSet::add(const Place& p, const Bytes& member, double score) {
  before_change(member, std::nullopt);
  auto element = ordered_.emplace(score, member).first;
  member_bytes_ += member.size();
  // The size already includes the new member. The 13th makes 52 against 48, so 16 slots become 32;
  // the very first finds no slots and gets 16. Growing moves everything, so the slot found earlier
  // no longer holds and the probe is repeated.
  if ((ordered_.size()) * 4 > slots_.size() * 3) {
    grow();
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = p.hash & mask;
    while (slots_[s].hash != 0) s = (s + 1) & mask;
    slots_[s] = {p.hash, element};
    return;
  }
  slots_[p.slot] = {p.hash, element};
}

// Spreads the old slots over twice as many, using the stored hashes so that no member is hashed
// again. The iterators stay good because the ordered set is not touched. The member being added is
// not indexed yet; add places it afterwards.
void ZSet::grow() {
  std::vector<Slot> old = std::move(slots_);
  const std::size_t cap = old.empty() ? 16 : old.size() * 2;
  slots_.assign(cap, Slot{});
  const std::size_t mask = cap - 1;
  for (const Slot& o : old) {
    if (o.hash == 0) continue;
    std::size_t s = o.hash & mask;
    while (slots_[s].hash != 0) s = (s + 1) & mask;
    slots_[s] = o;
  }
}

// Empties the slot and moves back each following slot that may sit in the hole, so every
// member stays reachable from its home slot without a gap on the way.
void ZSet::erase_slot(std::size_t hole) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t next = (hole + 1) & mask; slots_[next].hash != 0; next = (next + 1) & mask) {
    const std::size_t home = slots_[next].hash & mask;
    // An entry stays when its home lies after the hole, going round the table. With the hole at 3
    // and an entry in slot 5, home 5 stays and home 3 moves back. The second form covers the wrap:
    // hole 15, entry in slot 0 with home 15 moves.
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = Slot{};
}

bool ZSet::insert(const Bytes& member, double score) {
  Place p = find(member);
  if (p.found) {
    rescore(p, score);
    return false;
  }
  add(p, member, score);
  return true;
}

std::optional<double> ZSet::score(const Bytes& member) const {
  Place p = find(member);
  if (!p.found) return std::nullopt;
  return score_at(p);
}

bool ZSet::remove(const Bytes& member) {
  Place p = find(member);
  if (!p.found) return false;
  before_change(member, score_at(p));
  member_bytes_ -= member.size();
  // The ordered element goes first, since its iterator is kept in the slot that erase_slot then
  // overwrites.
  ordered_.erase(slots_[p.slot].element);
  erase_slot(p.slot);
  return true;
}

std::optional<std::size_t> ZSet::rank(const Bytes& member) const {
  Place p = find(member);
  if (!p.found) return std::nullopt;
  // A std::set has no positions, so this counts from the lowest element and takes time in
  // proportion to the rank.
  return static_cast<std::size_t>(std::distance(ordered_.begin(), Ordered::const_iterator(slots_[p.slot].element)));
}

std::vector<std::pair<Bytes, double>> ZSet::range_by_rank(std::int64_t start,
                                                          std::int64_t stop) const {
  auto n = static_cast<std::int64_t>(size());
  // Negative ranks count from the end. With 5 members, -2 to -1 becomes 3 to 4, the last two. A
  // start before the first member is raised to 0, while a stop before it stays negative and yields
  // an empty result.
  start = start < 0 ? std::max<std::int64_t>(start + n, 0) : std::min(start, n);
  stop = stop < 0 ? stop + n : std::min(stop, n - 1);
  std::vector<std::pair<Bytes, double>> out;
  if (stop < start || start >= n) return out;
  auto it = ordered_.begin();
  std::advance(it, start);
  for (std::int64_t r = start; r <= stop; ++r, ++it) out.emplace_back(it->second, it->first);
  return out;
}

// The bytes of each field and value plus fixed allowances: a single field "a" holding "bc" counts
// 48 + 1 + 2 + 16 = 67. Trimming and removal report freed bytes with this same function, so they
// match what memory_size counted.
std::uint64_t stream_entry_size(const StreamEntry& e) {
  std::uint64_t n = 48;
  for (const auto& [f, v] : e.fields) n += f.size() + v.size() + 16;
  return n;
}

std::uint64_t stream_groups_size(const Stream& s) {
  std::uint64_t n = 0;
  for (const auto& [name, g] : s.groups) n += 64 + 64 * g.pending.size() + 48 * g.consumers.size();
  return n;
}

// An estimate from content lengths and fixed allowances. A sorted set is answered at once from its
// running byte total: members "ab" and "cde" give 32 + 5 + 112 = 149. Hashes, lists, sets and
// streams are walked in full, so their cost grows with their size.
std::uint64_t CacheValue::memory_size() const {
  struct Size {
    std::uint64_t operator()(const Bytes& s) const { return s.size() + 32; }
    std::uint64_t operator()(const HashData& h) const {
      std::uint64_t n = 32;
      for (const auto& [f, v] : h.fields) n += f.size() + v.size() + 48;
      return n + 16 * h.expires.size();
    }
    std::uint64_t operator()(const List& l) const {
      std::uint64_t n = 32;
      for (const auto& e : l) n += e.size() + 32;
      return n;
    }
    std::uint64_t operator()(const std::unordered_set<Bytes>& s) const {
      std::uint64_t n = 32;
      for (const auto& e : s) n += e.size() + 32;
      return n;
    }
    std::uint64_t operator()(const ZSet& z) const {
      std::uint64_t n = 32;
      return n + z.member_bytes() + 56 * z.size();
    }
    std::uint64_t operator()(const Stream& st) const {
      std::uint64_t n = 32;
      for (const auto& [id, e] : st.entries) n += stream_entry_size(e);
      return n + stream_groups_size(st);
    }
    std::uint64_t operator()(const Hll&) const { return Hll::kRegisters + 32; }
  };
  return std::visit(Size{}, data);
}

std::string_view CacheValue::encoding_name() const {
  switch (kind()) {
    case ValueKind::Str: {
      const Bytes& s = *str();
      // Text that reads as a 64-bit integer is "int" whatever its length; other strings are
      // "embstr" up to 44 bytes and "raw" from 45.
      if (parse_i64(s)) return "int";
      return s.size() < 45 ? "embstr" : "raw";
    }
    case ValueKind::Hash:
    case ValueKind::Set:
      return "hashtable";
    case ValueKind::List:
      return "quicklist";
    case ValueKind::ZSet:
      return "skiplist";
    case ValueKind::Stream:
      return "stream";
    case ValueKind::Hll:
      return "raw";
  }
  return "raw";
}

std::string_view CacheValue::type_name() const {
  // Indexed by the position of the alternative in the data variant, so the two orders must be
  // changed together.
  static constexpr std::string_view kNames[] = {"string", "hash", "list", "set",
                                                "zset", "stream", "string"};
  return kNames[data.index()];
}

CacheValue CacheValue::empty_of(ValueKind k) {
  switch (k) {
    case ValueKind::Str: return CacheValue{Bytes{}};
    case ValueKind::Hash: return CacheValue{HashData{}};
    case ValueKind::List: return CacheValue{List{}};
    case ValueKind::Set: return CacheValue{std::unordered_set<Bytes>{}};
    case ValueKind::ZSet: return CacheValue{ZSet{}};
    case ValueKind::Stream: return CacheValue{Stream{}};
    case ValueKind::Hll: return CacheValue{Hll{}};
  }
  return CacheValue{Bytes{}};
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::size_t i = !s.empty() && s[0] == '+' ? 1 : 0;
  if (i >= s.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(s[i] - '0');
    // Tests for overflow before multiplying. After 1844674407370955161, a final 5 gives exactly
    // the largest value and is accepted, while a final 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // A negative number is built downwards from zero, because the smallest 64-bit value has no
    // positive counterpart. This way -9223372036854775808 is read, and a last digit of 9 is
    // refused.
    if (neg) {
      if (v < (INT64_MIN + d) / 10) return std::nullopt;
      v = v * 10 - d;
    } else {
      if (v > (INT64_MAX - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
  }
  return v;
}

}  // namespace tarvik::cache

namespace tarvik::cache {

Bytes hll_dense_bytes(const Hll& h) {
  // A 16-byte header, then 12288 bytes, which is room for 16384 registers of six bits each.
  Bytes out(16 + 12288, '\0');
  out[0] = 'H';
  out[1] = 'Y';
  out[2] = 'L';
  out[3] = 'L';
  out[15] = static_cast<char>(0x80);  // cardinality cache not valid
  auto* area = reinterpret_cast<unsigned char*>(out.data() + 16);
  for (std::size_t i = 0; i < Hll::kRegisters; ++i) {
    unsigned v = h.registers[i] & 0x3F;
    std::size_t bit = 6 * i, byte = bit / 8, shift = bit % 8;
    area[byte] |= static_cast<unsigned char>(v << shift);
    // A register that starts past bit 2 of its byte spills into the next. Register 1 starts at bit
    // 6, so its low two bits go to byte 0 and the other four to byte 1. Every fourth register ends
    // exactly on a byte, so the last one writes nothing beyond the area.
    if (shift > 2) area[byte + 1] |= static_cast<unsigned char>(v >> (8 - shift));
  }
  return out;
}

}  // namespace tarvik::cache
