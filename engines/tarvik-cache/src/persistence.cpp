// Opening a cache from its file (snapshot, then the journal of the same epoch) and saving
// snapshots into the page store. The keyspace is serialized under the lock; the page-store
// write runs outside it, so commands go on meanwhile.

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "lock_turns.hpp"
#include "records.hpp"
#include "script/script_run.hpp"
#include "tarvik-cache/journal.hpp"
#include "tarvik-cache/store.hpp"
#include "vellistor/tree_build.hpp"
#include "list_mark.hpp"
#include "zset_mark.hpp"

namespace tarvik::cache {

namespace {

constexpr std::string_view kCacheTree = "cache";
// Stored keys longer than the page store's key limit: the tree key is the key's first bytes
// and a sequence number, the value holds the whole key, so one long key never makes every
// snapshot fail.
constexpr std::string_view kLongKeyTree = "cache_long";
constexpr std::string_view kMetaTree = "meta";
constexpr std::size_t kLongKeyHead = vellistor::kMaxKey - 16;

std::string journal_path_for(const std::string& path) {
  return std::filesystem::path(path).replace_extension("journal").string();
}

std::string long_value(const Bytes& key, const std::string& json) {
  std::string v = std::to_string(key.size()) + ":";
  v += key;
  v += json;
  return v;
}

std::optional<std::pair<Bytes, std::string_view>> split_long_value(std::string_view v) {
  auto colon = v.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto len = parse_u64(v.substr(0, colon));
  if (!len || *len > v.size() - colon - 1) return std::nullopt;
  return std::pair{Bytes(v.substr(colon + 1, *len)), v.substr(colon + 1 + *len)};
}

std::string be64(std::uint64_t n) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, n >>= 8) s[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xFF);
  return s;
}

}  // namespace

std::expected<CacheStore, std::string> CacheStore::open(const std::string& path, std::uint64_t memory_limit) {
  std::error_code ec;
  auto pages = std::filesystem::exists(path, ec) ? vellistor::Store::open_path(path)
                                                 : vellistor::Store::create_path(path);
  if (!pages) return std::unexpected(pages.error().message);
  return open_store(std::move(*pages), path, memory_limit);
}

