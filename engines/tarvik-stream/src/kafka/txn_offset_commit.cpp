// TxnOffsetCommit (API key 28, versions 0-2): offsets that reach the group only when the
// transaction commits.

#include "kafka/apis.hpp"
#include "kafka/txn_answer.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream::kafka {

// Reads the asked partitions into two lists, one shaped for the answer and one flat for the log,
// then makes a single call to the log whose result becomes the code of every partition.
StreamResult<CaseResult> txn_offset_commit(ApiContext& c) {
  std::string txn_id = TARVIK_TRY(c.in.read_string());
  std::string group = TARVIK_TRY(c.in.read_string());
  std::int64_t pid = TARVIK_TRY(c.in.read_i64());
  std::int16_t epoch = TARVIK_TRY(c.in.read_i16());
  AskedPartitions topics;
  std::vector<StreamLog::OffsetCommit> pending;
  std::size_t nt = TARVIK_TRY(c.in.read_array_len());
  for (std::size_t i = 0; i < nt; ++i) {
    auto& t = topics.emplace_back(TARVIK_TRY(c.in.read_string()), std::vector<std::int32_t>{});
    std::size_t np = TARVIK_TRY(c.in.read_array_len());
    for (std::size_t j = 0; j < np; ++j) {
      std::int32_t idx = TARVIK_TRY(c.in.read_i32());
      std::int64_t offset = TARVIK_TRY(c.in.read_i64());
      // Present from version 2 and not kept, but it must be consumed or the metadata would be read
      // from the wrong place.
      if (c.version() >= 2) TARVIK_TRY(c.in.read_i32());
      std::string metadata = TARVIK_TRY(c.in.read_nullable_string()).value_or("");
      // The index is kept exactly as sent, because the answer has to name the partitions the
      // client asked about.
      t.second.push_back(idx);
      pending.push_back({t.first, static_cast<std::uint32_t>(idx < 0 ? 0 : idx), offset, std::move(metadata)});
    }
  }
  const std::int16_t code = kafka_error_code(c.log.txn_offset_commit(pid, epoch, txn_id, group, pending));
  return same_code_per_partition(topics, code);
}

}  // namespace tarvik::stream::kafka
