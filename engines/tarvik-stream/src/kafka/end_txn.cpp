// EndTxn (API key 26, versions 0-1).

#include "kafka/apis.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream::kafka {

StreamResult<CaseResult> end_txn(ApiContext& c) {
  std::string txn_id = TARVIK_TRY(c.in.read_string());
  std::int64_t pid = TARVIK_TRY(c.in.read_i64());
  std::int16_t epoch = TARVIK_TRY(c.in.read_i16());
  bool commit = TARVIK_TRY(c.in.read_bool());
  KafkaWriter w;
  w.write_i32(0);
  // A refused commit or abort is reported as a code in the reply; only a body that cannot be
  // decoded is passed up as an error.
  w.write_i16(kafka_error_code(c.log.end_txn(pid, epoch, txn_id, commit)));
  return std::move(w).finish();
}

}  // namespace tarvik::stream::kafka