std::expected<CacheStore, std::string> CacheStore::open_store(vellistor::Store pages, const std::string& path,
                                                              std::uint64_t memory_limit) {
  CacheStore cs(memory_limit);
  cs.shared_->pages = std::move(pages);
  vellistor::Store& store = *cs.shared_->pages;
  auto snap = store.begin_read();
  auto st = cs.lock();
  const std::uint64_t now = now_ms();
  auto meta = [&](std::string_view k) -> std::optional<Bytes> {
    auto v = snap.get(kMetaTree, k);
    if (!v || !*v) return std::nullopt;
    return **v;
  };
  std::uint64_t epoch = 0;
  if (auto e = meta("epoch")) epoch = parse_u64(*e).value_or(0);
  if (auto c = meta("config"))
    if (auto cfg = config_from_json(*c)) st->config = std::move(*cfg);
  if (auto l = meta("libraries"))
    if (auto libs = libraries_from_json(*l))
      for (auto& lib : *libs) {
        std::string name = lib.name;
        st->libraries.insert_or_assign(std::move(name), std::move(lib));
      }
  if (auto s = meta("scripts"))
    if (auto items = scripts_from_json(*s))
      for (auto& item : *items) {
        std::string digest = sha1_hex(item.body);
        st->scripts.add(item.ns, digest, std::move(item.body));
      }

  std::vector<std::pair<Bytes, EntryRecord>> entries;
  auto keep = [&](Bytes key, std::string_view json) {
    auto rec = entry_from_json(json);
    if (!rec) return;
    entries.emplace_back(std::move(key), std::move(*rec));
  };
  auto scanned = snap.scan(kCacheTree, vellistor::KeyBound::unbounded(), vellistor::KeyBound::unbounded(),
                           [&](vellistor::BytesView k, const vellistor::ValueRef& ref) -> vellistor::Result<bool> {
                             auto v = TARVIK_TRY(snap.read_value(ref));
                             keep(Bytes(k), v);
                             return false;
                           });
  if (!scanned) return std::unexpected(scanned.error().message);
  scanned = snap.scan(kLongKeyTree, vellistor::KeyBound::unbounded(), vellistor::KeyBound::unbounded(),
                      [&](vellistor::BytesView, const vellistor::ValueRef& ref) -> vellistor::Result<bool> {
                        auto v = TARVIK_TRY(snap.read_value(ref));
                        if (auto parts = split_long_value(v)) keep(std::move(parts->first), parts->second);
                        return false;
                      });
  if (!scanned) return std::unexpected(scanned.error().message);
  const bool layout_ok = meta("layout") == Bytes("2");

  const std::string jpath = journal_path_for(path);
  if (auto r = FileJournal::recover_switch(jpath, epoch); !r) return std::unexpected("journal: " + r.error());
  auto jepoch = FileJournal::read_epoch(jpath);
  if (!jepoch) return std::unexpected(jepoch.error());
  FileJournal::Loaded loaded;
  if (*jepoch == epoch) {
    auto l = FileJournal::load(jpath, epoch);
    if (!l) return std::unexpected(l.error());
    loaded = std::move(*l);
  }
  if (!layout_ok) {
    if (!entries.empty() || !loaded.records.empty())
      return std::unexpected(path +
                             " was written by an earlier development build with another key layout; "
                             "move it aside to start the cache empty");
    auto txn = store.begin_write();
    if (!txn) return std::unexpected(txn.error().message);
    if (auto r = txn->insert(kMetaTree, "layout", "2"); !r) return std::unexpected(r.error().message);
    if (auto r = txn->commit(); !r) return std::unexpected(r.error().message);
  }
  // An entry whose time has passed is dropped, unless the journal goes on from the snapshot:
  // its commands then meet the key as they met it when they ran, and what is due goes after.
  const bool replays = !loaded.records.empty();
  st->loading = true;
  for (auto& [k, rec] : entries)
    if (replays || !rec.expires_at || *rec.expires_at > now) (void)st->insert(k, std::move(rec.data), rec.expires_at);

  CommandContext replay;
  replay.now_ms = now;
  replay.admin = true;
  replay.replaying = true;
  for (auto& r : loaded.records) {
    switch (r.kind) {
      case JournalRecord::Kind::Argv:
        if (auto at = journal_time_of(r.argv))
          replay.now_ms = *at;
        else
          (void)st->dispatch(replay, r.argv);
        break;
      case JournalRecord::Kind::KeySet:
        if (r.value) (void)st->insert(r.key, std::move(*r.value), r.expires_at);
        break;
      case JournalRecord::Kind::KeyDel: st->remove(r.key); break;
      case JournalRecord::Kind::Flush: st->flush_scope(r.key); break;
    }
  }
  st->loading = false;
  if (replays) {
    const std::uint64_t counted = st->expired_keys;
    std::size_t slot = 0;
    st->expiry_sweeping = true;
    (void)st->expire_due_keys(now, slot, st->sample_keys.size(), std::chrono::steady_clock::time_point::max());
    st->expiry_sweeping = false;
    st->expired_keys = counted;
  }
  st->touched_keys.clear();
  st->pending_events.clear();
  st->queued_records.clear();
  st->journal_rewrites.clear();

  auto mode = fsync_mode_from_name(st->config.appendfsync).value_or(FsyncMode::EverySec);
  auto journal = FileJournal::open(jpath, mode);
  if (!journal) return std::unexpected("journal: " + journal.error());
  if (loaded.epoch_matched) {
    // A record cut in the middle by a crash is dropped, so the records appended from now on
    // follow the last complete one and are read back by the next opening.
    if (auto t = (*journal)->truncate_to(loaded.valid_length); !t) return std::unexpected("journal: " + t.error());
  } else {
    if (auto r = (*journal)->restart(epoch, (*journal)->size()); !r) return std::unexpected("journal: " + r.error());
    if (auto r = (*journal)->sync(); !r) return std::unexpected("journal: " + r.error());
  }
  st->journal = std::move(*journal);
  st->snapshot_dirty = true;
  cs.shared_->epoch = epoch;
  cs.shared_->state.snapshot_epoch = epoch;
  return cs;
}

