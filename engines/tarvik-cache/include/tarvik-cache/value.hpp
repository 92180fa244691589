#pragma once

// The value kinds a cache key can hold. The kind order (Str, Hash, List, Set, ZSet, Stream,
// Hll) is also the order of the persisted variants, so it must not change.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "tarvik-cache/resp.hpp"

namespace tarvik::cache {

class ListMark;
class ZSetMark;

struct HashData {
  std::map<Bytes, Bytes> fields;
  // Absolute expiry in ms of the fields that have one.
  std::map<Bytes, std::uint64_t> expires;

  // Removes every field whose expiry is <= now; answers how many went.
  std::size_t purge_expired(std::uint64_t now);
  std::optional<std::uint64_t> smallest_expiry() const;
  bool operator==(const HashData&) const = default;
};

// Sorted set: an ordered (score, member) index and, beside it, a flat index from member to
// its element of the order. Each member is stored once, in its element; the flat index holds
// the member's hash and the element's position, so a member is found with one probe run and a
// changed score moves its element without searching the order for the old one.
// Scores compare as floats (so -0.0 equals 0.0 and the member decides); NaN is never stored.
class ZSet {
 public:
  struct Less {
    bool operator()(const std::pair<double, Bytes>& a, const std::pair<double, Bytes>& b) const {
      if (a.first < b.first) return true;
      if (b.first < a.first) return false;
      return a.second < b.second;
    }
  };
  using Ordered = std::set<std::pair<double, Bytes>, Less>;

  // Where a member sits in the flat index, or where it would go: found once by find() and
  // then read or changed without hashing the member again. A change of the set other than
  // rescore() of this place makes it stale.
  struct Place {
    std::size_t slot = 0;
    std::uint64_t hash = 0;
    bool found = false;
  };

  ZSet() = default;
  // A copy is a set of its own: a snapshot's mark stays with the original.
  ZSet(const ZSet& o);
  ZSet& operator=(const ZSet& o);
  // The order's elements keep their addresses when the set moves, so the index moves along,
  // and so does a snapshot's mark.
  ZSet(ZSet&& o) noexcept;
  ZSet& operator=(ZSet&& o) noexcept;
  ~ZSet();

  Place find(std::string_view member) const;
  double score_at(const Place& p) const { return slots_[p.slot].element->first; }
  // A new score for the member found at p.
  void rescore(const Place& p, double score);
  // Adds the member that find() did not find at p.
  void add(const Place& p, const Bytes& member, double score);

  // True when the member is new.
  bool insert(const Bytes& member, double score);
  std::optional<double> score(const Bytes& member) const;
  bool remove(const Bytes& member);
  std::optional<std::size_t> rank(const Bytes& member) const;
  std::vector<std::pair<Bytes, double>> range_by_rank(std::int64_t start, std::int64_t stop) const;

  std::size_t size() const { return ordered_.size(); }
  bool empty() const { return ordered_.empty(); }
  const Ordered& ordered() const { return ordered_; }
  // Calls f(score, member) for every element, in no order. The walk goes along the flat index
  // and asks the memory for the elements ahead of it, so a large set is read at the memory's
  // pace rather than one scattered node after another, as a walk of the order goes.
  template <class F>
  void for_each_unordered(F&& f) const {
    // In slots, of which about one in two or three holds an element.
    constexpr std::size_t kNodeAhead = 96, kMemberAhead = 48;
    const std::size_t n = slots_.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kNodeAhead < n && slots_[i + kNodeAhead].hash != 0) __builtin_prefetch(&*slots_[i + kNodeAhead].element);
      if (i + kMemberAhead < n && slots_[i + kMemberAhead].hash != 0)
        __builtin_prefetch(slots_[i + kMemberAhead].element->second.data());
      if (slots_[i].hash != 0) f(slots_[i].element->first, slots_[i].element->second);
    }
  }
  // The bytes of all members together, kept as they come and go.
  std::uint64_t member_bytes() const { return member_bytes_; }
  bool operator==(const ZSet& o) const;

 private:
  struct Slot {
    std::uint64_t hash = 0;  // 0: empty; a stored hash always has its low bit set
    Ordered::iterator element;
  };
  friend class ZSetMark;
  static std::uint64_t hash_of(std::string_view member);
  // Tells a snapshot's mark, if any, of a change to the member about to be made.
  void before_change(const Bytes& member, std::optional<double> score);
  // A set whose contents are about to be replaced or dropped lets its mark finish first.
  void settle_mark();
  void grow();
  void erase_slot(std::size_t hole);
  void rebuild_index();

  Ordered ordered_;
  std::vector<Slot> slots_;  // a power of two in size, or empty
  std::uint64_t member_bytes_ = 0;
  ZSetMark* mark_ = nullptr;
};

