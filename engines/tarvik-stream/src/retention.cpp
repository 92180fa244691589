// Retention by time and size, and compaction that keeps the newest record of each key.
// Neither touches a record at or above the partition's limit (the first offset of a
// transaction still open), so open transactions stay whole.

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "record_scan.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream {

using vellistor::KeyBound;
using vellistor::ValueRef;

namespace {

// Every record of the tree from its first on, as visit(record) or visit(record, entry key).
template <class Visit>
StreamResult<void> scan_tree(const StreamLog& log, vellistor::WriteTxn& w, const std::string& tree, Visit&& visit) {
  return detail::scan_records(log, w, tree, 0, std::forward<Visit>(visit));
}

}  // namespace

StreamResult<StreamLog::RetentionResult> StreamLog::apply_retention(std::int64_t now) {
  RetentionResult out;
  auto all = TARVIK_TRY(topics());
  for (const auto& [name, t] : all) {
    bool del = t.config.cleanup_policy.find("delete") != std::string::npos;
    bool cmp = t.config.cleanup_policy.find("compact") != std::string::npos;
    for (std::uint32_t p = 0; p < t.partitions; ++p) {
      if (del) {
        auto removed = [&]() -> StreamResult<std::uint64_t> {
          auto w = TARVIK_TRY(begin_write());
          PartitionState st = TARVIK_TRY(read_partition_state_for_update(w, name, p));
          std::int64_t c = st.start;
          std::string tree = record_tree(name, p);
          if (t.config.retention_ms >= 0) {
            std::int64_t cutoff = now - t.config.retention_ms;
            TARVIK_TRY(scan_tree(*this, w, tree, [&](StreamRecord r, std::int64_t) {
              if (r.timestamp >= cutoff) return true;
              c = std::max(c, r.offset + 1);
              return false;
            }));
          }
          if (t.config.retention_bytes >= 0 && static_cast<std::uint64_t>(t.config.retention_bytes) < st.size) {
            std::uint64_t excess = st.size - static_cast<std::uint64_t>(t.config.retention_bytes);
            TARVIK_TRY(scan_tree(*this, w, tree, [&](StreamRecord r, std::int64_t) {
              if (excess == 0) return true;
              std::uint64_t sz = accounted_size(r);
              excess = excess > sz ? excess - sz : 0;
              c = std::max(c, r.offset + 1);
              return excess == 0;
            }));
          }
          std::int64_t target = std::min(c, st.last_stable_offset());
          if (st.start >= target) return 0;
          std::uint64_t n = TARVIK_TRY(truncate_partition(w, name, p, target, st));
          if (auto r = w.insert("state", state_key(name, p), encode_partition_state(st)); !r)
            return std::unexpected(storage_error(r.error()));
          if (auto r = w.commit(); !r) return std::unexpected(storage_error(r.error()));
          return n;
        }();
        if (removed) out.removed_by_retention += *removed;
        else out.failures.push_back({name, p, removed.error()});
      }
      if (cmp) {
        auto st = partition_state(name, p);
        if (!st) {
          out.failures.push_back({name, p, st.error()});
          continue;
        }
        std::uint64_t d = st->records_since_compaction;
        std::int64_t span = st->next - st->start;
        std::uint64_t l = span < 0 ? 0 : static_cast<std::uint64_t>(span);
        bool due = d > 0 && (2 * d >= l || now - st->last_compaction > 300000);
        if (!due) continue;
        auto removed = compact(t, p, now);
        if (removed) out.removed_by_compaction += *removed;
        else out.failures.push_back({name, p, removed.error()});
      }
    }
  }
  return out;
}