namespace {

// The keyspace as a snapshot copies it: every stored key and its entry side by side in large
// blocks, so a million keys cost a few allocations rather than two each, and a block that
// fills is never moved (a copy made under the lock must not pause commands for a reallocation).
// Under the lock each entry is taken as its image (see entry_to_image); write_texts turns the
// images into the entries' text afterwards, without it.
struct SnapshotCopy {
  struct Item {
    // Sixteen bytes of the key from `skip` on, big-endian, zero-padded: most orders end here.
    std::uint64_t head[2];
    std::uint32_t block, at, key_len, record_len;
  };
  static constexpr std::size_t kBlock = 4 << 20;
  std::vector<std::string> blocks;
  std::vector<Item> items;
  // How many leading bytes every copied key shares: the stored keys of one cache all begin with
  // their database's prefix, and keys that applications make often share a stem beyond it, so
  // heads taken from the first byte would all be equal and every comparison would go to memory.
  std::size_t skip = 0;
  // The last block holds one large record and takes no others.
  bool last_is_own = false;

  void add(const Bytes& key, const Entry& e) {
    const Bytes* str = e.data.str();
    if (str && e.size < kBlock / 8 && key.size() < kBlock / 8) {
      // A string, the usual entry, goes with its key into room made once at the block's end.
      const std::size_t image = str_image_size(str->size(), e.expires_at.has_value());
      const std::size_t need = key.size() + image;
      if (blocks.empty() || last_is_own || blocks.back().size() + need + 256 > kBlock) {
        last_is_own = false;
        blocks.emplace_back();
        blocks.back().reserve(kBlock);
      }
      std::string& b = blocks.back();
      const std::size_t at = b.size();
      b.resize_and_overwrite(at + need, [&](char* data, std::size_t) {
        std::memcpy(data + at, key.data(), key.size());
        put_str_image(data + at + key.size(), *str, e.expires_at);
        return at + need;
      });
      return add_item(key.size(), at, image);
    }
    put(key, e.size, [&](std::string& out) { entry_to_image(out, e.data, e.expires_at); });
  }

