// The write path of records: append with the producer checks, publish with partition choice,
// and import at offsets chosen by a source.

#include <fmt/format.h>

#include "record_scan.hpp"
#include "tarvik-stream/log.hpp"
#include "tarvik-stream/record_entry.hpp"

namespace tarvik::stream {

using K = StreamError::Kind;

namespace {

std::string seq_key(std::string_view topic, std::uint32_t partition) {
  std::string k(topic);
  k.push_back('\0');
  k += std::to_string(partition);
  return k;
}

std::int32_t wrap_add(std::int32_t a, std::int64_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// Offsets and sizes must stay inside their signed range; a batch that would pass it is refused
// before anything is written.
bool fits(std::int64_t base, std::uint64_t count) {
  return count <= static_cast<std::uint64_t>(INT64_MAX) && base <= INT64_MAX - static_cast<std::int64_t>(count);
}

}  // namespace

// The offset at which the producer's record of sequence `seq` was stored: inside the last batch
// (which starts at `last_base`) by arithmetic, before it by a bounded backward scan. A record
// that is gone (deleted or compacted) answers the last batch's offset.
StreamResult<std::int64_t> StreamLog::stored_offset_of(vellistor::WriteTxn& w, const std::string& topic,
                                                       std::uint32_t partition, std::int64_t producer_id,
                                                       std::int32_t seq, std::int64_t last_base) {
  std::string tree = record_tree(topic, partition);
  Bytes plain, scratch;
  const std::string upper = offset_key(last_base);
  auto head = w.get(tree, upper);
  if (!head) return std::unexpected(storage_error(head.error()));
  if (*head) {
    if (auto entry = open_entry(upper, **head, plain)) {
      std::optional<StoredRecordView> rec;
      auto walked = for_each_entry_record(last_base, *entry, scratch, [&](std::int64_t off, ByteView bytes) {
        if (auto v = view_stored_record(off, bytes)) rec = *v;
        return true;
      });
      if (walked && rec && rec->producer_id == producer_id) {
        auto ahead = static_cast<std::int32_t>(static_cast<std::uint32_t>(seq) - static_cast<std::uint32_t>(rec->sequence));
        if (ahead >= 0) return last_base + ahead;
      }
    }
  }
  std::int64_t found = last_base;
  std::size_t visited = 0;
  vellistor::ScanOptions back;
  back.reverse = true;
  auto scanned = w.scan(tree, vellistor::KeyBound::unbounded(), vellistor::KeyBound::excluded(upper),
                        [&](std::string_view key, const vellistor::ValueRef& value) -> vellistor::Result<bool> {
                          if (visited > kReadRecordLimit || key.size() != 8) return true;
                          auto bytes = TARVIK_TRY(w.read_value(value));
                          const std::int64_t first = detail::key_offset(key);
                          auto entry = open_entry(key, bytes, plain);
                          if (!entry) return false;
                          bool hit = false;
                          // A damaged entry is passed over like a record of another producer.
                          (void)for_each_entry_record(first, *entry, scratch, [&](std::int64_t off, ByteView rec) {
                            ++visited;
                            auto v = view_stored_record(off, rec);
                            if (v && v->producer_id == producer_id && v->sequence == seq) {
                              found = off;
                              hit = true;
                            }
                            return hit;
                          });
                          return hit;
                        },
                        back);
  if (!scanned) return std::unexpected(storage_error(scanned.error()));
  return found;
}

// One append on its way to a commit. The caller waits while the job is queued, so the records
// it points to stay alive until its result is set.
struct StreamLog::AppendJob {
  const std::string& topic;
  std::uint32_t partition;
  std::span<const NewRecordView> records;
  std::optional<BatchProducer> producer;
  bool transactional;
  Topic config;
  std::uint64_t batch_size = 0;
  std::optional<StreamResult<AppendResult>> result;
  std::int64_t next = 0;  // the partition's end after this job, when it wrote records
  bool wrote = false;
  bool done = false;
  const AppendJob* after = nullptr;  // an earlier job whose failure this one shares
  // The batch's tree entries, made before the job queues (see build_entries): the offset of
  // each run's first record counted from the batch's first, and the entry, not sealed yet.
  std::int64_t append_time = 0;
  std::vector<std::pair<std::int64_t, std::string>> entries;
};

namespace {

// The stored form of a batch as runs of records, each run's records numbered from its first,
// so that none of it depends on the offset the batch gets: built by the appending thread while
// another append holds the writer, and only inserted under the writer. The records' stored
// heads hold the producer's sequence numbers and the append time, both known beforehand.
struct BatchView {
  std::span<const NewRecordView> records;
  const BatchProducer* producer = nullptr;
  bool transactional = false;
  bool log_append_time = false;
};

void build_entries(const BatchView& job, std::int64_t append_time,
                   std::vector<std::pair<std::int64_t, std::string>>& out) {
  const bool log_append_time = job.log_append_time;
  StoredHead head;
  head.transactional = job.transactional;
  if (job.producer) {
    head.producer_id = job.producer->producer_id;
    head.producer_epoch = job.producer->producer_epoch;
  }
  thread_local std::string value;
  thread_local RunBuilder run;
  run.start(0);
  const auto count = static_cast<std::int64_t>(job.records.size());
  for (std::int64_t i = 0; i < count; ++i) {
    const NewRecordView& nr = job.records[static_cast<std::size_t>(i)];
    head.timestamp = log_append_time ? append_time : nr.timestamp.value_or(append_time);
    if (job.producer) head.sequence = wrap_add(job.producer->base_sequence, i);
    encode_stored_record_into(value, head, nr);
    if (!run.fits(value)) {
      auto& e = out.emplace_back(run.first(), std::string());
      run.finish(e.second);
      run.start(i);
    }
    run.add(i, value, accounted_size(nr));
  }
  auto& e = out.emplace_back(run.first(), std::string());
  run.finish(e.second);
  // A rare huge batch does not keep its buffers on the thread afterwards.
  if (value.capacity() > (4u << 20)) value = std::string();
  run.trim();
}

}  // namespace

StreamResult<AppendResult> StreamLog::append(const std::string& topic, std::uint32_t partition,
                                             std::vector<NewRecord> records, std::optional<BatchProducer> producer,
                                             bool transactional) {
  std::vector<NewRecordView> views;
  views.reserve(records.size());
  auto view = [](const std::optional<Bytes>& b) { return b ? std::optional<ByteView>(*b) : std::nullopt; };
  for (const auto& r : records) views.push_back({r.timestamp, view(r.key), view(r.value), r.headers});
  return append_views(topic, partition, views, producer, transactional);
}

// Size checks come first, so that an oversized batch never waits for the writer.
StreamResult<void> StreamLog::check_append(AppendJob& job) {
  job.config = TARVIK_TRY(topic_partition(job.topic, job.partition));
  if (job.records.empty()) return std::unexpected(StreamError(K::INVALID_RECORD, "an empty batch"));
  for (const auto& r : job.records) {
    std::uint64_t s = accounted_size(r);
    if (s > job.config.config.max_message_bytes) return std::unexpected(StreamError::message_too_large(s));
    job.batch_size += s;
  }
  job.append_time = now_ms();
  build_entries({job.records, job.producer ? &*job.producer : nullptr, job.transactional,
                 job.config.config.message_timestamp_type == "LogAppendTime"},
                job.append_time, job.entries);
  return {};
}

StreamResult<AppendResult> StreamLog::append_views(const std::string& topic, std::uint32_t partition,
                                                   std::span<const NewRecordView> records,
                                                   std::optional<BatchProducer> producer, bool transactional) {
  AppendJob job{topic, partition, records, producer, transactional, Topic{}, 0, std::nullopt, 0, false, false};
  TARVIK_TRY(check_append(job));
  std::unique_lock lock(append_mu_);
  append_queue_.push_back(&job);
  append_cv_.wait(lock, [&] { return job.done || append_queue_.front() == &job; });
  if (!job.done) lead_appends(lock);
  return std::move(*job.result);
}

std::vector<StreamResult<AppendResult>> StreamLog::append_all(std::span<const AppendRequest> requests) {
  std::deque<AppendJob> jobs;
  std::vector<AppendJob*> queued;
  for (const auto& r : requests) {
    AppendJob& job = jobs.emplace_back(AppendJob{*r.topic, r.partition, r.records, r.producer, r.transactional, Topic{},
                                                 0, std::nullopt, 0, false, false});
    if (r.after) job.after = &jobs[*r.after];
    if (auto checked = check_append(job); !checked) {
      job.result = std::unexpected(checked.error());
      job.done = true;
    } else {
      queued.push_back(&job);
    }
  }
  std::unique_lock lock(append_mu_);
  for (AppendJob* j : queued) append_queue_.push_back(j);
  // The jobs are stored in queue order, so they finish in the order they were queued: wait for
  // each in turn, leading whenever the next one of ours is at the front.
  for (AppendJob* j : queued) {
    append_cv_.wait(lock, [&] { return j->done || append_queue_.front() == j; });
    if (!j->done) lead_appends(lock);
  }
  lock.unlock();
  std::vector<StreamResult<AppendResult>> out;
  out.reserve(jobs.size());
  for (auto& j : jobs) out.push_back(std::move(*j.result));
  return out;
}

void StreamLog::lead_appends(std::unique_lock<std::mutex>& lock) {
  // This thread takes the writer, then stores every job queued by then, its own first; the
  // ones that queue while it waits for the writer go into the same commit.
  lock.unlock();
  auto w = begin_write();
  lock.lock();
  constexpr std::size_t kMaxGroup = 64;
  std::vector<AppendJob*> group(append_queue_.begin(),
                                append_queue_.begin() + static_cast<std::ptrdiff_t>(
                                                            std::min(append_queue_.size(), kMaxGroup)));
  lock.unlock();
  if (w) commit_appends(*w, group);
  else
    for (AppendJob* j : group) j->result = std::unexpected(w.error());
  lock.lock();
  for (AppendJob* j : group) {
    append_queue_.pop_front();
    j->done = true;
  }
  append_cv_.notify_all();
}

void StreamLog::commit_appends(vellistor::WriteTxn& w, std::span<AppendJob* const> group) {
  auto fail_all = [&](const StreamError& e) {
    for (AppendJob* j : group) j->result = std::unexpected(e);
  };
  // A lone batch needs no savepoint: its failure discards the whole transaction.
  const bool shared = group.size() > 1;
  bool wrote = false;
  for (AppendJob* j : group) {
    if (j->after && j->after->result && !*j->after->result) {
      j->result = std::unexpected(j->after->result->error());
      continue;
    }
    std::size_t sp = shared ? w.savepoint() : 0;
    auto r = stage_append(w, *j);
    if (!r && shared) {
      if (auto undone = w.rollback_to_savepoint(sp); !undone) {
        w.abort();
        return fail_all(storage_error(undone.error()));
      }
    }
    if (shared) w.release_savepoint(sp);
    j->result = std::move(r);
    wrote = wrote || j->wrote;
  }
  if (!wrote) {
    w.abort();
    return;
  }
  if (auto c = w.commit(); !c) return fail_all(storage_error(c.error()));
  for (AppendJob* j : group)
    if (j->wrote) notify_.notify(static_cast<std::uint64_t>(j->next));
}

StreamResult<AppendResult> StreamLog::stage_append(vellistor::WriteTxn& w, AppendJob& job) {
  const std::string& topic = job.topic;
  const std::uint32_t partition = job.partition;
  const auto& producer = job.producer;
  const bool transactional = job.transactional;
  const std::int64_t append_time = job.append_time;
  PartitionState state = TARVIK_TRY(read_partition_state_for_update(w, topic, partition));
  std::int64_t base = state.next;
  auto count = static_cast<std::int64_t>(job.records.size());
  if (!fits(base, job.records.size()) || state.size > UINT64_MAX - job.batch_size)
    return std::unexpected(StreamError(K::INVALID_RECORD, fmt::format("{}/{} is full", topic, partition)));

  std::optional<Producer> prod;
  if (producer) {
    prod = TARVIK_TRY(read_producer(w, producer->producer_id));
    if (!prod) return std::unexpected(StreamError(K::INVALID_PRODUCER_ID_MAPPING));
    if (producer->producer_epoch < prod->epoch)
      return std::unexpected(StreamError(prod->transactional_id ? K::PRODUCER_FENCED : K::INVALID_PRODUCER_EPOCH));
    if (producer->producer_epoch > prod->epoch) {
      // An idempotent producer that gave up on a batch (refused as too large, or timed out)
      // leaves a gap in its sequences, so it bumps its own epoch and starts every partition
      // again at sequence 0, without asking for a new id (librdkafka does). Refused, it could
      // never deliver again. A transactional producer's epochs come from InitProducerId alone.
      if (prod->transactional_id || transactional || producer->base_sequence != 0)
        return std::unexpected(StreamError(K::INVALID_PRODUCER_EPOCH));
      prod->epoch = producer->producer_epoch;
      prod->seqs.clear();
    }
    std::string sk = seq_key(topic, partition);
    auto it = prod->seqs.find(sk);
    std::int32_t seq = producer->base_sequence;
    if (it == prod->seqs.end()) {
      if (seq != 0 && !transactional) return std::unexpected(StreamError::out_of_order_sequence(0, seq));
    } else {
      auto [last, at] = it->second;
      // A batch whose base sequence was already stored is a retry: it is answered with the
      // offsets it got the first time, whatever its length, and never refused as out of order.
      if (static_cast<std::int32_t>(static_cast<std::uint32_t>(last) - static_cast<std::uint32_t>(seq)) >= 0) {
        std::int64_t first = TARVIK_TRY(stored_offset_of(w, topic, partition, producer->producer_id, seq, at));
        return AppendResult{first, append_time};
      }
      if (seq != wrap_add(last, 1)) return std::unexpected(StreamError::out_of_order_sequence(wrap_add(last, 1), seq));
    }
    if (transactional) {
      if (!prod->txn) return std::unexpected(StreamError(K::INVALID_TXN_STATE, "no transaction is open for this producer"));
      if (prod->txn->state != TxnState::Ongoing)
        return std::unexpected(StreamError(K::INVALID_TXN_STATE, "the transaction is completing"));
      if (!prod->txn->partitions.count({topic, partition}))
        return std::unexpected(StreamError(K::INVALID_TXN_STATE,
                                           fmt::format("{}/{} was not added to the transaction", topic, partition)));
      bool listed = std::any_of(state.open.begin(), state.open.end(),
                                [&](const ProducerOffset& o) { return o.first == producer->producer_id; });
      if (!listed) state.open.emplace_back(producer->producer_id, base);
    }
    prod->seqs[sk] = {wrap_add(seq, count - 1), base};
    prod->last_seen = append_time;
  }

  std::string tree = record_tree(topic, partition);
  for (auto& [first, entry] : job.entries) {
    const std::string key = offset_key(base + first);
    if (cipher_) seal_in_place(entry, key);
    if (auto ins = w.insert(tree, key, entry); !ins) return std::unexpected(storage_error(ins.error()));
  }
  state.size += job.batch_size;
  state.next = base + count;
  state.records_since_compaction += static_cast<std::uint64_t>(count);
  if (auto ins = w.insert("state", state_key(topic, partition), encode_partition_state(state)); !ins)
    return std::unexpected(storage_error(ins.error()));
  if (prod) {
    if (auto ins = w.insert("producers", offset_key(prod->id), encode_producer(*prod)); !ins)
      return std::unexpected(storage_error(ins.error()));
  }
  job.wrote = true;
  job.next = state.next;
  return AppendResult{base, append_time};
}

StreamResult<std::vector<std::pair<std::uint32_t, std::int64_t>>> StreamLog::publish(const std::string& topic,
                                                                                     std::vector<NewRecord> records) {
  if (records.empty()) return std::unexpected(StreamError(K::INVALID_REQUEST, "publish at least one record"));
  Topic t = TARVIK_TRY(ensure_topic(topic, 1));
  std::vector<std::uint32_t> chosen(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const NewRecord& r = records[i];
    if (r.partition) {
      if (*r.partition >= t.partitions)
        return std::unexpected(
            StreamError(K::UNKNOWN_TOPIC_OR_PARTITION, fmt::format("{}/{}", topic, *r.partition)));
      chosen[i] = *r.partition;
    } else if (r.key) {
      chosen[i] = static_cast<std::uint32_t>(murmur2(*r.key) & 0x7fffffff) % t.partitions;
    } else {
      std::lock_guard lock(counters_mu_);
      std::uint32_t& c = publish_counters_[topic];
      chosen[i] = c % t.partitions;
      ++c;
    }
  }
  std::map<std::uint32_t, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < records.size(); ++i) groups[chosen[i]].push_back(i);
  std::vector<std::pair<std::uint32_t, std::int64_t>> out(records.size());
  for (auto& [p, idx] : groups) {
    std::vector<NewRecord> batch;
    for (auto i : idx) batch.push_back(std::move(records[i]));
    auto res = TARVIK_TRY(append(topic, p, std::move(batch), std::nullopt, false));
    for (std::size_t j = 0; j < idx.size(); ++j) out[idx[j]] = {p, res.base_offset + static_cast<std::int64_t>(j)};
  }
  return out;
}

StreamResult<std::int64_t> StreamLog::import_records(const std::string& topic, std::uint32_t partition,
                                                     std::optional<std::int64_t> start,
                                                     std::vector<StreamRecord> records, std::int64_t end) {
  TARVIK_TRY(topic_partition(topic, partition));
  auto w = TARVIK_TRY(begin_write());
  PartitionState state = TARVIK_TRY(read_partition_state_for_update(w, topic, partition));
  if (start && state.next == state.start && state.next < *start) state.next = state.start = *start;
  std::string tree = record_tree(topic, partition);
  // Imported records go in as runs like produced ones (their offsets may leave gaps), one tree
  // insert per run rather than per record.
  RunBuilder run;
  std::string entry;
  auto flush = [&]() -> StreamResult<void> {
    if (run.count() == 0) return {};
    run.finish(entry);
    const std::string key = offset_key(run.first());
    seal_in_place(entry, key);
    if (auto ins = w.insert(tree, key, entry); !ins) return std::unexpected(storage_error(ins.error()));
    return {};
  };
  for (auto& r : records) {
    if (r.offset < state.next)
      return std::unexpected(StreamError(K::INVALID_RECORD, fmt::format("{}/{}: offset {} is below the partition's end {}",
                                                                        topic, partition, r.offset, state.next)));
    if (r.offset == INT64_MAX)
      return std::unexpected(StreamError(K::INVALID_RECORD, fmt::format("{}/{} is full", topic, partition)));
    if (r.offset > state.next && state.next == state.start) state.start = r.offset;
    r.producer_id = -1;
    r.producer_epoch = -1;
    r.sequence = -1;
    r.transactional = false;
    r.control.reset();
    const std::uint64_t size = accounted_size(r);
    state.size += size;
    const std::string stored = encode_stored_record_text(r);
    if (run.count() == 0) {
      run.start(r.offset);
    } else if (!run.fits(stored)) {
      TARVIK_TRY(flush());
      run.start(r.offset);
    }
    run.add(r.offset, stored, size);
    state.next = r.offset + 1;
  }
  TARVIK_TRY(flush());
  state.next = std::max(state.next, end);
  state.records_since_compaction += records.size();
  if (auto ins = w.insert("state", state_key(topic, partition), encode_partition_state(state)); !ins)
    return std::unexpected(storage_error(ins.error()));
  if (auto c = w.commit(); !c) return std::unexpected(storage_error(c.error()));
  notify_.notify(static_cast<std::uint64_t>(state.next));
  return state.next;
}

}  // namespace tarvik::stream
