// Produce (API key 0, versions 0-7): decode every batch of every partition first, then append
// them in order; per-partition errors go into the answer, a body that cannot be read closes.
// Requests of one connection that arrived together are handled as one: their batches enter
// the log in request order at once, so that they share commits, and each request gets its
// own answer.

#include <fmt/format.h>

#include <deque>
#include <memory>

#include "kafka/apis.hpp"
#include "kafka/produce.hpp"
#include "tarvik-stream/kafka/records.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream::kafka {

namespace {

struct PartitionResult {
  std::int32_t index;
  std::int16_t error = 0;
  std::int64_t base_offset = -1;
  std::int64_t append_time = -1;
  std::int64_t log_start = -1;
};

// One partition of a request: its batches decoded, and where its appends sit in the call.
struct PartitionWork {
  const std::string* topic = nullptr;
  std::int32_t index = 0;
  std::vector<RecordBatchView>* batches = nullptr;
  std::optional<StreamError> refused;  // found before any append
  std::optional<StreamError> late;     // found after the batches before it were appended
  std::size_t first_append = 0, appends = 0;
};

struct RequestWork {
  std::int16_t version = 0;
  std::int16_t acks = 0;
  std::int32_t correlation_id = 0;
  std::deque<std::string> topics;  // stable: partitions point at them
  std::vector<std::size_t> topic_parts;  // partitions of each topic
  std::vector<PartitionWork> parts;
  std::size_t decompress_left = DECOMPRESSED_REQUEST_LIMIT;  // shared by all its batches
  std::size_t decompressed() const { return DECOMPRESSED_REQUEST_LIMIT - decompress_left; }
};

// Decoded batches point into the requests and into decompression buffers that this thread
// keeps from one request to the next; one vector per partition of the call.
struct BatchPool {
  std::vector<std::unique_ptr<std::vector<RecordBatchView>>> slots;
  std::size_t used = 0;
  std::vector<RecordBatchView>* take() {
    if (used == slots.size()) slots.push_back(std::make_unique<std::vector<RecordBatchView>>());
    return slots[used++].get();
  }
  // A rare huge batch does not keep its buffers on the thread afterwards.
  void trim() {
    constexpr std::size_t kKeep = 16 << 20;
    for (std::size_t i = 0; i < used; ++i) {
      auto& batches = *slots[i];
      for (auto& b : batches)
        if (b.plain.capacity() > kKeep || b.records.capacity() * sizeof(NewRecordView) > kKeep) b = RecordBatchView{};
      if (batches.size() > 64) batches.resize(64);
    }
    if (slots.size() > 64) slots.resize(64);
    used = 0;
  }
};

StreamResult<void> read_request(KafkaReader& in, std::int16_t v, BatchPool& pool, RequestWork& out) {
  out.version = v;
  bool has_txn_id = false;
  if (v >= 3) has_txn_id = TARVIK_TRY(in.read_nullable_string()).has_value();
  out.acks = TARVIK_TRY(in.read_i16());
  TARVIK_TRY(in.read_i32());
  std::size_t topics = TARVIK_TRY(in.read_array_len());
  for (std::size_t i = 0; i < topics; ++i) {
    out.topics.push_back(TARVIK_TRY(in.read_string()));
    std::size_t parts = TARVIK_TRY(in.read_array_len());
    out.topic_parts.push_back(parts);
    for (std::size_t j = 0; j < parts; ++j) {
      PartitionWork& p = out.parts.emplace_back();
      p.topic = &out.topics.back();
      p.index = TARVIK_TRY(in.read_i32());
      // Null records count as empty; the bytes are decoded where they lie in the request.
      std::int32_t size = TARVIK_TRY(in.read_i32());
      ByteView records = size < 0 ? ByteView() : TARVIK_TRY(in.read_slice(static_cast<std::size_t>(size)));
      if (p.index < 0) {
        p.refused = StreamError(StreamError::Kind::UNKNOWN_TOPIC_OR_PARTITION, fmt::format("{}/{}", *p.topic, p.index));
        continue;
      }
      p.batches = pool.take();
      if (auto d = decode_record_batch_views(records, *p.batches, &out.decompress_left); !d) {
        p.refused = d.error();
        continue;
      }
      if (p.batches->empty()) {
        p.refused = StreamError(StreamError::Kind::INVALID_RECORD, "no record batch");
        continue;
      }
      // A transactional batch without a transactional id stops the partition there; the
      // batches before it are still appended.
      for (std::size_t k = 0; k < p.batches->size(); ++k)
        if ((*p.batches)[k].transactional && !has_txn_id) {
          p.late = StreamError(StreamError::Kind::INVALID_TXN_STATE, "a transactional batch without a transactional id");
          p.batches->resize(k);
          break;
        }
    }
  }
  return {};
}

PartitionResult partition_result(StreamLog& log, const PartitionWork& p,
                                 const std::vector<StreamResult<AppendResult>>& results) {
  PartitionResult out{p.index};
  auto failed = [&](const StreamError& e) {
    out.error = e.kafka_code();
    return out;
  };
  if (p.refused) return failed(*p.refused);
  std::optional<std::int64_t> first_base;
  std::int64_t append_time = -1;
  for (std::size_t i = p.first_append; i < p.first_append + p.appends; ++i) {
    if (!results[i]) return failed(results[i].error());
    if (!first_base) first_base = results[i]->base_offset;
    append_time = results[i]->append_time;
  }
  if (p.late) return failed(*p.late);
  auto p32 = static_cast<std::uint32_t>(p.index);
  auto st = log.partition_state(*p.topic, p32);
  if (!st) return failed(st.error());
  auto t = log.topic(*p.topic);
  if (!t) return failed(t.error());
  out.base_offset = first_base.value_or(st->next);
  out.log_start = st->start;
  out.append_time = t->config.message_timestamp_type == "LogAppendTime" ? append_time : -1;
  return out;
}

Bytes answer(StreamLog& log, const RequestWork& r, const std::vector<StreamResult<AppendResult>>& results) {
  KafkaWriter w;
  w.write_array_len(r.topics.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < r.topics.size(); ++i) {
    w.write_string(r.topics[i]);
    w.write_array_len(r.topic_parts[i]);
    for (std::size_t j = 0; j < r.topic_parts[i]; ++j) {
      PartitionResult pr = partition_result(log, r.parts[at++], results);
      w.write_i32(pr.index);
      w.write_i16(pr.error);
      w.write_i64(pr.base_offset);
      if (r.version >= 2) w.write_i64(pr.append_time);
      if (r.version >= 5) w.write_i64(pr.log_start);
    }
  }
  if (r.version >= 1) w.write_i32(0);
  return std::move(w).finish();
}

// Appends the batches of every request in order, in one call to the log.
std::vector<StreamResult<AppendResult>> append_requests(StreamLog& log, std::deque<RequestWork>& requests) {
  std::vector<StreamLog::AppendRequest> appends;
  for (auto& r : requests)
    for (auto& p : r.parts) {
      p.first_append = appends.size();
      if (p.refused) continue;
      for (auto& b : *p.batches) {
        if (b.records.empty()) continue;
        StreamLog::AppendRequest a;
        a.topic = p.topic;
        a.partition = static_cast<std::uint32_t>(p.index);
        a.records = b.records;
        if (b.producer_id >= 0) a.producer = BatchProducer{b.producer_id, b.producer_epoch, b.base_sequence};
        a.transactional = b.transactional;
        // A partition's batches go in one after another, as long as the previous one went in.
        if (p.appends > 0) a.after = appends.size() - 1;
        appends.push_back(a);
        ++p.appends;
      }
    }
  if (appends.empty()) return {};
  return log.append_all(appends);
}

}  // namespace

