// The read side of a partition and the cut of its head.

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "record_scan.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream {

using K = StreamError::Kind;
using vellistor::KeyBound;
using vellistor::ValueRef;

using detail::key_offset;
using detail::scan_records;

// Fills `out` with views into its own arena, so the views hold only while `out` lives and its
// arena stays as it is; read() makes owned copies from them. The three containers are emptied
// before anything can fail, so a failed call never shows an earlier call's records. The watermarks
// are set before the range check and are filled in even when the offset is refused.
StreamResult<void> StreamLog::read_stored(const std::string& topic, std::uint32_t partition, std::int64_t offset,
                                          std::uint64_t max_bytes, bool read_committed, StoredRead& out) {
  out.records.clear();
  out.arena.clear();
  out.aborted.clear();
  TARVIK_TRY(topic_partition(topic, partition));
  // State and entries come from the same read transaction, so the limits worked out from `st` fit
  // the entries the scan meets.
  auto rd = store_.begin_read();
  PartitionState st = TARVIK_TRY(read_partition_state(rd, topic, partition));
  out.high_watermark = st.next;
  out.log_start_offset = st.start;
  out.last_stable_offset = st.last_stable_offset();
  // An offset equal to `st.next` passes. With start 5 and next 9, offsets 5 to 9 are accepted, 4
  // and 10 are refused, and 9 ends as an empty read below.
  if (offset > st.next || offset < st.start)
    return std::unexpected(StreamError::offset_out_of_range(topic, partition, offset, st.start, st.next));
  std::int64_t limit = read_committed ? out.last_stable_offset : st.next;
  // With read_committed the limit can lie below an offset that passed the range check. That is an
  // empty success, not an error.
  if (offset >= limit) return {};
  // Views are made on the bytes as the scan hands them over and moved onto the arena at the
  // end, once it has stopped growing: `bases` holds where each record's bytes were and are.
  // A run that begins below the wanted offset is read from its key, its early records skipped.
  std::vector<std::pair<const std::uint8_t*, std::size_t>> bases;
  std::uint64_t bytes = 0;
  std::optional<StreamError> failure;
  const std::string tree = record_tree(topic, partition);
  // With a run keyed 100 that holds 100 to 109, a read at 105 starts from key 100. When no key
  // lies at or below the offset, the scan starts at the offset itself and meets the next entry
  // above it.
  const std::int64_t from = TARVIK_TRY(detail::floor_entry(rd, tree, offset)).value_or(offset);
  std::string lower = offset_key(from);
  // Both buffers are overwritten by the next entry and by the next read on this thread, which is
  // why the record bytes are copied to the arena before the callback returns.
  thread_local Bytes plain, scratch;
  auto scanned = rd.scan(tree, KeyBound::included(lower), KeyBound::unbounded(),
                         [&](std::string_view key, const ValueRef& value) -> vellistor::Result<bool> {
                           const std::int64_t first = key_offset(key);
                           // Returning true ends the scan. Keys ascend, so nothing after this
                           // entry can be below the limit either.
                           if (first >= limit) return true;
                           std::string chained;
                           std::string_view stored = value.bytes;
                           // `chained` owns the gathered bytes and is declared outside this
                           // branch, because `stored` points into it until the region has been
                           // copied.
                           if (!value.is_inline()) stored = chained = TARVIK_TRY(rd.read_value(value));
                           auto opened = open_entry(key, stored, plain);
                           if (!opened) {
                             // The scan's result type carries storage errors only, so a stream
                             // error is parked in `failure` and the scan is ended as if it had
                             // succeeded. It is looked at once the scan has returned.
                             failure = opened.error();
                             return true;
                           }
                           // The entry's record bytes go onto the arena once, whichever form it has.
                           ByteView region = *opened;
                           // Stays empty for an entry that is one plain record, and so later picks
                           // between a single take() and a walk over the run.
                           std::optional<RunHead> head;
                           if (is_run(region)) {
                             head = read_run_head(region);
                             if (!head) {
                               failure = StreamError::corrupt(fmt::format("record at offset {}", first));
                               return true;
                             }
                             auto body = run_records(first, region, *head, scratch);
                             if (!body) {
                               failure = body.error();
                               return true;
                             }
                             region = *body;
                           }
                           // Kept as a position, not a pointer, since a later append may move the
                           // arena.
                           const std::size_t at = out.arena.size();
                           out.arena.append(reinterpret_cast<const char*>(region.data()), region.size());
                           bool stop = false;
                           // Handles one record for both entry forms. True ends the walk, and
                           // `stop` carries the same answer out to the scan; a record below the
                           // wanted offset is passed over without touching either.
                           auto take = [&](std::int64_t off, ByteView rec) {
                             if (off < offset) return false;
                             if (off >= limit) return stop = true;
                             auto view = view_stored_record(off, rec);
                             if (!view) {
                               failure = view.error();
                               return stop = true;
                             }
                             // Pushed together with the record, so that bases[i] belongs to
                             // out.records[i] when the views are moved.
                             bases.emplace_back(region.data(), at);
                             bytes += view->size;
                             out.records.push_back(*view);
                             // The limits are tested after the record is added, so a record larger
                             // than `max_bytes` is still returned when it comes first and a
                             // consumer can get past it.
                             return stop = out.records.size() >= kReadRecordLimit || bytes >= max_bytes;
                           };
                           if (!head) {
                             take(first, region);
                             return stop;
                           }
                           auto walked = walk_run(first, *head, region, take);
                           if (!walked) failure = walked.error();
                           // A walk can end by its own error without take() having set `stop`, so
                           // both are tested.
                           return stop || !walked;
                         });
  if (!scanned) return std::unexpected(storage_error(scanned.error()));
  if (failure) return std::unexpected(*failure);
  const auto* arena = reinterpret_cast<const std::uint8_t*>(out.arena.data());
  for (std::size_t i = 0; i < out.records.size(); ++i) {
    auto [was, at] = bases[i];
    // Keeps a view's distance from the start of its region: a key 12 bytes into a region copied to
    // arena position 300 ends at 312. An empty view becomes a default one without pointer
    // arithmetic, and the optional around it stays set, so an empty key remains distinct from an
    // absent one.
    auto move = [&](ByteView v) { return v.empty() ? ByteView() : ByteView(arena + at + (v.data() - was), v.size()); };
    StoredRecordView& r = out.records[i];
    if (r.key) r.key = move(*r.key);
    if (r.value) r.value = move(*r.value);
    r.headers = move(r.headers);
  }
  // A rare huge entry does not keep its buffers on the thread afterwards.
  if (plain.capacity() > (4u << 20)) plain = Bytes();
  if (scratch.capacity() > (4u << 20)) scratch = Bytes();
  if (read_committed) {
    // A transaction that begins after the last returned record cannot touch this result and is
    // left out. With no records, the wanted offset itself is the bound.
    const std::int64_t upto = out.records.empty() ? offset : out.records.back().offset;
    // A consumer drops a producer's records from an aborted transaction's first offset until
    // it meets that producer's marker, so a transaction whose marker lies below this read is
    // left out: named, it would take every later record of the producer with it. A producer's
    // transactions follow one another, so of those begun below the read only the producer's
    // last can still be running at its first offset; its records up to there tell.
    std::unordered_map<std::int64_t, std::int64_t> last_begun;  // producer -> first offset
    for (const auto& [pid, first] : st.aborted)
      if (first < offset) {
        // Keeps the greatest first offset per producer: aborted transactions begun at 10 and 40
        // leave 40.
        auto [it, added] = last_begun.try_emplace(pid, first);
        if (!added) it->second = std::max(it->second, first);
      }
    std::unordered_map<std::int64_t, bool> running;
    for (const auto& [pid, first] : last_begun) {
      bool marked = false;
      TARVIK_TRY(scan_records(*this, rd, tree, first, [&, pid = pid](const StreamRecord& r, std::int64_t) {
        if (r.offset >= offset) return true;
        // `r.control` is an optional, so this asks whether the record is a marker at all,
        // whichever value it holds.
        if (r.control && r.producer_id == pid) marked = true;
        return marked;
      }));
      running[pid] = !marked;
    }
    for (const auto& a : st.aborted) {
      if (a.second > upto) continue;
      // For a read at 50, take a producer with aborted transactions begun at 10 and 40. With its
      // marker at 45, both are left out; with no marker from 40 up to 49, the one at 40 is named
      // and the one at 10 is not. The lookups insert nothing, since each entry below the offset
      // put its producer in both maps.
      if (a.second < offset && !(last_begun[a.first] == a.second && running[a.first])) continue;
      out.aborted.push_back(a);
    }
  }
  return {};
}

