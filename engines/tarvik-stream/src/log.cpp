// Opening a stream log, the topic cache and the topic operations, and the accessors of the
// persisted records.

#include "tarvik-stream/log.hpp"

#include <sys/random.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

namespace tarvik::stream {

using K = StreamError::Kind;
using vellistor::KeyBound;
using vellistor::ValueRef;

namespace {

// Opens the store file and runs topic lookups, topic changes and the sealing of stored values on
// top of it. Lookups go through a cache that is filled under topics_mu_ on first use and dropped
// after a topic change commits, so the next lookup reads the store again. Creating, growing,
// deleting and altering a topic hold create_mu_ from their lookup to their commit and take
// topics_mu_ inside it, so the two locks must keep that order. Each of these changes is one write
// transaction, and an error on the way returns before the commit.
std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

// A system clock set before 1970 gives 0, so callers never see a negative time.
std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : ms.count();
}

// Topic "orders", partition 3 gives "pm:orders:3". Topic names cannot contain ':' (see
// check_topic_name), so two different partitions cannot share a key.
std::string state_key(std::string_view topic, std::uint32_t partition) {
  return fmt::format("pm:{}:{}", topic, partition);
}
std::string record_tree(std::string_view topic, std::uint32_t partition) {
  return fmt::format("p:{}:{}", topic, partition);
}
// NUL separates the parts, so a group name may itself contain ':'. delete_topic finds the topic
// between the first and second NUL, so a change to this layout must be made there too.
std::string offsets_key(std::string_view group, std::string_view topic, std::uint32_t partition) {
  std::string k(group);
  k.push_back('\0');
  k.append(topic);
  k.push_back('\0');
  k += std::to_string(partition);
  return k;
}

// The smallest first offset among the open entries, or next when there are none. With next 50 and
// open entries starting at 40 and 32 the result is 32.
std::int64_t PartitionState::last_stable_offset() const {
  std::int64_t lso = next;
  bool any = false;
  for (const auto& [pid, first] : open) {
    if (!any || first < lso) lso = first;
    any = true;
  }
  return any ? lso : next;
}

// The limit of 249 counts bytes. The allowed characters also keep ':' and NUL, the separators used
// in the store's keys, out of topic names.
StreamResult<void> check_topic_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 249 && name != "." && name != "..";
  for (char c : name) {
    if (!ok) break;
    ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
  }
  if (!ok)
    return std::unexpected(
        StreamError(K::INVALID_TOPIC_EXCEPTION, fmt::format("'{}': 1\u2013249 letters, digits, '.', '_' or '-'", name)));
  return {};
}

std::string new_topic_id() {
  unsigned char b[16];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so each round continues after those already
  // received. The 16 bytes become 32 lowercase hex digits.
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string id;
  for (unsigned char c : b) id += fmt::format("{:02x}", c);
  return id;
}

StreamResult<std::shared_ptr<StreamLog>> StreamLog::open(const std::string& path,
                                                         std::shared_ptr<const ValueSealer> cipher) {
  std::error_code ec;
  bool exists = std::filesystem::exists(path, ec);
  auto store = exists ? vellistor::Store::open_path(path) : vellistor::Store::create_path(path);
  if (!store) return std::unexpected(storage_error(store.error()));
  auto log = std::make_shared<StreamLog>(std::move(*store), std::move(cipher));
  auto rd = log->store_.begin_read();
  auto root = rd.root("streams");
  rd.end();
  if (!root) return std::unexpected(storage_error(root.error()));
  // A non-zero root for "streams" means the file holds that tree, and the upgrade then has to
  // succeed before the log is handed out.
  if (*root != 0) TARVIK_TRY(log->upgrade_older_layout());
  return log;
}

StreamResult<vellistor::WriteTxn> StreamLog::begin_write() {
  auto w = store_.begin_write();
  if (!w) return std::unexpected(storage_error(w.error()));
  return std::move(*w);
}