StreamResult<CaseResult> produce(ApiContext& c) {
  thread_local BatchPool pool;
  struct Trim {
    ~Trim() { pool.trim(); }
  } trim;
  std::deque<RequestWork> requests(1);
  TARVIK_TRY(read_request(c.in, c.version(), pool, requests[0]));
  auto results = append_requests(c.log, requests);
  Bytes body = answer(c.log, requests[0], results);
  if (requests[0].acks == 0) return outcome::NoResponse{};
  return body;
}

std::vector<KafkaOutcome> produce_together(StreamLog& log, std::span<const ProduceFrame> frames) {
  thread_local BatchPool pool;
  struct Trim {
    ~Trim() { pool.trim(); }
  } trim;
  // A request whose body cannot be read closes the connection: the ones after it are not
  // handled at all, as they would not have been one at a time.
  std::vector<KafkaOutcome> out;
  bool closes = false;
  std::size_t next = 0;
  while (next < frames.size() && !closes) {
    // Requests are appended together while their decompressed records stay within one
    // request's budget, so that the group never holds much more than one request may.
    std::deque<RequestWork> requests;  // stable: their partitions point into them
    std::size_t held = 0;
    while (next < frames.size() && held <= DECOMPRESSED_REQUEST_LIMIT) {
      const auto& f = frames[next++];
      KafkaReader in(f.body);
      RequestWork& r = requests.emplace_back();
      r.correlation_id = f.header.correlation_id;
      if (!read_request(in, f.header.api_version, pool, r)) {
        requests.pop_back();
        closes = true;
        break;
      }
      held += r.decompressed();
    }
    auto results = append_requests(log, requests);
    for (const auto& r : requests) {
      Bytes body = answer(log, r, results);
      if (r.acks == 0) out.emplace_back(outcome::NoResponse{});
      else out.emplace_back(outcome::Respond{frame_response(r.correlation_id, body)});
    }
    requests.clear();
    pool.trim();
  }
  if (closes) out.emplace_back(outcome::Close{});
  return out;
}

}  // namespace tarvik::stream::kafka
