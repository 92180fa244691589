// Produce (API key 0, versions 0-7): decode every batch of a partition first, then append
// them in order; per-partition errors go into the answer, a body that cannot be read closes.

#include <fmt/format.h>

#include "kafka/apis.hpp"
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

StreamResult<PartitionResult> produce_partition(StreamLog& log, const std::string& topic, std::int32_t index,
                                                ByteView records, bool has_txn_id) {
  PartitionResult out{index};
  if (index < 0)
    return std::unexpected(StreamError(StreamError::Kind::UNKNOWN_TOPIC_OR_PARTITION, fmt::format("{}/{}", topic, index)));
  auto p = static_cast<std::uint32_t>(index);
  // The batches point into the request and into decompression buffers that this thread keeps
  // from one request to the next.
  thread_local std::vector<RecordBatchView> batches;
  // A rare huge batch does not keep its buffers on the thread afterwards.
  struct Trim {
    ~Trim() {
      constexpr std::size_t kKeep = 16 << 20;
      for (auto& b : batches)
        if (b.plain.capacity() > kKeep || b.records.capacity() * sizeof(NewRecordView) > kKeep) b = RecordBatchView{};
      if (batches.size() > 64) batches.resize(64);
    }
  } trim;
  TARVIK_TRY(decode_record_batch_views(records, batches));
  if (batches.empty()) return std::unexpected(StreamError(StreamError::Kind::INVALID_RECORD, "no record batch"));
  std::optional<std::int64_t> first_base;
  std::int64_t append_time = -1;
  for (auto& b : batches) {
    if (b.transactional && !has_txn_id)
      return std::unexpected(
          StreamError(StreamError::Kind::INVALID_TXN_STATE, "a transactional batch without a transactional id"));
    if (b.records.empty()) continue;
    std::optional<BatchProducer> prod;
    if (b.producer_id >= 0) prod = BatchProducer{b.producer_id, b.producer_epoch, b.base_sequence};
    auto res = TARVIK_TRY(log.append_views(topic, p, b.records, prod, b.transactional));
    if (!first_base) first_base = res.base_offset;
    append_time = res.append_time;
  }
  PartitionState st = TARVIK_TRY(log.partition_state(topic, p));
  Topic t = TARVIK_TRY(log.topic(topic));
  out.base_offset = first_base.value_or(st.next);
  out.log_start = st.start;
  out.append_time = t.config.message_timestamp_type == "LogAppendTime" ? append_time : -1;
  return out;
}

}  // namespace

StreamResult<CaseResult> produce(ApiContext& c) {
  std::int16_t v = c.version();
  bool has_txn_id = false;
  if (v >= 3) has_txn_id = TARVIK_TRY(c.in.read_nullable_string()).has_value();
  std::int16_t acks = TARVIK_TRY(c.in.read_i16());
  TARVIK_TRY(c.in.read_i32());
  KafkaWriter w;
  std::size_t topics = TARVIK_TRY(c.in.read_array_len());
  w.write_array_len(topics);
  for (std::size_t i = 0; i < topics; ++i) {
    std::string name = TARVIK_TRY(c.in.read_string());
    w.write_string(name);
    std::size_t parts = TARVIK_TRY(c.in.read_array_len());
    w.write_array_len(parts);
    for (std::size_t j = 0; j < parts; ++j) {
      std::int32_t index = TARVIK_TRY(c.in.read_i32());
      // Null records count as empty; the bytes are decoded where they lie in the request.
      std::int32_t size = TARVIK_TRY(c.in.read_i32());
      ByteView records = size < 0 ? ByteView() : TARVIK_TRY(c.in.read_slice(static_cast<std::size_t>(size)));
      auto r = produce_partition(c.log, name, index, records, has_txn_id);
      PartitionResult pr = r ? *r : PartitionResult{index, r.error().kafka_code()};
      w.write_i32(pr.index);
      w.write_i16(pr.error);
      w.write_i64(pr.base_offset);
      if (v >= 2) w.write_i64(pr.append_time);
      if (v >= 5) w.write_i64(pr.log_start);
    }
  }
  if (v >= 1) w.write_i32(0);
  if (acks == 0) return outcome::NoResponse{};
  return std::move(w).finish();
}

}  // namespace tarvik::stream::kafka
