// Single-key operations of the keyspace: reads, inserts, creating collections, removal and
// re-accounting after in-place changes.

#include <time.h>

#include <algorithm>

#include "args.hpp"
#include "lock_turns.hpp"
#include "tarvik-cache/state.hpp"

namespace tarvik::cache {

namespace {
// Whole seconds of the wall clock, as idle times and the LFU minute need them: read from the
// coarse clock, which is kept up to date by the system's tick and costs no counter read.
std::uint64_t wall_secs() {
  timespec ts{};
  // A failed clock read or a time before 1970 falls back to now_ms(), so the cast below never sees
  // a negative value.
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0 || ts.tv_sec < 0) return now_ms() / 1000;
  return static_cast<std::uint64_t>(ts.tv_sec);
}
}  // namespace

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A wall clock set before the epoch gives 0 instead of wrapping to a huge unsigned time that
  // would make every expiry look due.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Lays out a stored key as a zero byte, the database number and the name: database 3 with "ab"
// becomes the bytes 0, 3, 'a', 'b'.
Bytes db_key(std::uint8_t db, std::string_view key) {
  Bytes k;
  k.reserve(key.size() + 2);
  k.push_back('\0');
  k.push_back(static_cast<char>(db));
  k.append(key);
  return k;
}

// The namespace is preceded by its length in groups of seven bits, lowest first, with the high bit
// set on all but the last byte: length 300 is written 0xAC 0x02. Thanks to the length, the prefix
// of namespace "ab" is never the start of the prefix of "abc".
Bytes key_prefix_for(std::uint8_t db, std::string_view ns) {
  Bytes p = db_key(db, "");
  if (ns.empty()) return p;
  for (std::uint64_t n = ns.size();; n >>= 7) {
    if (n < 0x80) {
      p.push_back(static_cast<char>(n));
      break;
    }
    p.push_back(static_cast<char>((n & 0x7F) | 0x80));
  }
  p.append(ns);
  return p;
}

// Undoes the length coding of key_prefix_for: skips the bytes with the high bit set and the one
// that ends the length. The text must start at the length, past the zero byte and the database
// number; without an ending length byte the answer is empty.
std::string_view namespace_text(std::string_view stored_namespace) {
  std::size_t i = 0;
  while (i < stored_namespace.size() && (static_cast<unsigned char>(stored_namespace[i]) & 0x80)) ++i;
  return i < stored_namespace.size() ? stored_namespace.substr(i + 1) : std::string_view();
}

CommandContext api_command_context(Bytes key_prefix) {
  CommandContext c;
  c.key_prefix = std::move(key_prefix);
  c.now_ms = now_ms();
  c.admin = true;
  return c;
}

RespReply wrongtype_reply() {
  return RespReply::error("WRONGTYPE Operation against a key holding the wrong kind of value");
}
RespReply oom_reply() {
  return RespReply::error("OOM command not allowed when used memory > 'maxmemory'.");
}
RespReply to_reply(CacheError e) { return e == CacheError::WrongType ? wrongtype_reply() : oom_reply(); }

// If the clock was set back since the last access, the answer is 0 rather than a wrapped
// difference.
std::uint64_t Entry::idle_seconds() const {
  auto now = wall_secs();
  return now > access_secs ? now - access_secs : 0;
}

std::optional<MaxmemoryPolicy> maxmemory_policy_from_name(std::string_view n) {
  // The position in this table is cast straight to the enum, so its order must follow the enum's
  // values and match the table in maxmemory_policy_name.
  static constexpr std::string_view kNames[] = {"noeviction",     "allkeys-lru",    "volatile-lru",
                                                "allkeys-lfu",    "volatile-lfu",   "allkeys-random",
                                                "volatile-random", "volatile-ttl"};
  for (std::size_t i = 0; i < std::size(kNames); ++i)
    if (kNames[i] == n) return static_cast<MaxmemoryPolicy>(i);
  return std::nullopt;
}

std::string_view maxmemory_policy_name(MaxmemoryPolicy p) {
  static constexpr std::string_view kNames[] = {"noeviction",     "allkeys-lru",    "volatile-lru",
                                                "allkeys-lfu",    "volatile-lfu",   "allkeys-random",
                                                "volatile-random", "volatile-ttl"};
  return kNames[static_cast<int>(p)];
}

