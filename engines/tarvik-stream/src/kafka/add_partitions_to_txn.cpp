// AddPartitionsToTxn (API key 24, versions 0-1): one call for the whole request; its code is
// repeated for every partition.

#include "kafka/apis.hpp"
#include "kafka/txn_answer.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream::kafka {

// Reads the whole request before asking the log, so one that ends early adds no partition. The
// partitions are kept twice: nested in `topics` to shape the answer, and flat in `pairs` for the
// single log call.
StreamResult<CaseResult> add_partitions_to_txn(ApiContext& c) {
  std::string txn_id = TARVIK_TRY(c.in.read_string());
  std::int64_t pid = TARVIK_TRY(c.in.read_i64());
  std::int16_t epoch = TARVIK_TRY(c.in.read_i16());
  AskedPartitions topics;
  std::vector<StreamLog::TopicPartition> pairs;
  std::size_t nt = TARVIK_TRY(c.in.read_array_len());
  for (std::size_t i = 0; i < nt; ++i) {
    // The reference `t` stays usable through the inner loop because `topics` grows only here, once
    // per topic.
    auto& t = topics.emplace_back(TARVIK_TRY(c.in.read_string()), std::vector<std::int32_t>{});
    std::size_t np = TARVIK_TRY(c.in.read_array_len());
    for (std::size_t j = 0; j < np; ++j) {
      std::int32_t idx = TARVIK_TRY(c.in.read_i32());
      t.second.push_back(idx);
      pairs.emplace_back(t.first, static_cast<std::uint32_t>(idx < 0 ? 0 : idx));
    }
  }
  const std::int16_t code = kafka_error_code(c.log.add_partitions_to_txn(pid, epoch, txn_id, pairs));
  return same_code_per_partition(topics, code);
}

}  // namespace tarvik::stream::kafka