// List: its elements in a deque. Pushes and pops at either end go through the list's own
// calls, which keep a snapshot's mark told of them; every other change goes through edit(),
// which lets a mark finish first, so that no change can reach the elements unseen.
class List {
 public:
  using Items = std::deque<Bytes>;

  List() = default;
  List(Items items) : items_(std::move(items)) {}
  List(std::initializer_list<Bytes> items) : items_(items) {}
  // A copy is a list of its own: a snapshot's mark stays with the original.
  List(const List& o) : items_(o.items_) {}
  List& operator=(const List& o);
  // A list that moves takes its mark along.
  List(List&& o) noexcept;
  List& operator=(List&& o) noexcept;
  ~List();

  const Items& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Bytes& operator[](std::size_t i) const { return items_[i]; }
  Items::const_iterator begin() const { return items_.begin(); }
  Items::const_iterator end() const { return items_.end(); }

  void push_front(Bytes e) {
    if (mark_) [[unlikely]]
      mark_pushed_front();
    items_.push_front(std::move(e));
  }
  void push_back(Bytes e) { items_.push_back(std::move(e)); }
  // Both take an element of a list that is not empty.
  Bytes pop_front() {
    if (mark_) [[unlikely]]
      mark_popping_front();
    Bytes out = std::move(items_.front());
    items_.pop_front();
    return out;
  }
  Bytes pop_back() {
    if (mark_) [[unlikely]]
      mark_popping_back();
    Bytes out = std::move(items_.back());
    items_.pop_back();
    return out;
  }
  // The elements for any other change.
  Items& edit() {
    if (mark_) [[unlikely]]
      settle_mark();
    return items_;
  }

  bool operator==(const List& o) const { return items_ == o.items_; }

 private:
  friend class ListMark;
  void mark_pushed_front();
  void mark_popping_front();
  void mark_popping_back();
  void settle_mark();

  Items items_;
  ListMark* mark_ = nullptr;
};

struct StreamId {
  std::uint64_t ms = 0;
  std::uint64_t seq = 0;
  auto operator<=>(const StreamId&) const = default;
};

struct StreamEntry {
  StreamId id;
  std::vector<std::pair<Bytes, Bytes>> fields;
  bool operator==(const StreamEntry&) const = default;
};

// One delivered and not yet acknowledged entry of a consumer group.
struct StreamPending {
  Bytes consumer;
  std::uint64_t delivered_at = 0;  // ms since 1970
  std::uint64_t deliveries = 0;
  bool operator==(const StreamPending&) const = default;
};

struct StreamGroup {
  StreamId last_delivered;
  std::map<StreamId, StreamPending> pending;
  std::map<Bytes, std::uint64_t> consumers;  // name -> seen time in ms
  std::optional<std::uint64_t> entries_read;
  bool operator==(const StreamGroup&) const = default;
};

// How XADD names the id of a new entry.
struct NewStreamId {
  enum class Kind : std::uint8_t { Auto, AutoSeq, Complete };
  Kind kind = Kind::Auto;
  StreamId id;  // ms for AutoSeq; the whole id for Complete
};

inline constexpr std::uint64_t kMaxSeq = ~std::uint64_t{0};

struct Stream {
  std::map<StreamId, StreamEntry> entries;
  StreamId last_id;
  std::uint64_t added = 0;  // entries ever appended
  std::map<Bytes, StreamGroup> groups;
  StreamId max_deleted;  // the largest id ever removed
  bool operator==(const Stream&) const = default;