CacheState::CacheState(std::uint64_t limit) {
  // A smaller limit, 0 included, is raised to 1 MiB.
  memory_limit = std::max<std::uint64_t>(limit, 1'048'576);
  rng_state = now_ms() ^ 0x9E3779B97F4A7C15ULL;
  // The shifts and xors in rng() turn a zero state into zero again, so it would answer 0 forever.
  if (rng_state == 0) rng_state = 0x9E3779B97F4A7C15ULL;
  rdb_last_save_time = wall_secs();
  started = std::chrono::steady_clock::now();
}

// A xorshift step with a multiplied output. The state is stored before the multiplication, which
// shapes just the answer.
std::uint64_t CacheState::rng() {
  std::uint64_t x = rng_state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  rng_state = x;
  return x * 0x2545F4914F6CDD1DULL;
}

// Answers true when the key is still alive after the check, false when it was absent or has just
// been removed.
bool CacheState::expire_if_due(const Bytes& key, std::uint64_t now) {
  return live_entry(key, now) != nullptr;
}

// Expiry is applied here, on access: a key whose time equals now is already gone, and due hash
// fields are purged before the entry is handed out. The call can therefore free the entry, so
// pointers to it taken earlier must not be used afterwards.
Entry* CacheState::live_entry(const Bytes& key, std::uint64_t now) {
  auto it = keyspace.find(key);
  if (it == keyspace.end()) return nullptr;
  Entry& e = it->second;
  if (e.expires_at && *e.expires_at <= now) {
    if (!remove(key)) return nullptr;
    ++expired_keys;
    notify(EV_EXPIRED, "expired", key);
    return nullptr;
  }
  if (auto* h = e.data.hash(); h && !h->expires.empty()) {
    auto smallest = h->smallest_expiry();
    if (smallest && *smallest <= now) {
      h->purge_expired(now);
      std::uint64_t old = e.size;
      e.size = e.data.memory_size();
      // The entry's old size is swapped for the new one, clamped at 0 and at UINT64_MAX so that a
      // drifted count cannot wrap.
      std::uint64_t base = used_memory > old ? used_memory - old : 0;
      used_memory = base + e.size < base ? UINT64_MAX : base + e.size;
      // The purge does not pass through mark_modified, so the snapshot flag is set by hand.
      snapshot_dirty = true;
      // A hash that lost its last field goes as a key too, reported as "del" rather than
      // "expired".
      if (h->fields.empty()) {
        remove(key);
        notify(EV_GENERIC, "del", key);
        return nullptr;
      }
    }
  }
  return &e;
}

CacheValue* CacheState::lookup_read(const Bytes& key, std::uint64_t now) {
  Entry* e = lookup_read_entry(key, now);
  return e ? &e->data : nullptr;
}

// The read path that keeps the statistics: it counts a hit or a miss and refreshes what eviction
// ranks by, access_stamp for the LRU policies and lfu_counter for the LFU ones.
Entry* CacheState::lookup_read_entry(const Bytes& key, std::uint64_t now) {
  Entry* found = live_entry(key, now);
  if (!found) {
    ++keyspace_misses;
    return nullptr;
  }
  Entry& e = *found;
  std::uint64_t x = rng();
  e.access_stamp = command_counter;
  e.access_secs = now / 1000;
  // The counter loses one for each full lfu_decay_time minutes since lfu_minute. With a decay time
  // of 2 and 7 minutes passed, 3 periods turn a counter of 10 into 7. A decay time of 0 turns
  // decay off and must not reach the division.
  if (config.lfu_decay_time != 0) {
    std::uint64_t m = now / 60000;
    if (m > e.lfu_minute) {
      std::uint64_t periods = (m - e.lfu_minute) / config.lfu_decay_time;
      e.lfu_counter = periods >= e.lfu_counter ? 0 : static_cast<std::uint8_t>(e.lfu_counter - periods);
      e.lfu_minute = m;
    }
  }
  // The higher the counter, the less likely a hit raises it. Up to 5 the base is 0 and p is 1, so
  // it always rises; at 15 with a log factor of 10, p is 1/101. Stopping at 255 keeps the one-byte
  // counter from wrapping to 0.
  if (e.lfu_counter < 255) {
    double base = e.lfu_counter < 5 ? 0 : e.lfu_counter - 5;
    double p = 1.0 / (base * config.lfu_log_factor + 1);
    std::uint64_t y = x;
    y ^= y << 13;
    y ^= y >> 7;
    y ^= y << 17;
    // r lies in [0, 1) in steps of a millionth, so a p of 1 always wins.
    double r = static_cast<double>(y % 1'000'000) / 1'000'000.0;
    if (p > r) ++e.lfu_counter;
  }
  ++keyspace_hits;
  return &e;
}

