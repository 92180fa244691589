// InitProducerId (API key 22, versions 0-1).

#include "kafka/apis.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream::kafka {

// Has the log hand out the pair of values and answers in one fixed layout: on failure the error
// code is followed by -1 for both.
StreamResult<CaseResult> init_producer_id(ApiContext& c) {
  auto txn_id = TARVIK_TRY(c.in.read_nullable_string());
  std::int32_t timeout = TARVIK_TRY(c.in.read_i32());
  auto r = c.log.init_producer_id(txn_id, timeout);
  KafkaWriter w;
  w.write_i32(0);
  w.write_i16(kafka_error_code(r));
  w.write_i64(r ? r->first : -1);
  w.write_i16(r ? r->second : -1);
  return std::move(w).finish();
}

}  // namespace tarvik::stream::kafka