  // The key, then what `write` appends, with `estimate` as the expected length of the latter.
  template <class Write>
  void put(std::string_view key, std::size_t estimate, Write write) {
    if (estimate >= kBlock / 8) {
      // A large record gets a block of its own from the start, with room for it, so it is
      // written once instead of moving as a block grows.
      std::string own;
      own.reserve(key.size() + estimate + 64);
      own.append(key);
      write(own);
      blocks.push_back(std::move(own));
      last_is_own = true;
      return add_item(key.size(), 0, blocks.back().size() - key.size());
    }
    if (blocks.empty() || last_is_own || blocks.back().size() + key.size() + 256 > kBlock) {
      last_is_own = false;
      blocks.emplace_back();
      blocks.back().reserve(kBlock);
    }
    std::string* b = &blocks.back();
    const std::size_t at = b->size();
    b->append(key);
    write(*b);
    if (b->size() > kBlock && at > 0) {
      // A large record moves to a block of its own, so the others are never reallocated.
      std::string own = b->substr(at);
      b->resize(at);
      blocks.push_back(std::move(own));
      b = &blocks.back();
      last_is_own = true;
      return add_item(key.size(), 0, b->size() - key.size());
    }
    add_item(key.size(), at, b->size() - at - key.size());
  }
  // A place for a record that comes later (see Marked), in its order among the others; its
  // block is handed over whole, the key at its front.
  std::size_t hold_place(std::size_t key_len) {
    blocks.emplace_back();
    last_is_own = true;
    add_item(key_len, 0, 0);
    return items.size() - 1;
  }
  void fill_place(std::size_t item, std::string&& block) {
    Item& it = items[item];
    it.record_len = static_cast<std::uint32_t>(block.size() - it.key_len);
    blocks[it.block] = std::move(block);
  }
  void add_item(std::size_t key_len, std::size_t at, std::size_t record_len) {
    items.push_back(Item{{0, 0}, static_cast<std::uint32_t>(blocks.size() - 1), static_cast<std::uint32_t>(at),
                         static_cast<std::uint32_t>(key_len), static_cast<std::uint32_t>(record_len)});
  }
  // Every image becomes its entry's text, the items keeping their order. The items come in the
  // order of their blocks, so each block of images is let go once passed.
  void write_texts() {
    std::vector<std::string> images = std::move(blocks);
    std::vector<Item> imaged = std::move(items);
    blocks.clear();
    items.clear();
    items.reserve(imaged.size());
    last_is_own = false;
    std::size_t released = 0;
    for (const Item& it : imaged) {
      for (; released < it.block; ++released) std::string().swap(images[released]);
      const std::string_view k = std::string_view(images[it.block]).substr(it.at, it.key_len);
      const std::string_view image = std::string_view(images[it.block]).substr(it.at + it.key_len, it.record_len);
      put(k, entry_json_bound(image.size()), [&](std::string& out) { entry_image_to_json(out, image); });
    }
  }
  std::string_view key(const Item& it) const {
    return std::string_view(blocks[it.block]).substr(it.at, it.key_len);
  }
  std::string_view record(const Item& it) const {
    return std::string_view(blocks[it.block]).substr(it.at + it.key_len, it.record_len);
  }
  // Finds the shared leading bytes and fills every head from past them; done once the copy is
  // complete, outside the lock.
  void fill_heads() {
    if (items.empty()) return;
    const std::string_view first = key(items.front());
    skip = first.size();
    for (const auto& it : items) {
      const std::string_view k = key(it);
      const std::size_t n = std::min(skip, k.size());
      skip = static_cast<std::size_t>(std::mismatch(k.begin(), k.begin() + n, first.begin()).first - k.begin());
      if (skip == 0) break;
    }
    for (auto& it : items) {
      const std::string_view k = key(it).substr(skip);
      it.head[0] = it.head[1] = 0;
      for (std::size_t i = 0; i < 16 && i < k.size(); ++i)
        it.head[i / 8] |= std::uint64_t{static_cast<unsigned char>(k[i])} << (56 - 8 * (i % 8));
    }
  }
  // Byte order of the keys; equal keys (one removed and added again while copying) keep the
  // order they were copied in.
  bool before(const Item& a, const Item& b) const {
    if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
    if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
    if (a.key_len > skip + 16 || b.key_len > skip + 16) {
      if (int c = key(a).substr(skip).compare(key(b).substr(skip)); c != 0) return c < 0;
    } else if (a.key_len != b.key_len) {
      return a.key_len < b.key_len;
    }
    return a.block != b.block ? a.block < b.block : a.at < b.at;
  }
  // Keys of different heads or lengths differ without a look at their bytes.
  bool same_key(const Item& a, const Item& b) const {
    return a.head[0] == b.head[0] && a.head[1] == b.head[1] && a.key_len == b.key_len && key(a) == key(b);
  }
  // Puts the items in the order of `before`. The heads decide almost every order, so they are
  // sorted by their bytes, the last first, in one stable pass for each byte that is not the
  // same in all of them: keys of one stem differ in a few bytes, and a few linear passes cost
  // far less than a comparison sort's rounds over every item. Only items whose heads are equal
  // are then compared whole.
  void sort_items() {
    const std::size_t n = items.size();
    if (n < 64) {
      std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) { return before(a, b); });
      return;
    }
    auto byte_of = [](const Item& it, unsigned b) {
      return static_cast<unsigned>(it.head[b / 8] >> (56 - 8 * (b % 8))) & 0xFF;
    };
    // The bits that are not the same in every head, and so the bytes a pass is made for.
    std::uint64_t any[2] = {0, 0}, all[2] = {~std::uint64_t{0}, ~std::uint64_t{0}};
    for (const Item& it : items)
      for (unsigned h = 0; h < 2; ++h) {
        any[h] |= it.head[h];
        all[h] &= it.head[h];
      }
    unsigned varying[16];
    unsigned passes = 0;
    for (unsigned b = 16; b-- > 0;)
      if (((any[b / 8] ^ all[b / 8]) >> (56 - 8 * (b % 8))) & 0xFF) varying[passes++] = b;
    std::vector<std::array<std::uint32_t, 256>> counts(passes);
    for (const Item& it : items)
      for (unsigned p = 0; p < passes; ++p) ++counts[p][byte_of(it, varying[p])];
    std::vector<Item> sorted(passes ? n : 0);
    for (unsigned p = 0; p < passes; ++p) {
      const unsigned b = varying[p];
      auto& c = counts[p];
      std::uint32_t at = 0;
      for (auto& x : c) at += std::exchange(x, at);
      for (const Item& it : items) sorted[c[byte_of(it, b)]++] = it;
      items.swap(sorted);
    }
    for (std::size_t i = 0; i < n;) {
      std::size_t j = i + 1;
      while (j < n && items[j].head[0] == items[i].head[0] && items[j].head[1] == items[i].head[1]) ++j;
      if (j - i > 1)
        std::sort(items.begin() + i, items.begin() + j, [&](const Item& a, const Item& b) { return before(a, b); });
      i = j;
    }
  }
};