// Unlike lookup_read_entry, this counts no hit or miss and leaves the access data alone; due
// expiry still applies.
Entry* CacheState::entry(const Bytes& key, std::uint64_t now) { return live_entry(key, now); }

// A change made through this pointer leaves the entry's size and used_memory stale until
// after_write or after_write_by accounts for it.
CacheValue* CacheState::value_mut(const Bytes& key, std::uint64_t now) {
  Entry* e = entry(key, now);
  return e ? &e->data : nullptr;
}

std::expected<void, CacheError> CacheState::insert(const Bytes& key, CacheValue value,
                                                   std::optional<std::uint64_t> expiry) {
  // No expiry check is made here: an entry past its time is stored over in place like any other.
  auto found = keyspace.find(key);
  return insert_found(found != keyspace.end() ? &found->second : nullptr, key, std::move(value), expiry);
}

// existing must be the entry of this very key, or null only when the key is absent: null for a
// present key would give its node a second sampling slot. On Oom nothing has been stored, though
// other keys may already have been evicted.
std::expected<void, CacheError> CacheState::insert_found(Entry* existing, const Bytes& key, CacheValue value,
                                                         std::optional<std::uint64_t> expiry) {
  std::uint64_t size = value.memory_size();
  // Room to ask for: name and value for a new key, just the growth for one stored over. Replacing
  // 100 bytes by 130 asks for 30, and a smaller value asks for 0.
  std::uint64_t needed = key.size() + size;
  // Eviction never takes the key being stored, and nodes stay put, so the entry found before
  // is still the key's after it.
  if (existing) needed = size > existing->size ? size - existing->size : 0;
  if (!evict(needed, key)) return std::unexpected(CacheError::Oom);
  // Read now, because the value is moved into the entry further down.
  bool wakes = value.kind() != ValueKind::Str && value.kind() != ValueKind::Hll;
  Entry* e = existing;
  if (e) {
    std::uint64_t gone = key.size() + e->size;
    used_memory = used_memory > gone ? used_memory - gone : 0;
  } else {
    // sample_keys points at the map's node and the node remembers its slot. Both must agree, since
    // remove() clears the slot by that number.
    auto* node = &*keyspace.try_emplace(key).first;
    node->second.sample_slot = sample_keys.size();
    sample_keys.push_back(node);
    e = &node->second;
  }
  // A key stored over keeps its node and its sampling slot; the entry is otherwise new.
  used_memory += key.size() + size;
  e->data = std::move(value);
  e->expires_at = expiry;
  e->access_stamp = command_counter;
  std::uint64_t secs = wall_secs();
  e->lfu_minute = secs / 60;
  e->access_secs = secs;
  e->size = size;
  // At 5 the base in lookup_read_entry is still 0, so the next read is sure to add one, after any
  // decay.
  e->lfu_counter = 5;
  if (size >= kLargeValue) large_keys.insert(key);
  mark_modified(key);
  if (wakes) wake(key);
  // Every way a key comes to be (SET, a first push, RENAME's target, RESTORE) is a new key.
  if (!existing) notify(EV_NEW, "new", key);
  return {};
}

void CacheState::insert_unbounded(const Bytes& key, CacheValue value,
                                  std::optional<std::uint64_t> expiry) {
  // The two settings are replaced for a single insert and put back below, so no return may come in
  // between. Under NoEviction evict_past_bound removes nothing, so this store pushes no other key
  // out.
  std::uint64_t saved = config.maxmemory;
  auto saved_policy = config.maxmemory_policy;
  config.maxmemory = UINT64_MAX;
  config.maxmemory_policy = MaxmemoryPolicy::NoEviction;
  (void)insert(key, std::move(value), expiry);
  config.maxmemory = saved;
  config.maxmemory_policy = saved_policy;
}

std::expected<CacheValue*, CacheError> CacheState::for_write(const Bytes& key, std::uint64_t now,
                                                             ValueKind kind) {
  auto e = for_write_entry(key, now, kind);
  if (!e) return std::unexpected(e.error());
  return &(*e)->data;
}