// Runs read_stored() and copies each view into owned bytes, because the arena behind the views
// goes away with `stored` on return.
StreamResult<PartitionRead> StreamLog::read(const std::string& topic, std::uint32_t partition, std::int64_t offset,
                                            std::uint64_t max_bytes, bool read_committed) {
  StoredRead stored;
  TARVIK_TRY(read_stored(topic, partition, offset, max_bytes, read_committed, stored));
  PartitionRead out;
  out.high_watermark = stored.high_watermark;
  out.log_start_offset = stored.log_start_offset;
  out.last_stable_offset = stored.last_stable_offset;
  out.aborted = std::move(stored.aborted);
  out.records.reserve(stored.records.size());
  std::string scratch;
  // An absent key or value stays absent, and an empty one becomes empty bytes.
  auto owned = [](const std::optional<ByteView>& v) {
    return v ? std::optional<Bytes>(Bytes(v->begin(), v->end())) : std::nullopt;
  };
  for (const StoredRecordView& v : stored.records) {
    StreamRecord& r = out.records.emplace_back();
    r.offset = v.offset;
    r.timestamp = v.timestamp;
    r.key = owned(v.key);
    r.value = owned(v.value);
    for_each_stored_header(v, scratch, [&](std::string_view name, ByteView value) {
      r.headers.push_back({std::string(name), Bytes(value.begin(), value.end())});
    });
    r.producer_id = v.producer_id;
    r.producer_epoch = v.producer_epoch;
    r.sequence = v.sequence;
    r.transactional = v.transactional;
    r.control = v.control;
  }
  return out;
}