  // The new id, or the error text; nothing changes on failure.
  std::expected<StreamId, std::string> add_entry(NewStreamId wanted, std::vector<std::pair<Bytes, Bytes>> pairs,
                                                 std::uint64_t now_ms);
  // Exact trimming: the oldest entries beyond `maxlen`, then every entry below `minid`. The
  // memory size of what went is added to `*freed` when given (see stream_entry_size).
  std::uint64_t trim(std::optional<std::uint64_t> maxlen, std::optional<StreamId> minid,
                     std::uint64_t* freed = nullptr);
  bool remove(StreamId id, std::uint64_t* freed = nullptr);
  std::vector<const StreamEntry*> range(StreamId start, bool start_exclusive, StreamId end, bool end_exclusive,
                                        std::optional<std::uint64_t> count, bool reverse) const;
  bool has_tombstone_after(StreamId id) const;
  std::optional<std::uint64_t> entries_read_after(std::optional<std::uint64_t> current, StreamId delivered) const;
  std::optional<std::uint64_t> estimate_entries_read(StreamId id) const;
  std::optional<std::uint64_t> group_lag(const StreamGroup& g) const;

 private:
  void raise_max_deleted(StreamId id) {
    if (id > max_deleted) max_deleted = id;
  }
};

std::string stream_id_text(StreamId id);

// The parts of a stream's CacheValue::memory_size: one entry's, and that of all its groups
// together. A command that appends, removes or claims a few entries moves the size by these,
// without a walk over the whole stream.
std::uint64_t stream_entry_size(const StreamEntry& e);
std::uint64_t stream_groups_size(const Stream& s);

struct Hll {
  static constexpr std::size_t kRegisters = 16384;
  // On the heap: kept inline, the registers would make every value of every kind (and every
  // keyspace entry) 16 KiB large.
  std::vector<std::uint8_t> registers = std::vector<std::uint8_t>(kRegisters);
  bool operator==(const Hll&) const = default;
};

enum class ValueKind : std::uint8_t { Str, Hash, List, Set, ZSet, Stream, Hll };

struct CacheValue {
  std::variant<Bytes, HashData, List, std::unordered_set<Bytes>, ZSet, Stream, Hll>
      data;

  ValueKind kind() const { return static_cast<ValueKind>(data.index()); }
  std::uint64_t memory_size() const;
  std::string_view encoding_name() const;
  // Type name shown by TYPE and the TYPE filter of SCAN.
  std::string_view type_name() const;

  Bytes* str() { return std::get_if<Bytes>(&data); }
  HashData* hash() { return std::get_if<HashData>(&data); }
  List* list() { return std::get_if<List>(&data); }
  std::unordered_set<Bytes>* set() { return std::get_if<std::unordered_set<Bytes>>(&data); }
  ZSet* zset() { return std::get_if<ZSet>(&data); }
  Stream* stream() { return std::get_if<Stream>(&data); }
  Hll* hll() { return std::get_if<Hll>(&data); }
  const Bytes* str() const { return std::get_if<Bytes>(&data); }
  const HashData* hash() const { return std::get_if<HashData>(&data); }
  const List* list() const { return std::get_if<List>(&data); }
  const std::unordered_set<Bytes>* set() const {
    return std::get_if<std::unordered_set<Bytes>>(&data);
  }
  const ZSet* zset() const { return std::get_if<ZSet>(&data); }
  const Stream* stream() const { return std::get_if<Stream>(&data); }
  const Hll* hll() const { return std::get_if<Hll>(&data); }

  static CacheValue of_str(Bytes b) { return CacheValue{std::move(b)}; }
  static CacheValue empty_of(ValueKind k);
  bool operator==(const CacheValue&) const = default;
};

Bytes hll_dense_bytes(const Hll& h);

// Integer text as the cache reads it: optional sign, decimal digits, within signed 64 bits.
std::optional<std::int64_t> parse_i64(std::string_view s);
// Unsigned decimal text (an optional "+", then digits) within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s);

}  // namespace tarvik::cache