// An existing entry comes back whatever its kind; kind just picks the empty collection made for an
// absent key, so a mismatch is left to the caller. A collection made here starts out empty, and
// after_write removes it again if nothing was put in.
std::expected<Entry*, CacheError> CacheState::for_write_entry(const Bytes& key, std::uint64_t now, ValueKind kind) {
  if (Entry* e = live_entry(key, now)) return e;
  if (!evict(key.size() + 32, key)) return std::unexpected(CacheError::Oom);
  if (!insert_found(nullptr, key, CacheValue::empty_of(kind), std::nullopt)) return std::unexpected(CacheError::Oom);
  // insert_found answers no pointer, so the new entry is looked up.
  return &keyspace.find(key)->second;
}

// Takes a key out of the map, the memory count and the sampling slots together. It sends no event
// and wakes nobody: callers do that, since they know whether the key expired, was evicted or was
// deleted.
bool CacheState::remove(const Bytes& key) {
  auto it = keyspace.find(key);
  if (it == keyspace.end()) return false;
  std::uint64_t gone = key.size() + it->second.size;
  used_memory = used_memory > gone ? used_memory - gone : 0;
  std::uint64_t slot = it->second.sample_slot;
  // key must not refer to the string inside this node: it is used again by mark_modified after the
  // node is freed. Callers that start from a node pass a copy.
  keyspace.erase(it);
  // The slot is emptied, not erased, so the other nodes keep their slot numbers.
  if (slot < sample_keys.size()) sample_keys[slot] = nullptr;
  ++sample_tombstones;
  mark_modified(key);
  // A snapshot walking the slots by index needs them to stay where they are.
  if (!snapshot_copying && !expiry_sweeping && sample_tombstones > 64 && 2 * sample_tombstones > sample_keys.size()) {
    // Packs the live nodes to the front in their old order once more than half the slots are
    // empty: of 200 slots, 100 empty ones are left alone and 101 are packed. w never passes r, so
    // no unread slot is overwritten, and each node learns its new number.
    std::size_t w = 0;
    for (std::size_t r = 0; r < sample_keys.size(); ++r) {
      if (!sample_keys[r]) continue;
      if (w != r) {
        sample_keys[w] = sample_keys[r];
        sample_keys[r] = nullptr;
      }
      sample_keys[w]->second.sample_slot = w;
      ++w;
    }
    sample_keys.resize(w);
    sample_tombstones = 0;
  }
  return true;
}

bool CacheState::del(const Bytes& key, std::uint64_t now) {
  // A key found past its time is removed as expired and counts as absent, so no "del" event
  // follows.
  if (!expire_if_due(key, now)) return false;
  remove(key);
  notify(EV_GENERIC, "del", key);
  wake(key);
  return true;
}

// Measures the whole value again; after_write_by takes the caller's size difference instead and
// saves that walk. Both answer false when the write left a collection empty and the key was
// removed.
bool CacheState::after_write(const Bytes& key) { return after_change(key, std::nullopt); }

bool CacheState::after_write_by(const Bytes& key, std::int64_t size_delta) {
  return after_change(key, size_delta);
}

// Saves the map lookup. e must be the entry of key, and it is gone when the answer is false.
bool CacheState::after_write_by(Entry& e, const Bytes& key, std::int64_t size_delta) {
  return after_change(e, key, size_delta);
}

bool CacheState::after_change(const Bytes& key, std::optional<std::int64_t> size_delta) {
  auto it = keyspace.find(key);
  if (it == keyspace.end()) return false;
  return after_change(it->second, key, size_delta);
}

bool CacheState::after_change(Entry& e, const Bytes& key, std::optional<std::int64_t> size_delta) {
  std::uint64_t old = e.size;
  // A negative difference stops at 0: a size of 50 becomes 30 with -20 and 0 with -80.
  std::uint64_t fresh;
  if (!size_delta)
    fresh = e.data.memory_size();
  else if (*size_delta < 0)
    fresh = old > static_cast<std::uint64_t>(-*size_delta) ? old + *size_delta : 0;
  else
    fresh = old + static_cast<std::uint64_t>(*size_delta);
  e.size = fresh;
  if (fresh >= kLargeValue && old < kLargeValue) large_keys.insert(key);
  // A total smaller than the entry's old size has drifted, so it starts again from the new size
  // instead of wrapping below zero.
  if (used_memory < old) {
    used_memory = fresh;
  } else {
    std::uint64_t base = used_memory - old;
    used_memory = base + fresh < base ? UINT64_MAX : base + fresh;
  }
  mark_modified(key);
  wake(key);
  const CacheValue& v = e.data;
  // Just these four kinds vanish when empty; an empty string value stays a key.
  bool empty = (v.hash() && v.hash()->fields.empty()) || (v.list() && v.list()->empty()) ||
               (v.set() && v.set()->empty()) || (v.zset() && v.zset()->empty());
  if (empty) {
    remove(key);
    notify(EV_GENERIC, "del", key);
    return false;
  }
  // The write has already happened, so the result is ignored: growth may push out other keys, but
  // not this one.
  if (fresh > old) evict(0, key);
  return true;
}

