// The read side of a partition and the cut of its head.

#include <fmt/format.h>

#include "tarvik-stream/log.hpp"

namespace tarvik::stream {

using K = StreamError::Kind;
using vellistor::KeyBound;
using vellistor::ValueRef;

namespace {

std::int64_t key_offset(std::string_view key) {
  if (key.size() != 8) return 0;
  std::uint64_t v = 0;
  for (unsigned char c : key) v = v << 8 | c;
  return static_cast<std::int64_t>(v);
}

// Scans a record tree upward from `from`, decoding each record; the visitor returns true to stop.
template <class Txn, class Visit>
StreamResult<void> scan_records(const StreamLog& log, Txn& txn, const std::string& tree, std::int64_t from,
                                Visit&& visit) {
  std::optional<StreamError> failure;
  std::string lower = offset_key(from);
  auto scanned = txn.scan(tree, KeyBound::included(lower), KeyBound::unbounded(),
                          [&](std::string_view key, const ValueRef& value) -> vellistor::Result<bool> {
                            // An inline value is read where it lies; only a chained one is gathered.
                            std::string chained;
                            std::string_view bytes = value.bytes;
                            if (!value.is_inline()) bytes = chained = TARVIK_TRY(txn.read_value(value));
                            std::int64_t off = key_offset(key);
                            auto rec = log.open_record(off, bytes);
                            if (!rec) {
                              failure = rec.error();
                              return true;
                            }
                            return visit(std::move(*rec));
                          });
  if (!scanned) return std::unexpected(storage_error(scanned.error()));
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace

StreamResult<void> StreamLog::read_stored(const std::string& topic, std::uint32_t partition, std::int64_t offset,
                                          std::uint64_t max_bytes, bool read_committed, StoredRead& out) {
  out.records.clear();
  out.arena.clear();
  out.aborted.clear();
  TARVIK_TRY(topic_partition(topic, partition));
  auto rd = store_.begin_read();
  PartitionState st = TARVIK_TRY(read_partition_state(rd, topic, partition));
  out.high_watermark = st.next;
  out.log_start_offset = st.start;
  out.last_stable_offset = st.last_stable_offset();
  if (offset > st.next || offset < st.start)
    return std::unexpected(StreamError::offset_out_of_range(topic, partition, offset, st.start, st.next));
  std::int64_t limit = read_committed ? out.last_stable_offset : st.next;
  if (offset >= limit) return {};
  // Views are made on the bytes as the scan hands them over and moved onto the arena at the
  // end, once it has stopped growing: `bases` holds where each record's bytes were and are.
  std::vector<std::pair<const std::uint8_t*, std::size_t>> bases;
  std::uint64_t bytes = 0;
  std::optional<StreamError> failure;
  std::string lower = offset_key(offset);
  auto scanned = rd.scan(record_tree(topic, partition), KeyBound::included(lower), KeyBound::unbounded(),
                         [&](std::string_view key, const ValueRef& value) -> vellistor::Result<bool> {
                           const std::int64_t off = key_offset(key);
                           if (off >= limit) return true;
                           std::string chained;
                           std::string_view stored = value.bytes;
                           if (!value.is_inline()) stored = chained = TARVIK_TRY(rd.read_value(value));
                           ByteView raw(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size());
                           Bytes plain;
                           if (cipher_) {
                             auto opened = cipher_->open(raw, ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
                             if (!opened) {
                               failure = StreamError::storage(opened.error());
                               return true;
                             }
                             plain = std::move(*opened);
                             raw = plain;
                           }
                           auto view = view_stored_record(off, raw);
                           if (!view) {
                             failure = view.error();
                             return true;
                           }
                           bases.emplace_back(raw.data(), out.arena.size());
                           out.arena.append(reinterpret_cast<const char*>(raw.data()), raw.size());
                           bytes += view->size;
                           out.records.push_back(*view);
                           return out.records.size() >= kReadRecordLimit || bytes >= max_bytes;
                         });
  if (!scanned) return std::unexpected(storage_error(scanned.error()));
  if (failure) return std::unexpected(*failure);
  const auto* arena = reinterpret_cast<const std::uint8_t*>(out.arena.data());
  for (std::size_t i = 0; i < out.records.size(); ++i) {
    auto [was, at] = bases[i];
    auto move = [&](ByteView v) { return v.empty() ? ByteView() : ByteView(arena + at + (v.data() - was), v.size()); };
    StoredRecordView& r = out.records[i];
    if (r.key) r.key = move(*r.key);
    if (r.value) r.value = move(*r.value);
    r.headers = move(r.headers);
  }
  if (read_committed) {
    std::int64_t upto = out.records.empty() ? offset : out.records.back().offset;
    for (const auto& a : st.aborted)
      if (a.second <= upto) out.aborted.push_back(a);
  }
  return {};
}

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

StreamResult<std::optional<StreamRecord>> StreamLog::record_at(const std::string& topic, std::uint32_t partition,
                                                               std::int64_t offset) {
  TARVIK_TRY(topic_partition(topic, partition));
  auto rd = store_.begin_read();
  auto v = rd.get(record_tree(topic, partition), offset_key(offset));
  if (!v) return std::unexpected(storage_error(v.error()));
  if (!*v) return std::optional<StreamRecord>();
  return std::optional<StreamRecord>(TARVIK_TRY(open_record(offset, **v)));
}

StreamResult<std::optional<OffsetAtTime>> StreamLog::list_offset(const std::string& topic, std::uint32_t partition,
                                                                 std::int64_t timestamp, bool read_committed) {
  TARVIK_TRY(topic_partition(topic, partition));
  auto rd = store_.begin_read();
  PartitionState st = TARVIK_TRY(read_partition_state(rd, topic, partition));
  if (timestamp == -2) return OffsetAtTime{st.start, -1};
  if (timestamp == -1) return OffsetAtTime{read_committed ? st.last_stable_offset() : st.next, -1};
  std::optional<OffsetAtTime> found;
  TARVIK_TRY(scan_records(*this, rd, record_tree(topic, partition), 0, [&](StreamRecord r) {
    if (timestamp == -3) {
      if (!found || r.timestamp > found->timestamp) found = OffsetAtTime{r.offset, r.timestamp};
      return false;
    }
    if (r.timestamp >= timestamp) {
      found = OffsetAtTime{r.offset, r.timestamp};
      return true;
    }
    return false;
  }));
  return found;
}

StreamResult<std::int64_t> StreamLog::delete_records(const std::string& topic, std::uint32_t partition,
                                                     std::int64_t before) {
  Topic t = TARVIK_TRY(topic_partition(topic, partition));
  if (t.config.cleanup_policy.find("compact") != std::string::npos)
    return std::unexpected(
        StreamError(K::POLICY_VIOLATION, "DeleteRecords is not allowed on a topic with cleanup.policy compact"));
  auto w = TARVIK_TRY(begin_write());
  PartitionState st = TARVIK_TRY(read_partition_state_for_update(w, topic, partition));
  std::int64_t target = before == -1 ? st.next : before;
  if (target > st.next || target < st.start)
    return std::unexpected(StreamError::offset_out_of_range(topic, partition, before, st.start, st.next));
  TARVIK_TRY(truncate_partition(w, topic, partition, target, st));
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

StreamResult<std::uint64_t> StreamLog::truncate_partition(vellistor::WriteTxn& w, const std::string& topic,
                                                          std::uint32_t partition, std::int64_t target,
                                                          PartitionState& st) {
  std::string tree = record_tree(topic, partition);
  std::vector<std::pair<std::string, std::uint64_t>> doomed;
  auto scanned = w.scan(tree, KeyBound::unbounded(), KeyBound::unbounded(),
                        [&](std::string_view key, const ValueRef& value) -> vellistor::Result<bool> {
                          std::int64_t off = key_offset(key);
                          if (off >= target) return true;
                          auto bytes = TARVIK_TRY(w.read_value(value));
                          auto rec = open_record(off, bytes);
                          doomed.emplace_back(std::string(key), rec ? accounted_size(*rec) : 0);
                          return false;
                        });
  if (!scanned) return std::unexpected(storage_error(scanned.error()));
  for (const auto& [key, size] : doomed) {
    if (auto e = w.erase(tree, key); !e) return std::unexpected(storage_error(e.error()));
    st.size = st.size > size ? st.size - size : 0;
  }
  st.start = std::max(st.start, target);
  std::erase_if(st.aborted, [&](const ProducerOffset& a) { return a.second < st.start; });
  return doomed.size();
}

}  // namespace tarvik::stream