// How much of the large values (by their memory size) a snapshot takes at its start, in one
// holding of the lock; larger ones beyond it are taken in their turn like any other key.
constexpr std::uint64_t kTakenAtMark = 32 << 20;

// A large sorted set or list the snapshot took at its start by a mark, imaged in the copy's
// turns.
struct Marked {
  std::size_t item;
  std::unique_ptr<ZSetMark> zset;
  std::unique_ptr<ListMark> list;
  bool take(std::size_t n) { return zset ? zset->take(n) : list->take(n); }
  std::string& image() { return zset ? zset->image() : list->image(); }
};
// Members or elements a mark takes between two looks at the clock.
constexpr std::size_t kMarkStep = 512;

}  // namespace

std::expected<bool, std::string> CacheStore::save_snapshot(const SnapshotPacing& pacing) {
  auto saved = write_snapshot(pacing);
  // What INFO reports as the last save's status: a save with nothing to write changes nothing.
  if (!saved || *saved) lock()->last_save_failed = !saved;
  return saved;
}

std::expected<bool, std::string> CacheStore::write_snapshot(const SnapshotPacing& pacing) {
  if (!shared_->pages) return false;
  // One save at a time: each restarts the journal from its own mark.
  static std::mutex saving;
  std::lock_guard one_save(saving);
  SnapshotCopy copy;
  std::string config_json, libraries_json, scripts_json;
  const std::uint64_t new_epoch = shared_->epoch + 1;
  std::vector<Marked> marked;
  // The journal lives as long as the cache does, and only a save (one at a time) switches it,
  // so its switch is reached without the lock between the steps.
  FileJournal* fj = nullptr;
  {
    auto st = lock();
    if (!st->snapshot_dirty || st->snapshot_copying) return false;
    fj = dynamic_cast<FileJournal*>(st->journal.get());
    if (fj && fj->switching()) {
      if (shared_->switch_undecided)
        return std::unexpected("an earlier snapshot failed while writing its header; reopen the cache");
      // An earlier switch that could not end: finished when its epoch was committed, undone
      // otherwise, before a new one may begin.
      auto r = fj->switch_epoch() == shared_->epoch ? fj->switch_finish() : fj->switch_back();
      if (!r) return std::unexpected("journal: " + r.error());
    }
  }
  if (fj)
    if (auto r = fj->switch_prepare(new_epoch); !r) return std::unexpected("journal: " + r.error());
  {
    // Only this save clears the flags read above, so they still hold.
    auto st = lock();
    // The records from the mark on go to the new epoch's journal.
    if (fj) {
      if (auto r = fj->switch_over(); !r) return std::unexpected("journal: " + r.error());
      st->journal_clock = 0;  // the new file gives its commands' time again
    }
    st->snapshot_dirty = false;
    // From here the keyspace is copied a turn at a time and commands run between the turns,
    // so a key may be copied before or after a change. The journal from this mark on restates
    // each key's whole state the first time it changes (see CacheState::snapshot_copying);
    // replaying it over any such mixture of old and new values gives the state of now.
    st->snapshot_copying = true;
    st->snapshot_restated.clear();
    st->snapshot_cursor = 0;
    st->snapshot_passed_over.clear();
    config_json = config_to_json(st->config);
    libraries_json = libraries_to_json(st->libraries);
    scripts_json = scripts_to_json(st->scripts);
    copy.items.reserve(st->keyspace.size() + st->keyspace.size() / 4 + 1024);
    // Large values are taken now, up to a bound on how long this holds the lock.
    const std::uint64_t now = now_ms();
    std::uint64_t budget = kTakenAtMark;
    for (auto it = st->large_keys.begin(); it != st->large_keys.end();) {
      auto found = st->keyspace.find(*it);
      if (found == st->keyspace.end() || found->second.size < CacheState::kLargeValue) {
        it = st->large_keys.erase(it);
        continue;
      }
      Entry& e = found->second;
      const bool live = !(e.expires_at && *e.expires_at <= now);
      ZSet* z = e.data.zset();
      List* l = e.data.list();
      if ((z || l) && live) {
        // Taken by a mark: nothing of it is copied now, whatever its size.
        Marked m{copy.hold_place(it->size()), nullptr, nullptr};
        if (z)
          m.zset = std::make_unique<ZSetMark>(*z, *it, e.expires_at);
        else
          m.list = std::make_unique<ListMark>(*l, *it, e.expires_at, e.size);
        marked.push_back(std::move(m));
        e.taken_at_mark = true;
        st->snapshot_taken_at_mark.push_back(*it);
      } else if (e.size <= budget && live) {
        budget -= e.size;
        copy.add(*it, e);
        e.taken_at_mark = true;
        st->snapshot_taken_at_mark.push_back(*it);
      }
      ++it;
    }
  }
  // The sampling slots stay in place while copying is on, so walking them by index visits
  // every key that was there at the mark; keys added later are restated by the journal.
  std::size_t slot = 0;
  auto turn_began = std::chrono::steady_clock::now();
  auto copy_turn = [&]() -> bool {
    auto st = lock();
    turn_began = std::chrono::steady_clock::now();
    const auto turn_ends = turn_began + kLockTurn;
    const std::uint64_t now = now_ms();
    // The marked values first: the longer a mark stays, the more changes it has to note.
    for (auto& m : marked) {
      if (pacing.keys_per_turn != 0) {
        if (!m.take(pacing.keys_per_turn)) return false;
        continue;
      }
      while (!m.take(kMarkStep))
        if (std::chrono::steady_clock::now() >= turn_ends) return false;
    }
    const auto& slots = st->sample_keys;
    for (std::size_t n = 1; slot < slots.size(); ++n) {
      // The nodes lie scattered in memory: those a few slots ahead are asked for early.
      if (slot + 16 < slots.size() && slots[slot + 16]) __builtin_prefetch(slots[slot + 16]);
      const CacheState::KeyNode* node = slots[slot++];
      if (!node) continue;
      const Entry& e = node->second;
      if (e.taken_at_mark) continue;
      if (e.expires_at && *e.expires_at <= now) {
        st->snapshot_passed_over.insert(node->first);
        continue;
      }
      copy.add(node->first, e);
      if (pacing.keys_per_turn != 0 ? n >= pacing.keys_per_turn
                                    : n % kKeysBetweenClockReads == 0 && std::chrono::steady_clock::now() >= turn_ends)
        break;
    }
    st->snapshot_cursor = slot;
    if (slot < slots.size()) return false;
    for (auto& m : marked) copy.fill_place(m.item, std::move(m.image()));
    marked.clear();
    st->snapshot_copying = false;
    for (const Bytes& k : st->snapshot_taken_at_mark)
      if (auto it = st->keyspace.find(k); it != st->keyspace.end()) it->second.taken_at_mark = false;
    st->snapshot_taken_at_mark.clear();
    st->snapshot_restated = {};
    st->snapshot_cursor = 0;
    st->snapshot_passed_over = {};
    return true;
  };
  while (!copy_turn()) {
    const auto held = std::chrono::steady_clock::now() - turn_began;
    if (pacing.between_turns) pacing.between_turns();
    rest_after_turn(held);
  }
  copy.write_texts();
  // Keys in order turn a million scattered tree inserts into appends along the leaves. A key
  // copied twice (removed and added again while copying) keeps the later copy.
  copy.fill_heads();
  copy.sort_items();
  vellistor::Store& store = *shared_->pages;
  auto write = [&]() -> vellistor::Result<void> {
    auto txn = TARVIK_TRY(store.begin_write());
    // Every live key is written again, so the trees start over rather than being searched
    // for keys that went.
    TARVIK_TRY(txn.drop_tree(kCacheTree));
    TARVIK_TRY(txn.drop_tree(kLongKeyTree));
    // The keys come in order, so the tree is built from them in one pass, each page made
    // once; keys over the page store's limit go to their own tree as they pass.
    std::uint64_t seq = 0;
    std::size_t i = 0;
    TARVIK_TRY(vellistor::build_tree(txn, kCacheTree, [&](std::string_view& k, std::string_view& j) -> vellistor::Result<bool> {
      for (; i < copy.items.size(); ++i) {
        const auto& item = copy.items[i];
        k = copy.key(item);
        if (i + 1 < copy.items.size() && copy.same_key(item, copy.items[i + 1])) continue;
        j = copy.record(item);
        if (k.size() <= vellistor::kMaxKey) {
          ++i;
          return true;
        }
        TARVIK_TRY(txn.insert(kLongKeyTree, Bytes(k.substr(0, kLongKeyHead)) + be64(seq++),
                              long_value(Bytes(k), std::string(j))));
      }
      return false;
    }));
    TARVIK_TRY(txn.insert(kMetaTree, "epoch", std::to_string(new_epoch)));
    TARVIK_TRY(txn.insert(kMetaTree, "layout", "2"));
    TARVIK_TRY(txn.insert(kMetaTree, "config", config_json));
    TARVIK_TRY(txn.insert(kMetaTree, "scripts", scripts_json));
    TARVIK_TRY(txn.insert(kMetaTree, "libraries", libraries_json));
    TARVIK_TRY(txn.commit());
    return {};
  };
  if (auto r = write(); !r) {
    auto st = lock();
    st->snapshot_dirty = true;
    if (fj && r.error().kind == vellistor::StoreErrorKind::Failed) {
      // The header may have reached the file: joining the journals back would give the records
      // since the mark to the old epoch, which an opening that finds the new one refuses, and
      // every write acknowledged since would go with them. Left switched, the journals are what
      // a crash in this window leaves, and the opening resolves them whichever epoch it finds.
      shared_->switch_undecided = true;
    } else if (fj) {
      if (auto back = fj->switch_back(); !back) st->journal_error = back.error();
    }
    return std::unexpected(r.error().message);
  }
  {
    auto st = lock();
    shared_->epoch = new_epoch;
    shared_->state.snapshot_epoch = new_epoch;
    st->rdb_last_save_time = now_ms() / 1000;
  }
  if (pacing.before_journal_rename) pacing.before_journal_rename();
  if (fj)
    if (auto r = fj->switch_finish(); !r) lock()->journal_error = r.error();
  return true;
}

// The wait for the disk runs without the lock: a slow disk would otherwise hold up every
// command of the cache for as long as it takes.
void CacheStore::sync_journal() {
  FileJournal* fj = nullptr;
  FileJournal::SyncTicket ticket;
  {
    auto st = lock();
    fj = dynamic_cast<FileJournal*>(st->journal.get());
    if (!fj) return;
    auto begun = fj->begin_sync();
    if (!begun) {
      st->journal_failed(begun.error());
      return;
    }
    ticket = *begun;
    // Everything waiting was written and nothing waits for the disk: writes may go on.
    if (ticket.fd < 0) st->journal_failing.reset();
  }
  if (ticket.fd < 0) return;
  auto waited = FileJournal::wait_for_disk(ticket);
  auto st = lock();
  if (!waited) {
    st->journal_failed(waited.error());
  } else if (st->journal.get() == fj) {
    fj->synced(ticket);
    // What failed to be written before is on the disk now, unless a write failed meanwhile.
    if (fj->unsynced() == 0 && fj->pending_bytes() == 0) st->journal_failing.reset();
  }
}

}  // namespace tarvik::cache