// For a write that left the value as it was: a watcher still sees a new stamp and waiters still
// wake, but the snapshot flag, the touched keys and the sizes stay untouched.
void CacheState::after_unchanged_write(const Bytes& key) {
  if (!watched.empty())
    if (auto it = watched.find(key); it != watched.end()) it->second.stamp = command_counter;
  wake(key);
}

// An empty expiry makes the key permanent. A time not after now deletes the key at once, reported
// as "del", and still answers true because the key existed.
bool CacheState::set_expiry(const Bytes& key, std::uint64_t now,
                            std::optional<std::uint64_t> expiry) {
  if (!expire_if_due(key, now)) return false;
  // The lookup cannot miss: expire_if_due has just found the key alive.
  keyspace.find(key)->second.expires_at = expiry;
  mark_modified(key);
  if (expiry && *expiry <= now) {
    remove(key);
    notify(EV_GENERIC, "del", key);
  }
  return true;
}

std::size_t CacheState::expire_due_keys(std::uint64_t now, std::size_t& slot, std::size_t end,
                                        std::chrono::steady_clock::time_point turn_ends) {
  // slot is moved forward for the caller, so a call stopped by turn_ends goes on from there next
  // time. The slots must not be packed during the walk, or end could lie past the shortened
  // vector; remove() holds off while expiry_sweeping or snapshot_copying is set.
  std::size_t removed = 0;
  end = std::min(end, sample_keys.size());
  // The nodes lie scattered in memory: those a few slots ahead are asked for early.
  constexpr std::size_t kAhead = 16;
  for (std::size_t n = 1; slot < end; ++n) {
    if (slot + kAhead < end && sample_keys[slot + kAhead]) __builtin_prefetch(sample_keys[slot + kAhead]);
    KeyNode* node = sample_keys[slot++];
    if (node) {
      Entry& e = node->second;
      if (e.expires_at && *e.expires_at <= now) {
        // A copy, because remove() frees the node that holds the name and notify still needs it.
        const Bytes key = node->first;
        if (remove(key)) {
          ++expired_keys;
          ++removed;
          notify(EV_EXPIRED, "expired", key);
        }
      } else if (auto* h = e.data.hash(); h && !h->expires.empty()) {
        auto s = h->smallest_expiry();
        // Purges the due fields through live_entry; even if the hash disappears with them, it is
        // not counted in removed.
        if (s && *s <= now) expire_if_due(Bytes(node->first), now);
      }
    }
    // The clock is read once per batch of slots, so a turn may run over its end by up to one
    // batch.
    if (n % kKeysBetweenClockReads == 0 && std::chrono::steady_clock::now() >= turn_ends) break;
  }
  // With the range finished, signals that nobody but the map still holds are dropped; waiter_for
  // makes a new one when it is needed again.
  if (slot >= end)
    for (auto it = waiters.begin(); it != waiters.end();)
      it = it->second.use_count() <= 1 ? waiters.erase(it) : std::next(it);
  return removed;
}

// --- eviction ---

