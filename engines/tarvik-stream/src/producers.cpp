// Producer ids and epochs, and transactions: open, add partitions, groups and pending
// offsets, end by commit or abort with markers, and expiry.

#include <fmt/format.h>

#include "tarvik-stream/log.hpp"

namespace tarvik::stream {

using K = StreamError::Kind;
using vellistor::KeyBound;
using vellistor::ValueRef;

namespace {

// Adds one in int, where it cannot overflow, and returns to 0 past the top: 4 gives 5, 32767 gives
// 0. A negative epoch also leads to 0.
std::int16_t next_epoch(std::int16_t e) {
  int n = e + 1;
  return n > 32767 || n <= 0 ? 0 : static_cast<std::int16_t>(n);
}

// Reads bytes highest first, so eight bytes ending in 1, 2 give 258. It is used on values written
// with offset_key, and its callers check for a length of 8 beforehand.
std::int64_t be64(std::string_view s) {
  std::uint64_t v = 0;
  for (unsigned char c : s) v = v << 8 | c;
  return static_cast<std::int64_t>(v);
}

// Starts the clock that abort_expired_transactions compares with timeout_ms, here one minute.
Txn new_txn() {
  Txn t;
  t.started_at = now_ms();
  t.timeout_ms = 60000;
  return t;
}

StreamResult<void> put(vellistor::WriteTxn& w, std::string_view tree, std::string_view key, std::string_view value) {
  if (auto r = w.insert(tree, key, value); !r) return std::unexpected(storage_error(r.error()));
  return {};
}

StreamResult<void> commit(vellistor::WriteTxn& w) {
  if (auto c = w.commit(); !c) return std::unexpected(storage_error(c.error()));
  return {};
}

}  // namespace

// Loads the producer and checks that the caller may act for it. With epoch 5 stored, a caller with
// 4 gets PRODUCER_FENCED and one with 6 gets INVALID_PRODUCER_EPOCH. It reads through the caller's
// w, so the producer checked is the one that is then changed.
StreamResult<Producer> StreamLog::check_producer(vellistor::WriteTxn& w, std::int64_t producer_id, std::int16_t epoch,
                                                 const std::string& txn_id) {
  auto p = TARVIK_TRY(read_producer(w, producer_id));
  if (!p) return std::unexpected(StreamError(K::INVALID_PRODUCER_ID_MAPPING));
  if (epoch < p->epoch) return std::unexpected(StreamError(K::PRODUCER_FENCED));
  if (epoch > p->epoch) return std::unexpected(StreamError(K::INVALID_PRODUCER_EPOCH));
  if (!p->transactional_id || *p->transactional_id != txn_id)
    return std::unexpected(StreamError(K::INVALID_PRODUCER_ID_MAPPING));
  return std::move(*p);
}

StreamResult<std::pair<std::int64_t, std::int16_t>> StreamLog::init_producer_id(
    const std::optional<std::string>& transactional_id, std::int64_t) {
  auto w = TARVIK_TRY(begin_write());
  std::int64_t now = now_ms();
  auto meta = w.get("meta", "next_pid");
  if (!meta) return std::unexpected(storage_error(meta.error()));
  // The counter holds the next id to hand out, and begins at 1 when none has been stored.
  std::int64_t next = *meta && (*meta)->size() == 8 ? be64(**meta) : 1;
  // Stops here because fresh stores next + 1, which would overflow.
  if (next == INT64_MAX) return std::unexpected(StreamError::storage("no producer id is left to hand out"));
  // Hands out a new id: with next 7 it stores producer 7, sets the counter to 8, maps the
  // transactional id to 7 if there is one, and returns {7, 0}. It commits w itself, so each path
  // that calls it returns at once.
  auto fresh = [&](std::optional<std::string> tid) -> StreamResult<std::pair<std::int64_t, std::int16_t>> {
    Producer p;
    p.id = next;
    p.transactional_id = tid;
    p.last_seen = now;
    TARVIK_TRY(put(w, "producers", offset_key(next), encode_producer(p)));
    TARVIK_TRY(put(w, "meta", "next_pid", offset_key(next + 1)));
    if (tid) TARVIK_TRY(put(w, "txnids", *tid, offset_key(next)));
    TARVIK_TRY(commit(w));
    return std::pair<std::int64_t, std::int16_t>{next, 0};
  };
  if (!transactional_id) return fresh(std::nullopt);
  if (transactional_id->empty())
    return std::unexpected(StreamError(K::INVALID_REQUEST, "the transactional id must not be empty"));
  auto known = w.get("txnids", *transactional_id);
  if (!known) return std::unexpected(storage_error(known.error()));
  if (*known && (*known)->size() == 8) {
    std::int64_t pid = be64(**known);
    auto prod = read_producer(w, pid);
    // A mapping whose producer row is gone falls through to fresh, which allocates a new id and
    // overwrites the mapping.
    if (prod && *prod) {
      Producer p = std::move(**prod);
      if (p.txn) {
        Txn open = std::move(*p.txn);
        p.txn.reset();
        // A transaction left open by the earlier user of this id is aborted before the epoch
        // changes, so its markers carry the epoch it ran under.
        if (open.state == TxnState::Ongoing) TARVIK_TRY(finish_txn(w, p.id, p.epoch, open, false));
      }
      // The id stays and the epoch moves on. After 3 becomes 4, requests still sent with 3 fail in
      // check_producer as fenced. The sequences are cleared along with it, so none carry over into
      // the new epoch.
      p.epoch = next_epoch(p.epoch);
      p.seqs.clear();
      p.last_seen = now;
      TARVIK_TRY(put(w, "producers", offset_key(pid), encode_producer(p)));
      TARVIK_TRY(put(w, "txnids", *transactional_id, offset_key(pid)));
      TARVIK_TRY(commit(w));
      return std::pair<std::int64_t, std::int16_t>{pid, p.epoch};
    }
  }
  return fresh(transactional_id);
}

StreamResult<void> StreamLog::add_partitions_to_txn(std::int64_t producer_id, std::int16_t epoch,
                                                    const std::string& txn_id,
                                                    const std::vector<TopicPartition>& partitions) {
  auto w = TARVIK_TRY(begin_write());
  Producer p = TARVIK_TRY(check_producer(w, producer_id, epoch, txn_id));
  // Checks the full list before the transaction is touched, so one bad entry rejects the whole
  // request. Partitions count from 0: with three of them 2 is accepted and 3 is not.
  for (const auto& [topic_name, part] : partitions) {
    Topic t = TARVIK_TRY(topic(topic_name));
    if (part >= t.partitions)
      return std::unexpected(StreamError(K::UNKNOWN_TOPIC_OR_PARTITION, fmt::format("{}/{}", topic_name, part)));
  }
  if (!p.txn) p.txn = new_txn();
  if (p.txn->state != TxnState::Ongoing) return std::unexpected(StreamError(K::CONCURRENT_TRANSACTIONS));
  for (const auto& tp : partitions) p.txn->partitions.insert(tp);
  p.last_seen = now_ms();
  TARVIK_TRY(put(w, "producers", offset_key(producer_id), encode_producer(p)));
  return commit(w);
}

StreamResult<void> StreamLog::add_offsets_to_txn(std::int64_t producer_id, std::int16_t epoch,
                                                 const std::string& txn_id, const std::string& group) {
  // The group's offsets are keyed by its id when the transaction commits.
  TARVIK_TRY(check_group_id(group));
  auto w = TARVIK_TRY(begin_write());
  Producer p = TARVIK_TRY(check_producer(w, producer_id, epoch, txn_id));
  // A transaction may begin with a group as well as with a partition, so one is opened here when
  // there is none.
  if (!p.txn) p.txn = new_txn();
  p.txn->groups.insert(group);
  TARVIK_TRY(put(w, "producers", offset_key(producer_id), encode_producer(p)));
  return commit(w);
}

StreamResult<void> StreamLog::txn_offset_commit(std::int64_t producer_id, std::int16_t epoch,
                                                const std::string& txn_id, const std::string& group,
                                                const std::vector<OffsetCommit>& offsets) {
  TARVIK_TRY(check_group_id(group));
  auto w = TARVIK_TRY(begin_write());
  Producer p = TARVIK_TRY(check_producer(w, producer_id, epoch, txn_id));
  // Unlike add_offsets_to_txn this does not open a transaction; pending offsets need one that
  // already exists.
  if (!p.txn) return std::unexpected(StreamError(K::INVALID_TXN_STATE, "no transaction is open"));
  p.txn->groups.insert(group);
  for (const auto& o : offsets) {
    // Keeps one pending offset for each group, topic and partition, the latest: 10 followed by 15
    // leaves 15. They stay in the producer's row, outside the "offsets" tree, until finish_txn
    // commits them.
    std::erase_if(p.txn->offsets, [&](const TxnOffset& e) {
      return e.group == group && e.topic == o.topic && e.partition == o.partition;
    });
    p.txn->offsets.push_back({group, o.topic, o.partition, o.offset, o.metadata});
  }
  TARVIK_TRY(put(w, "producers", offset_key(producer_id), encode_producer(p)));
  return commit(w);
}

StreamResult<void> StreamLog::end_txn(std::int64_t producer_id, std::int16_t epoch, const std::string& txn_id,
                                      bool do_commit) {
  auto w = TARVIK_TRY(begin_write());
  Producer p = TARVIK_TRY(check_producer(w, producer_id, epoch, txn_id));
  if (!p.txn) return std::unexpected(StreamError(K::INVALID_TXN_STATE, "no transaction is open"));
  Txn t = std::move(*p.txn);
  // Cleared before the producer is encoded, so the row is stored without a transaction. The
  // markers, the offsets and this row share one commit.
  p.txn.reset();
  TARVIK_TRY(finish_txn(w, p.id, p.epoch, t, do_commit));
  p.last_seen = now_ms();
  TARVIK_TRY(put(w, "producers", offset_key(producer_id), encode_producer(p)));
  TARVIK_TRY(commit(w));
  // Comes after the commit; sent earlier, a reader reacting to it could miss the markers.
  notify_.notify(0);
  return {};
}

// Ends txn inside w but neither commits nor updates the producer's row. The caller has to clear
// the transaction, store the producer and commit, all in the same w.
StreamResult<void> StreamLog::finish_txn(vellistor::WriteTxn& w, std::int64_t producer_id, std::int16_t epoch,
                                         const Txn& txn, bool do_commit) {
  std::int64_t now = now_ms();
  for (const auto& [topic_name, part] : txn.partitions) {
    PartitionState st = TARVIK_TRY(read_partition_state_for_update(w, topic_name, part));
    // Remembers where the producer's transaction began in this partition before its open entry is
    // erased. An abort needs that offset for the aborted list; without an open entry nothing is
    // added there, though the marker is still written.
    std::optional<std::int64_t> first;
    for (const auto& o : st.open)
      if (o.first == producer_id) {
        first = o.second;
        break;
      }
    std::erase_if(st.open, [&](const ProducerOffset& o) { return o.first == producer_id; });
    if (!do_commit && first) st.aborted.emplace_back(producer_id, *first);
    StreamRecord marker;
    // The marker takes an offset of its own: with next at 120 it is stored at 120 and next becomes
    // 121.
    marker.offset = st.next;
    marker.timestamp = now;
    marker.producer_id = producer_id;
    marker.producer_epoch = epoch;
    marker.sequence = -1;
    marker.transactional = true;
    marker.control = do_commit;
    TARVIK_TRY(put(w, record_tree(topic_name, part), offset_key(marker.offset), seal_record(marker)));
    st.size += 24;
    st.next += 1;
    TARVIK_TRY(put(w, "state", state_key(topic_name, part), encode_partition_state(st)));
  }
  // An abort leaves the group offsets as they were, and the pending ones vanish when the caller
  // clears the transaction.
  if (do_commit) {
    for (const auto& o : txn.offsets) {
      TARVIK_TRY(put(w, "offsets", offsets_key(o.group, o.topic, o.partition),
                     encode_committed_offset({o.offset, o.metadata, now, -1})));
      TARVIK_TRY(put(w, "groups", o.group, "{}"));
    }
  }
  return {};
}

StreamResult<std::uint64_t> StreamLog::abort_expired_transactions(std::int64_t now) {
  std::vector<std::int64_t> expired;
  {
    // The read view closes with this block, before the first write begins; the scan only gathers
    // ids.
    auto rd = store_.begin_read();
    auto scanned = rd.scan("producers", KeyBound::unbounded(), KeyBound::unbounded(),
                           [&](std::string_view, const ValueRef& value) -> vellistor::Result<bool> {
                             auto p = decode_producer(TARVIK_TRY(rd.read_value(value)));
                             // Timeouts under a second count as a second, and the limit itself is
                             // not yet expired: with 60000 and a start at 100000, 160000 is still
                             // in time and 160001 is not.
                             if (p && p->txn && now - p->txn->started_at > std::max<std::int64_t>(p->txn->timeout_ms, 1000))
                               expired.push_back(p->id);
                             return false;
                           });
    if (!scanned) return std::unexpected(storage_error(scanned.error()));
  }
  std::uint64_t count = 0;
  for (std::int64_t id : expired) {
    // Each producer gets a write of its own, so a later failure leaves the earlier aborts in
    // place. The row is read again because the transaction may have ended since the scan.
    auto w = TARVIK_TRY(begin_write());
    auto p = TARVIK_TRY(read_producer(w, id));
    if (!p || !p->txn) continue;
    Txn t = std::move(*p->txn);
    p->txn.reset();
    TARVIK_TRY(finish_txn(w, p->id, p->epoch, t, false));
    // Raised after finish_txn, so the markers carry the old epoch, while a client still using it
    // is refused by check_producer.
    p->epoch = next_epoch(p->epoch);
    TARVIK_TRY(put(w, "producers", offset_key(id), encode_producer(*p)));
    TARVIK_TRY(commit(w));
    ++count;
  }
  return count;
}

namespace {

// A producer with an open transaction does not count as idle, however long ago it was seen. The
// limit depends on whether it has a transactional id.
bool idle(const Producer& p, std::int64_t now) {
  const std::int64_t limit = p.transactional_id ? kIdleTransactionalIdMs : kIdleProducerMs;
  return !p.txn && now - p.last_seen > limit;
}

}  // namespace

StreamResult<std::uint64_t> StreamLog::prune_idle_producers(std::int64_t now) {
  std::vector<std::int64_t> idle_ids;
  {
    auto rd = store_.begin_read();
    auto scanned = rd.scan("producers", KeyBound::unbounded(), KeyBound::unbounded(),
                           [&](std::string_view, const ValueRef& value) -> vellistor::Result<bool> {
                             auto p = decode_producer(TARVIK_TRY(rd.read_value(value)));
                             if (p && idle(*p, now)) idle_ids.push_back(p->id);
                             return false;
                           });
    if (!scanned) return std::unexpected(storage_error(scanned.error()));
  }
  if (idle_ids.empty()) return 0;
  // One write for all of them; a producer used since the scan stays.
  auto w = TARVIK_TRY(begin_write());
  std::uint64_t count = 0;
  for (std::int64_t id : idle_ids) {
    auto p = TARVIK_TRY(read_producer(w, id));
    if (!p || !idle(*p, now)) continue;
    if (p->transactional_id) {
      auto mapped = w.get("txnids", *p->transactional_id);
      if (!mapped) return std::unexpected(storage_error(mapped.error()));
      // The name is unmapped only if it still points at this id; a mapping to another producer has
      // to survive.
      if (*mapped && **mapped == offset_key(id))
        if (auto e = w.erase("txnids", *p->transactional_id); !e) return std::unexpected(storage_error(e.error()));
    }
    if (auto e = w.erase("producers", offset_key(id)); !e) return std::unexpected(storage_error(e.error()));
    ++count;
  }
  TARVIK_TRY(commit(w));
  return count;
}

}  // namespace tarvik::stream