// Without a cipher the record is stored in its plain encoding. With one, the key made from its
// offset is passed along with the bytes, and open_record must rebuild the same key, so a sealed
// record cannot simply be stored again under another offset.
std::string StreamLog::seal_record(const StreamRecord& r) const {
  if (!cipher_) return encode_stored_record_text(r);
  Bytes plain = encode_stored_record(r);
  std::string key = offset_key(r.offset);
  Bytes sealed = cipher_->seal(plain, ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  return std::string(sealed.begin(), sealed.end());
}

// The key given here has to be the one later given to open_entry. Without a cipher the value stays
// as it is.
void StreamLog::seal_in_place(std::string& value, std::string_view key) const {
  if (!cipher_) return;
  Bytes sealed = cipher_->seal(ByteView(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()),
                               ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  value.assign(sealed.begin(), sealed.end());
}

StreamResult<StreamRecord> StreamLog::open_record(std::int64_t offset, std::string_view stored) const {
  ByteView raw(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size());
  if (!cipher_) return decode_stored_record(offset, raw);
  std::string key = offset_key(offset);
  auto plain = cipher_->open(raw, ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  if (!plain) return std::unexpected(StreamError::storage(plain.error()));
  return decode_stored_record(offset, *plain);
}

// The returned view owns nothing: without a cipher it points into stored, with one into plain. The
// caller must keep both alive and unchanged while using it.
StreamResult<ByteView> StreamLog::open_entry(std::string_view key, std::string_view stored, Bytes& plain) const {
  ByteView raw(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size());
  if (!cipher_) return raw;
  auto opened = cipher_->open(raw, ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  if (!opened) return std::unexpected(StreamError::storage(opened.error()));
  plain = std::move(*opened);
  return ByteView(plain);
}

// A partition with no stored entry reads as a fresh state rather than an error, so this call
// cannot tell whether a partition exists; topic_partition does that.
StreamResult<PartitionState> StreamLog::read_partition_state(const vellistor::ReadTxn& txn, std::string_view topic,
                                                             std::uint32_t partition) {
  auto v = txn.get("state", state_key(topic, partition));
  if (!v) return std::unexpected(storage_error(v.error()));
  if (!*v) return PartitionState{};
  return decode_partition_state(**v).value_or(PartitionState{});
}

StreamResult<PartitionState> StreamLog::read_partition_state_for_update(vellistor::WriteTxn& txn,
                                                                        std::string_view topic,
                                                                        std::uint32_t partition) {
  auto v = txn.get("state", state_key(topic, partition));
  if (!v) return std::unexpected(storage_error(v.error()));
  if (!*v) return PartitionState{};
  return decode_partition_state(**v).value_or(PartitionState{});
}

// An unknown producer is an empty optional, which keeps it apart from a storage failure, returned
// as an error.
StreamResult<std::optional<Producer>> StreamLog::read_producer(vellistor::WriteTxn& txn, std::int64_t producer_id) {
  auto v = txn.get("producers", offset_key(producer_id));
  if (!v) return std::unexpected(storage_error(v.error()));
  if (!*v) return std::optional<Producer>();
  return decode_producer(**v);
}

// ---- topics --------------------------------------------------------------------------

StreamResult<std::map<std::string, Topic>> StreamLog::topics() {
  // Returns a copy of the whole map, which the caller may change or move from, as list_topics
  // does.
  std::lock_guard lock(topics_mu_);
  TARVIK_TRY(load_topics_locked());
  return *topic_cache_;
}

// The caller must hold topics_mu_. Holding it for the whole scan means a change committed
// meanwhile has to wait to invalidate, and so drops whatever this scan cached.
StreamResult<void> StreamLog::load_topics_locked() {
  if (topic_cache_) return {};
  std::map<std::string, Topic> loaded;
  auto rd = store_.begin_read();
  auto scanned = rd.scan("topics", KeyBound::unbounded(), KeyBound::unbounded(),
                         [&](std::string_view key, const ValueRef& value) -> vellistor::Result<bool> {
                           auto bytes = TARVIK_TRY(rd.read_value(value));
                           // An entry that does not decode is left out of the cache, so lookups
                           // report that topic as unknown.
                           if (auto t = decode_topic(bytes))
                             loaded.emplace(utf8_lossy(ByteView(reinterpret_cast<const std::uint8_t*>(key.data()),
                                                                key.size())),
                                            std::move(*t));
                           return false;
                         });
  if (!scanned) return std::unexpected(storage_error(scanned.error()));
  // Set only after a complete scan: a failed one leaves the cache unset and the next lookup tries
  // again.
  topic_cache_ = std::move(loaded);
  return {};
}

// Call this after the commit. If it ran before, a lookup in between could reload the old topics
// and keep them cached.
void StreamLog::invalidate_topics() {
  std::lock_guard lock(topics_mu_);
  topic_cache_.reset();
}

// Every append and read looks its topic up; only that one topic is copied out of the cache.
StreamResult<Topic> StreamLog::topic(const std::string& name) {
  // Held across loading and finding, so the cache cannot be reset while the iterator is in use.
  std::lock_guard lock(topics_mu_);
  TARVIK_TRY(load_topics_locked());
  auto it = topic_cache_->find(name);
  if (it == topic_cache_->end()) return std::unexpected(StreamError(K::UNKNOWN_TOPIC_OR_PARTITION, name));
  return it->second;
}

bool StreamLog::topic_exists(const std::string& name) { return topic(name).has_value(); }

StreamResult<std::vector<Topic>> StreamLog::list_topics() {
  auto all = TARVIK_TRY(topics());
  std::vector<Topic> out;
  for (auto& [n, t] : all) out.push_back(std::move(t));
  return out;
}

StreamResult<Topic> StreamLog::topic_partition(const std::string& name, std::int64_t partition) {
  Topic t = TARVIK_TRY(topic(name));
  auto p = static_cast<std::uint32_t>(partition);
  if (partition < 0 || p >= t.partitions)
    return std::unexpected(StreamError(K::UNKNOWN_TOPIC_OR_PARTITION, fmt::format("{}/{}", name, p)));
  return t;
}

StreamResult<Topic> StreamLog::create_topic(const std::string& name, std::uint32_t partitions, TopicConfig config) {
  TARVIK_TRY(check_topic_name(name));
  if (partitions == 0 || partitions > kMaxPartitions)
    return std::unexpected(
        StreamError(K::INVALID_PARTITIONS, fmt::format("a topic has 1\u2013{} partitions", kMaxPartitions)));
  // topic_exists below takes topics_mu_ itself, so that lock must not already be held here.
  std::lock_guard create_lock(create_mu_);
  if (topic_exists(name)) return std::unexpected(StreamError(K::TOPIC_ALREADY_EXISTS, name));
  Topic t{name, partitions, std::move(config), now_ms(), new_topic_id()};
  auto w = TARVIK_TRY(begin_write());
  // A topic left in the file by a deletion that raced with this creation would be overwritten;
  // creations are serialised by create_mu_ and the check above reads committed state.
  auto put = [&](std::string_view tree, std::string_view key, std::string_view value) -> StreamResult<void> {
    auto r = w.insert(tree, key, value);
    if (!r) return std::unexpected(storage_error(r.error()));
    return {};
  };
  // The topic and the empty state of each of its partitions go into one transaction, so a reader
  // does not find a topic whose partitions are only partly set up.
  TARVIK_TRY(put("topics", name, encode_topic(t)));
  std::string empty = encode_partition_state(PartitionState{});
  for (std::uint32_t p = 0; p < partitions; ++p) TARVIK_TRY(put("state", state_key(name, p), empty));
  auto c = w.commit();
  if (!c) return std::unexpected(storage_error(c.error()));
  invalidate_topics();
  return t;
}

// The partition count matters only when the topic is created here; an existing topic is returned
// with the count it has. The caller must not hold create_mu_, which create_topic locks.
StreamResult<Topic> StreamLog::ensure_topic(const std::string& name, std::uint32_t partitions) {
  auto t = topic(name);
  if (!t && t.error().kind() == K::UNKNOWN_TOPIC_OR_PARTITION) {
    auto created = create_topic(name, partitions);
    // Two first uses at once: the loser of the race takes the winner's topic.
    if (!created && created.error().kind() == K::TOPIC_ALREADY_EXISTS) return topic(name);
    return created;
  }
  return t;
}

StreamResult<Topic> StreamLog::add_partitions(const std::string& name, std::uint32_t count) {
  std::lock_guard create_lock(create_mu_);
  Topic t = TARVIK_TRY(topic(name));
  if (count <= t.partitions)
    return std::unexpected(StreamError(
        K::INVALID_PARTITIONS,
        fmt::format("topic '{}' already has {} partitions; the new count must be greater", name, t.partitions)));
  if (count > kMaxPartitions)
    return std::unexpected(
        StreamError(K::INVALID_PARTITIONS, fmt::format("a topic has at most {} partitions", kMaxPartitions)));
  auto w = TARVIK_TRY(begin_write());
  std::string empty = encode_partition_state(PartitionState{});
  // Only the new partitions get an empty state; those already there keep theirs. Growing from 3 to
  // 5 writes states 3 and 4.
  for (std::uint32_t p = t.partitions; p < count; ++p) {
    auto r = w.insert("state", state_key(name, p), empty);
    if (!r) return std::unexpected(storage_error(r.error()));
  }
  t.partitions = count;
  if (auto r = w.insert("topics", name, encode_topic(t)); !r) return std::unexpected(storage_error(r.error()));
  if (auto c = w.commit(); !c) return std::unexpected(storage_error(c.error()));
  invalidate_topics();
  return t;
}

StreamResult<void> StreamLog::delete_topic(const std::string& name) {
  std::lock_guard create_lock(create_mu_);
  Topic t = TARVIK_TRY(topic(name));
  auto w = TARVIK_TRY(begin_write());
  auto fail = [](const vellistor::StoreError& e) { return std::unexpected(storage_error(e)); };
  for (std::uint32_t p = 0; p < t.partitions; ++p) {
    if (auto r = w.drop_tree(record_tree(name, p)); !r) return fail(r.error());
    if (auto r = w.erase("state", state_key(name, p)); !r) return fail(r.error());
  }
  if (auto r = w.erase("topics", name); !r) return fail(r.error());
  // Keys are gathered first and erased after the scan, so the tree is not changed while it is
  // being walked.
  std::vector<std::string> doomed;
  auto scanned = w.scan("offsets", KeyBound::unbounded(), KeyBound::unbounded(),
                        [&](std::string_view key, const ValueRef&) -> vellistor::Result<bool> {
                          auto a = key.find('\0');
                          if (a != std::string_view::npos) {
                            auto rest = key.substr(a + 1);
                            // For a key made of "g", NUL, "orders", NUL, "3", rest starts at
                            // "orders" and is cut at the next NUL. Comparing the whole part leaves
                            // the offsets of a topic named "orders2" alone.
                            if (rest.substr(0, rest.find('\0')) == name) doomed.emplace_back(key);
                          }
                          return false;
                        });
  if (!scanned) return fail(scanned.error());
  for (const auto& k : doomed)
    if (auto r = w.erase("offsets", k); !r) return fail(r.error());
  if (auto c = w.commit(); !c) return fail(c.error());
  invalidate_topics();
  // Reached only once the deletion is committed, so a failed one keeps its counter.
  // invalidate_topics has released topics_mu_ by now, so the two locks are not nested.
  std::lock_guard lock(counters_mu_);
  publish_counters_.erase(name);
  return {};
}

// Changes are applied in order to a copy of the topic, so with a repeated key the later one wins.
// A rejected value returns before the write begins and leaves the stored and cached topic
// untouched.
StreamResult<Topic> StreamLog::alter_topic_config(
    const std::string& name, const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::lock_guard create_lock(create_mu_);
  Topic t = TARVIK_TRY(topic(name));
  static const auto defaults = TopicConfig{}.describe();
  for (const auto& [key, value] : changes) {
    if (value) {
      TARVIK_TRY(t.config.set(key, *value));
      continue;
    }
    // A change without a value means a reset: a key listed by describe gets its default back, and
    // another key is removed from the extra settings.
    auto d = std::find_if(defaults.begin(), defaults.end(), [&](const auto& e) { return e.first == key; });
    if (d != defaults.end()) TARVIK_TRY(t.config.set(key, d->second));
    else t.config.other.erase(key);
  }
  auto w = TARVIK_TRY(begin_write());
  if (auto r = w.insert("topics", name, encode_topic(t)); !r) return std::unexpected(storage_error(r.error()));
  if (auto c = w.commit(); !c) return std::unexpected(storage_error(c.error()));
  invalidate_topics();
  return t;
}

// The 32-bit murmur2 hash with the seed Kafka's Java client uses for keyed records; changing a
// constant would place the same key differently from such clients. The result can be negative, so
// it cannot be used directly with % to pick a partition.
std::int32_t murmur2(ByteView key) {
  const std::uint32_t m = 0x5bd1e995;
  const int r = 24;
  auto len = static_cast<std::uint32_t>(key.size());
  std::uint32_t h = 0x9747b28c ^ len;
  std::size_t i = 0;
  for (; i + 4 <= key.size(); i += 4) {
    // Bytes are joined lowest first by shifting, so the hash does not depend on the machine's byte
    // order.
    std::uint32_t k = std::uint32_t(key[i]) | std::uint32_t(key[i + 1]) << 8 | std::uint32_t(key[i + 2]) << 16 |
                      std::uint32_t(key[i + 3]) << 24;
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
  }
  // The one to three bytes left over fall through to a single multiplication. A 7-byte key takes
  // one round for bytes 0 to 3, then mixes in bytes 6, 5 and 4; a length divisible by 4 skips this
  // step.
  switch (key.size() % 4) {
    case 3: h ^= std::uint32_t(key[i + 2]) << 16; [[fallthrough]];
    case 2: h ^= std::uint32_t(key[i + 1]) << 8; [[fallthrough]];
    case 1:
      h ^= std::uint32_t(key[i]);
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return static_cast<std::int32_t>(h);
}

}  // namespace tarvik::stream