bool CacheState::evict_past_bound(std::uint64_t needed, const Bytes& protected_key) {
  // Removes keys until the memory in use plus needed fits the bound, and answers whether it does.
  // A false answer can come after some keys have already gone.
  const std::uint64_t limit = bound();
  auto target = [&] { return used_memory + needed; };
  // A lone key that has outgrown the bound is accepted after the fact, when needed is 0, because
  // there is nothing else to remove.
  auto single_key_rule = [&] {
    return keyspace.size() == 1 && keyspace.begin()->first == protected_key && needed == 0;
  };
  const auto policy = config.maxmemory_policy;
  if (policy == MaxmemoryPolicy::NoEviction) return target() <= limit || single_key_rule();
  const bool volatile_only = policy == MaxmemoryPolicy::VolatileLru ||
                             policy == MaxmemoryPolicy::VolatileLfu ||
                             policy == MaxmemoryPolicy::VolatileRandom ||
                             policy == MaxmemoryPolicy::VolatileTtl;
  const bool random = policy == MaxmemoryPolicy::AllKeysRandom ||
                      policy == MaxmemoryPolicy::VolatileRandom;
  // remove() lowers used_memory, so the target is worked out again on each round.
  while (target() > limit) {
    if (keyspace.size() < 2) return single_key_rule();
    std::uint64_t k = config.maxmemory_samples == 0 ? 1 : std::min<std::uint64_t>(config.maxmemory_samples, 64);
    std::optional<Bytes> victim;
    if (!sample_keys.empty()) {
      std::uint64_t ranked = 0;
      unsigned __int128 best_rank = 0;
      // Empty slots, the protected key and, under the volatile policies, keys without expiry use
      // up a draw without being ranked. The cap of 20 draws per wanted sample ends the search when
      // few keys qualify: 5 samples allow 100 draws.
      for (std::uint64_t draw = 0; draw < 20 * k && ranked < k; ++draw) {
        std::size_t slot = rng() % sample_keys.size();
        KeyNode* node = sample_keys[slot];
        if (!node || node->first == protected_key) continue;
        const KeyNode* it = node;
        if (volatile_only && !it->second.expires_at) continue;
        // The random policies take the first key that qualifies, with no ranking.
        if (random) {
          victim = node->first;
          break;
        }
        // The lowest rank is evicted: the oldest access stamp under the LRU policies, the smallest
        // counter under the LFU ones. On a tie the key drawn first stays the choice.
        unsigned __int128 r;
        if (policy == MaxmemoryPolicy::AllKeysLru || policy == MaxmemoryPolicy::VolatileLru)
          r = it->second.access_stamp;
        else if (policy == MaxmemoryPolicy::AllKeysLfu || policy == MaxmemoryPolicy::VolatileLfu)
          r = it->second.lfu_counter;
        else
          r = (static_cast<unsigned __int128>(UINT64_MAX) << 64) | ~*it->second.expires_at;
        ++ranked;
        if (!victim || r < best_rank) {
          victim = node->first;
          best_rank = r;
        }
      }
    }
    // The draws can miss every key that qualifies, so the map is walked for the first one. If
    // there is none, as when no other key has an expiry under a volatile policy, the call fails.
    if (!victim) {
      for (const auto& [key, e] : keyspace) {
        if (key == protected_key) continue;
        if (volatile_only && !e.expires_at) continue;
        victim = key;
        break;
      }
      if (!victim) return false;
    }
    // victim holds a copy of the name, so it outlives the node freed here.
    remove(*victim);
    evicted_unjournaled.push_back(*victim);
    ++evicted_keys;
    notify(EV_EVICTED, "evicted", *victim);
  }
  return true;
}

// --- events, watch, waiters ---

void CacheState::notify(std::uint8_t cls, const char* event, const Bytes& key) {
  // With events switched off nothing is queued. Otherwise the class travels with the event and is
  // not compared with the setting here.
  if (config.notify_keyspace_events.empty()) return;
  pending_events.push_back({key, event, cls});
}

void CacheState::mark_modified(const Bytes& key) {
  snapshot_dirty = true;
  if (!watched.empty())
    if (auto it = watched.find(key); it != watched.end()) it->second.stamp = command_counter;
  // Drops just a repeat of the last key, and only among those added since touched_mark: a, a, b, a
  // is kept as a, b, a.
  if (touched_keys.size() <= touched_mark || touched_keys.back() != key) touched_keys.push_back(key);
}

// Each call adds one watcher for unwatch to take off. Writes stamp the key only while its record
// exists, so the record must last until the last watcher leaves.
std::uint64_t CacheState::watch(const Bytes& key) {
  auto& rec = watched[key];
  ++rec.watchers;
  return std::min(rec.stamp, command_counter);
}

void CacheState::unwatch(const Bytes& key) {
  auto it = watched.find(key);
  if (it == watched.end()) return;
  if (it->second.watchers <= 1)
    watched.erase(it);
  else
    --it->second.watchers;
}

// All waiters on a key share one signal. The map keeps a reference of its own, which is why
// expire_due_keys takes a count of 1 to mean that nobody waits.
std::shared_ptr<WakeSignal> CacheState::waiter_for(const Bytes& key) {
  auto& s = waiters[key];
  if (!s) s = std::make_shared<WakeSignal>();
  return s;
}