// Looks up one record through the entry that could hold it. An offset that no entry holds gives an
// empty optional, not an error; neither the log start nor the high watermark is consulted.
StreamResult<std::optional<StreamRecord>> StreamLog::record_at(const std::string& topic, std::uint32_t partition,
                                                               std::int64_t offset) {
  TARVIK_TRY(topic_partition(topic, partition));
  auto rd = store_.begin_read();
  const std::string tree = record_tree(topic, partition);
  auto first = TARVIK_TRY(detail::floor_entry(rd, tree, offset));
  if (!first) return std::optional<StreamRecord>();
  const std::string key = offset_key(*first);
  auto v = rd.get(tree, key);
  if (!v) return std::unexpected(storage_error(v.error()));
  if (!*v) return std::optional<StreamRecord>();
  Bytes plain, scratch;
  ByteView entry = TARVIK_TRY(open_entry(key, **v, plain));
  if (!is_run(entry)) {
    // The floor entry may lie below the wanted offset. With single records at 3 and 7, a lookup of
    // 5 finds key 3 and must answer that there is none.
    if (*first != offset) return std::optional<StreamRecord>();
    return std::optional<StreamRecord>(TARVIK_TRY(decode_stored_record(offset, entry)));
  }
  std::optional<ByteView> found;
  TARVIK_TRY(for_each_entry_record(*first, entry, scratch, [&](std::int64_t off, ByteView rec) {
    // The view points into the entry or into `scratch`, both of which outlive the walk, so
    // decoding can wait and only the wanted record is decoded. The walk ends at the first offset
    // not below the wanted one, so a gap in a run leaves `found` empty.
    if (off == offset) found = rec;
    return off >= offset;
  }));
  if (!found) return std::optional<StreamRecord>();
  return std::optional<StreamRecord>(TARVIK_TRY(decode_stored_record(offset, *found)));
}

