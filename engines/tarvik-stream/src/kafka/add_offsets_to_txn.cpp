// AddOffsetsToTxn (API key 25, versions 0-1).

#include "kafka/apis.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream::kafka {

// A request cut short fails the whole call through TARVIK_TRY, whereas a refusal by the log is
// answered normally: a zero throttle time, then the log's result as a code.
StreamResult<CaseResult> add_offsets_to_txn(ApiContext& c) {
  std::string txn_id = TARVIK_TRY(c.in.read_string());
  std::int64_t pid = TARVIK_TRY(c.in.read_i64());
  std::int16_t epoch = TARVIK_TRY(c.in.read_i16());
  std::string group = TARVIK_TRY(c.in.read_string());
  KafkaWriter w;
  w.write_i32(0);
  w.write_i16(kafka_error_code(c.log.add_offsets_to_txn(pid, epoch, txn_id, group)));
  return std::move(w).finish();
}

}  // namespace tarvik::stream::kafka