void CacheState::wake(const Bytes& key) {
  if (waiters.empty()) return;
  if (auto it = waiters.find(key); it != waiters.end()) it->second->notify();
}

std::size_t CacheState::publish(std::string_view ns, const Bytes& channel, const Bytes& payload) {
  std::size_t receivers = 0;
  // Subscribers see the name without its namespace: "a:news" under "a:" arrives as "news". The min
  // keeps substr from throwing when the channel is shorter than ns.
  Bytes name = channel.substr(std::min(ns.size(), channel.size()));
  if (auto it = channels.find(channel); it != channels.end()) {
    ClientMessage m{ClientMessage::Kind::Deliver, name, payload, std::nullopt};
    auto& subs = it->second;
    // A sender that answers false is dropped, so the size left over is the number of deliveries.
    std::erase_if(subs, [&](Subscriber& s) { return !s.sender(m); });
    receivers = subs.size();
  }
  // A subscriber whose connection has gone is forgotten on the way.
  std::erase_if(pattern_subs, [&](PatternSub& p) {
    // The namespace is compared byte for byte and just the rest is matched as a glob, so wildcards
    // cannot reach into another namespace.
    if (p.pattern.size() < ns.size() || std::string_view(p.pattern).substr(0, ns.size()) != ns)
      return false;
    std::string_view pat = std::string_view(p.pattern).substr(ns.size());
    if (!glob_match(pat, name)) return false;
    // Channel and pattern deliveries are independent: a client subscribed both ways gets the
    // message twice and counts twice.
    ClientMessage m{ClientMessage::Kind::Deliver, name, payload, Bytes(pat)};
    if (!p.sender(m)) return true;
    ++receivers;
    return false;
  });
  ++total_published;
  return receivers;
}

void CacheState::subscribe(std::uint64_t client_id, const Bytes& channel, MessageSender sender) {
  auto& subs = channels[channel];
  // Subscribing again to the same channel changes nothing; the first sender stays in use.
  for (const auto& s : subs)
    if (s.client_id == client_id) return;
  subs.push_back({client_id, std::move(sender)});
}

void CacheState::unsubscribe(const Bytes& channel, std::uint64_t client_id) {
  auto it = channels.find(channel);
  if (it == channels.end()) return;
  std::erase_if(it->second, [&](const Subscriber& s) { return s.client_id == client_id; });
  // A channel without subscribers leaves the map.
  if (it->second.empty()) channels.erase(it);
}

void CacheState::psubscribe(std::uint64_t client_id, const Bytes& pattern, MessageSender sender) {
  for (const auto& p : pattern_subs)
    if (p.client_id == client_id && p.pattern == pattern) return;
  pattern_subs.push_back({pattern, client_id, std::move(sender)});
}

void CacheState::punsubscribe(const Bytes& pattern, std::uint64_t client_id) {
  std::erase_if(pattern_subs, [&](const PatternSub& p) { return p.client_id == client_id && p.pattern == pattern; });
}

void CacheState::unsubscribe_all(std::uint64_t client_id) {
  for (auto it = channels.begin(); it != channels.end();) {
    std::erase_if(it->second, [&](const Subscriber& s) { return s.client_id == client_id; });
    it = it->second.empty() ? channels.erase(it) : std::next(it);
  }
  std::erase_if(pattern_subs, [&](const PatternSub& p) { return p.client_id == client_id; });
}

std::uint64_t CacheState::register_client(std::string address, std::string user, MessageSender sender,
                                          std::string name_space) {
  std::uint64_t id = next_client_id++;
  ++total_connections_received;
  ClientInfo c;
  c.id = id;
  c.address = std::move(address);
  c.user = std::move(user);
  c.name_space = std::move(name_space);
  c.connected_secs = c.last_activity_secs = wall_secs();
  c.sender = std::move(sender);
  clients.insert_or_assign(id, std::move(c));
  return id;
}

bool CacheState::kill_client(std::uint64_t client_id) {
  auto it = clients.find(client_id);
  if (it == clients.end() || !it->second.sender) return false;
  // This only hands a Close message to the client's sender. True means that the sender took it;
  // the client's record stays in clients.
  return it->second.sender(ClientMessage{ClientMessage::Kind::Close, {}, {}, std::nullopt});
}

// --- whole scopes ---

namespace {
bool has_prefix(const Bytes& key, const Bytes& prefix) {
  return key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}
}  // namespace