// Timestamps -2 and -1 are answered from the partition state alone, with -1 as the returned
// timestamp. Other values decode records from the start of the tree, so their cost grows with the
// partition. `read_committed` matters only for -1.
StreamResult<std::optional<OffsetAtTime>> StreamLog::list_offset(const std::string& topic, std::uint32_t partition,
                                                                 std::int64_t timestamp, bool read_committed) {
  TARVIK_TRY(topic_partition(topic, partition));
  auto rd = store_.begin_read();
  PartitionState st = TARVIK_TRY(read_partition_state(rd, topic, partition));
  if (timestamp == -2) return OffsetAtTime{st.start, -1};
  if (timestamp == -1) return OffsetAtTime{read_committed ? st.last_stable_offset() : st.next, -1};
  std::optional<OffsetAtTime> found;
  TARVIK_TRY(scan_records(*this, rd, record_tree(topic, partition), 0, [&](StreamRecord r, std::int64_t) {
    if (timestamp == -3) {
      // The strict comparison keeps the earliest of equal timestamps: for 10, 30, 30 the second
      // record is returned. A partition without records gives an empty optional.
      if (!found || r.timestamp > found->timestamp) found = OffsetAtTime{r.offset, r.timestamp};
      return false;
    }
    // The first match in offset order wins, not the closest timestamp. With timestamps 10, 50, 20
    // a search for 15 returns the record stamped 50.
    if (r.timestamp >= timestamp) {
      found = OffsetAtTime{r.offset, r.timestamp};
      return true;
    }
    return false;
  }));
  return found;
}

// Moves the log start up to `before` and returns the new start. The erased entries and the changed
// state go through one write transaction, so they are committed together.
StreamResult<std::int64_t> StreamLog::delete_records(const std::string& topic, std::uint32_t partition,
                                                     std::int64_t before) {
  Topic t = TARVIK_TRY(topic_partition(topic, partition));
  // A substring test, so a policy that lists compact beside another one is refused too.
  if (t.config.cleanup_policy.find("compact") != std::string::npos)
    return std::unexpected(
        StreamError(K::POLICY_VIOLATION, "DeleteRecords is not allowed on a topic with cleanup.policy compact"));
  auto w = TARVIK_TRY(begin_write());
  PartitionState st = TARVIK_TRY(read_partition_state_for_update(w, topic, partition));
  // -1 stands for the whole partition. The range check works on the resolved target, while the
  // error names the value the caller gave.
  std::int64_t target = before == -1 ? st.next : before;
  if (target > st.next || target < st.start)
    return std::unexpected(StreamError::offset_out_of_range(topic, partition, before, st.start, st.next));
  TARVIK_TRY(truncate_partition(w, topic, partition, target, st));
  // Must follow the truncation, which changes `st` in place.
  if (auto ins = w.insert("state", state_key(topic, partition), encode_partition_state(st)); !ins)
    return std::unexpected(storage_error(ins.error()));
  if (auto c = w.commit(); !c) return std::unexpected(storage_error(c.error()));
  return st.start;
}

StreamResult<PartitionState> StreamLog::partition_state(const std::string& topic, std::uint32_t partition) {
  TARVIK_TRY(topic_partition(topic, partition));
  auto rd = store_.begin_read();
  return read_partition_state(rd, topic, partition);
}

