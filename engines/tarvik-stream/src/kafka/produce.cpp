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
                                                const std::optional<Bytes>& records, bool has_txn_id) {
  PartitionResult out{index};
  if (index < 0)
    return std::unexpected(StreamError(StreamError::Kind::UNKNOWN_TOPIC_OR_PARTITION, fmt::format("{}/{}", topic, index)));
  auto p = static_cast<std::uint32_t>(index);
  auto batches = TARVIK_TRY(decode_record_batches(records ? ByteView(*records) : ByteView()));
  if (batches.empty()) return std::unexpected(StreamError(StreamError::Kind::INVALID_RECORD, "no record batch"));
  std::optional<std::int64_t> first_base;
  std::int64_t append_time = -1;
  for (auto& b : batches) {
    if (b.transactional && !has_txn_id)
      return std::unexpected(
          StreamError(StreamError::Kind::INVALID_TXN_STATE, "a transactional batch without a transactional id"));
    if (b.records.empty()) continue;
    std::vector<NewRecord> recs;
    recs.reserve(b.records.size());
    for (auto& r : b.records) {
      NewRecord n;
      n.timestamp = r.timestamp;
      n.headers = std::move(r.headers);
      n.key = std::move(r.key);
      n.value = std::move(r.value);
      recs.push_back(std::move(n));
    }
    std::optional<BatchProducer> prod;
    if (b.producer_id >= 0) prod = BatchProducer{b.producer_id, b.producer_epoch, b.base_sequence};
    auto res = TARVIK_TRY(log.append(topic, p, std::move(recs), prod, b.transactional));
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
      auto records = TARVIK_TRY(c.in.read_nullable_bytes());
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