std::optional<Bytes> CacheState::random_key(const Bytes& prefix, std::uint64_t now) {
  // Counting first avoids a hundred useless draws when the scope holds no key. Expired keys count
  // too, so the search below may still find nothing.
  std::size_t count = 0;
  for (const auto& [k, e] : keyspace)
    if (has_prefix(k, prefix)) ++count;
  if (count == 0) return std::nullopt;
  for (int tries = 0; tries < 100 && !sample_keys.empty(); ++tries) {
    std::size_t slot = rng() % sample_keys.size();
    if (!sample_keys[slot] || !has_prefix(sample_keys[slot]->first, prefix)) continue;
    // Copied before the expiry check, which may free the node. An expired key is removed and the
    // next draw follows.
    Bytes key = sample_keys[slot]->first;
    if (expire_if_due(key, now)) return key.substr(prefix.size());
  }
  // When the draws fail, the first live key in map order is taken. Expired ones are passed over,
  // not removed, as removal would disturb the walk.
  for (const auto& [k, e] : keyspace)
    if (has_prefix(k, prefix) && (!e.expires_at || *e.expires_at > now))
      return k.substr(prefix.size());
  return std::nullopt;
}

std::pair<std::vector<Bytes>, std::uint64_t> CacheState::scan(const Bytes& prefix,
                                                              std::uint64_t cursor,
                                                              std::uint64_t count,
                                                              std::uint64_t now) {
  // The cursor is a slot number, and 0 as an answer means the end. With live keys in slots 0, 3
  // and 5 and a count of 2, the first call answers those in 0 and 3 and the cursor 4. Empty slots,
  // other scopes and expired keys do not use up the count, which must be at least 1 for the scan
  // to advance.
  std::vector<Bytes> out;
  std::uint64_t i = cursor;
  for (; i < sample_keys.size(); ++i) {
    if (out.size() >= count) return {std::move(out), i};
    const KeyNode* node = sample_keys[i];
    if (!node || !has_prefix(node->first, prefix)) continue;
    if (node->second.expires_at && *node->second.expires_at <= now) continue;
    out.push_back(node->first.substr(prefix.size()));
  }
  return {std::move(out), 0};
}

std::vector<Bytes> CacheState::keys_of_scope(const Bytes& prefix, std::uint64_t now) {
  std::vector<Bytes> out;
  for (const auto& [k, e] : keyspace)
    if (has_prefix(k, prefix) && (!e.expires_at || *e.expires_at > now))
      out.push_back(k.substr(prefix.size()));
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t CacheState::flush_scope(const Bytes& prefix) {
  // The names are gathered first because remove() erases from the map being walked. Expired keys
  // still present are counted as well, and no events are sent.
  std::vector<Bytes> keys;
  for (const auto& [k, e] : keyspace)
    if (has_prefix(k, prefix)) keys.push_back(k);
  for (const auto& k : keys) {
    remove(k);
    wake(k);
  }
  return keys.size();
}

void CacheState::swap_scopes(const Bytes& a, const Bytes& b) {
  auto take = [&](const Bytes& prefix) {
    std::vector<std::pair<Bytes, Entry>> out;
    std::vector<Bytes> keys;
    for (const auto& [k, e] : keyspace)
      if (has_prefix(k, prefix)) keys.push_back(k);
    for (const auto& k : keys) {
      // The moved-from entry keeps its size, so remove() accounts it.
      Entry e = std::move(keyspace.find(k)->second);
      remove(k);
      wake(k);
      out.emplace_back(k.substr(prefix.size()), std::move(e));
    }
    return out;
  };
  // Both scopes are emptied before either is filled; otherwise a name present in both would be
  // overwritten by its counterpart.
  auto from_a = take(a);
  auto from_b = take(b);
  // The swap does not change the memory used, so the re-insertions are never refused: they
  // bypass eviction.
  auto put = [&](const Bytes& prefix, std::vector<std::pair<Bytes, Entry>>& items) {
    for (auto& [user, e] : items) {
      Bytes key = prefix + user;
      // Value and expiry move across, while the access time and LFU counter start afresh, as for
      // any newly stored key.
      insert_unbounded(key, std::move(e.data), e.expires_at);
      // insert_found wakes waiters only for some kinds; this call covers strings too.
      wake(key);
    }
  };
  put(b, from_a);
  put(a, from_b);
}

}  // namespace tarvik::cache