// Works inside the caller's transaction and returns how many records went. It changes `st` but
// does not store it: the caller has to insert the state and commit. Entries are gathered during
// the scan and erased afterwards, so the tree is not altered while it is being walked.
StreamResult<std::uint64_t> StreamLog::truncate_partition(vellistor::WriteTxn& w, const std::string& topic,
                                                          std::uint32_t partition, std::int64_t target,
                                                          PartitionState& st) {
  std::string tree = record_tree(topic, partition);
  // Entries wholly below the target go; a run that reaches past it is stored again from its
  // first record at or above the target. A record that cannot be opened or decoded counts 0,
  // and a damaged run goes whole: what it holds cannot be read anyway.
  std::vector<std::pair<std::string, std::uint64_t>> doomed;
  std::uint64_t removed = 0;
  RunBuilder rest;
  Bytes plain, scratch;
  auto scanned = w.scan(tree, KeyBound::unbounded(), KeyBound::unbounded(),
                        [&](std::string_view key, const ValueRef& value) -> vellistor::Result<bool> {
                          std::int64_t off = key_offset(key);
                          // Keys ascend, so the scan ends at the first entry that begins at or
                          // above the target. Only the last entry below it can reach past it.
                          if (off >= target) return true;
                          auto bytes = TARVIK_TRY(w.read_value(value));
                          // Listed before the entry is opened, so a damaged one is erased as well.
                          // Its size stays 0 unless it is worked out below.
                          doomed.emplace_back(std::string(key), 0);
                          auto opened = open_entry(key, bytes, plain);
                          if (!opened || !is_run(*opened)) {
                            if (opened)
                              if (auto rec = view_stored_record(off, *opened)) doomed.back().second = rec->size;
                            ++removed;
                            return false;
                          }
                          auto head = read_run_head(*opened);
                          auto last = entry_last_offset(off, *opened);
                          if (!head || !last) {
                            ++removed;
                            return false;
                          }
                          // For target 105, a run of 100 to 104 goes whole, its count and size
                          // taken from the head without unpacking the body. A run of 100 to 109
                          // goes on to be split.
                          if (*last < target) {
                            doomed.back().second = head->size;
                            removed += head->count;
                            return false;
                          }
                          std::uint64_t below = 0, gone = 0;
                          rest.start(target);
                          auto walked = for_each_entry_record(off, *opened, scratch, [&](std::int64_t at, ByteView rec) {
                            auto view = view_stored_record(at, rec);
                            const std::uint64_t size = view ? view->size : 0;
                            if (at < target) {
                              below += size;
                              ++gone;
                            } else {
                              // The builder restarts at the first kept record, since its first
                              // offset becomes the new key and the base of the deltas. From a run
                              // of 100, 103, 107 cut at 101, the rest is keyed 103 with deltas 0
                              // and 4.
                              if (rest.count() == 0) rest.start(at);
                              rest.add(at, std::string_view(reinterpret_cast<const char*>(rec.data()), rec.size()), size);
                            }
                            return false;
                          });
                          if (!walked) {
                            // Empties the builder again, as records may have been added before the
                            // walk failed and part of a damaged run must not be stored.
                            rest.start(target);
                            ++removed;
                            return true;
                          }
                          doomed.back().second = below;
                          removed += gone;
                          return true;
                        });
  if (!scanned) return std::unexpected(storage_error(scanned.error()));
  for (const auto& [key, size] : doomed) {
    if (auto e = w.erase(tree, key); !e) return std::unexpected(storage_error(e.error()));
    // Stops at zero, so sizes that add up to more than the recorded total cannot wrap it round.
    st.size = st.size > size ? st.size - size : 0;
  }
  if (rest.count() > 0) {
    std::string entry;
    // When one record is left, this yields a plain record entry instead of a run.
    rest.finish(entry);
    const std::string key = offset_key(rest.first());
    // Sealed with its new key, the one open_entry() is given when the entry is read back.
    seal_in_place(entry, key);
    if (auto ins = w.insert(tree, key, entry); !ins) return std::unexpected(storage_error(ins.error()));
  }
  // The start never moves back, even for a target below it.
  st.start = std::max(st.start, target);
  std::erase_if(st.aborted, [&](const ProducerOffset& a) { return a.second < st.start; });
  return removed;
}

}  // namespace tarvik::stream