// Records of aborted transactions are recognised the way consumers do it: an aborted
// transaction of producer P begins at the first offset its `aborted` entry names and runs over
// P's transactional records up to P's next marker. They are removed, and neither they nor
// records at or above the limit count when the newest record of a key is chosen, so a key's
// last committed record is never removed in favour of one that may never commit.
StreamResult<std::uint64_t> StreamLog::compact(const Topic& t, std::uint32_t partition, std::int64_t now) {
  auto w = TARVIK_TRY(begin_write());
  PartitionState st = TARVIK_TRY(read_partition_state_for_update(w, t.name, partition));
  std::int64_t limit = st.last_stable_offset();
  std::unordered_set<std::int64_t> aborted_firsts;
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> firsts_of;
  for (const auto& [pid, first] : st.aborted) firsts_of[pid].push_back(first);
  struct Noted {
    std::int64_t offset;
    std::int64_t entry;  // the key of the entry that holds it
    std::optional<std::string> key;
    std::int64_t timestamp;
    std::uint64_t size;
    bool tombstone, marker, aborted;
  };
  std::vector<Noted> noted;
  std::unordered_map<std::string, std::int64_t> newest;
  std::unordered_set<std::int64_t> in_aborted;  // producers inside an aborted transaction
  std::string tree = record_tree(t.name, partition);
  TARVIK_TRY(scan_tree(*this, w, tree, [&](StreamRecord r, std::int64_t entry) {
    Noted n{r.offset, entry, std::nullopt, r.timestamp, accounted_size(r), !r.value && !r.control, r.control.has_value(), false};
    if (r.key) n.key = std::string(r.key->begin(), r.key->end());
    if (r.control) {
      in_aborted.erase(r.producer_id);
    } else if (r.transactional) {
      auto it = firsts_of.find(r.producer_id);
      if (it != firsts_of.end() && std::find(it->second.begin(), it->second.end(), r.offset) != it->second.end())
        in_aborted.insert(r.producer_id);
      n.aborted = in_aborted.count(r.producer_id) > 0;
    }
    if (n.key && !n.marker && !n.aborted && n.offset < limit) newest[*n.key] = n.offset;
    noted.push_back(std::move(n));
    return false;
  }));
  std::uint64_t removed = 0;
  // Removed records by the entry that holds them: a one-record entry is erased, a run is stored
  // again without them, from its first record that stays.
  std::map<std::int64_t, std::unordered_set<std::int64_t>> gone;
  for (const auto& n : noted) {
    bool remove = false;
    if (n.offset >= limit || n.marker) remove = false;
    else if (n.aborted) remove = true;
    else if (!n.key) remove = false;
    else if (newest[*n.key] > n.offset) remove = true;
    else if (n.tombstone && now - n.timestamp > t.config.delete_retention_ms) remove = true;
    if (!remove) continue;
    gone[n.entry].insert(n.offset);
    st.size = st.size > n.size ? st.size - n.size : 0;
    ++removed;
  }
  RunBuilder kept;
  Bytes plain, scratch;
  std::string value;
  for (const auto& [first, offsets] : gone) {
    const std::string key = offset_key(first);
    auto stored = w.get(tree, key);
    if (!stored) return std::unexpected(storage_error(stored.error()));
    if (!*stored) continue;
    ByteView entry = TARVIK_TRY(open_entry(key, **stored, plain));
    kept.start(first);
    TARVIK_TRY(for_each_entry_record(first, entry, scratch, [&](std::int64_t off, ByteView rec) {
      if (!offsets.count(off)) {
        if (kept.count() == 0) kept.start(off);
        auto view = view_stored_record(off, rec);
        kept.add(off, std::string_view(reinterpret_cast<const char*>(rec.data()), rec.size()), view ? view->size : 0);
      }
      return false;
    }));
    if (auto e = w.erase(tree, key); !e) return std::unexpected(storage_error(e.error()));
    if (kept.count() == 0) continue;
    kept.finish(value);
    const std::string at = offset_key(kept.first());
    seal_in_place(value, at);
    if (auto ins = w.insert(tree, at, value); !ins) return std::unexpected(storage_error(ins.error()));
  }
  st.last_compaction = now;
  st.records_since_compaction = 0;
  if (auto r = w.insert("state", state_key(t.name, partition), encode_partition_state(st)); !r)
    return std::unexpected(storage_error(r.error()));
  if (auto r = w.commit(); !r) return std::unexpected(storage_error(r.error()));
  return removed;
}

}  // namespace tarvik::stream
