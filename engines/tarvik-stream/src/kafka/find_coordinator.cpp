// FindCoordinator (API key 10, versions 0-2): the one broker coordinates every group and
// every transaction.

#include "kafka/apis.hpp"

namespace tarvik::stream::kafka {

StreamResult<CaseResult> find_coordinator(ApiContext& c) {
  TARVIK_TRY(c.in.read_string());
  if (c.version() >= 1) TARVIK_TRY(c.in.read_i8());
  KafkaWriter w;
  if (c.version() >= 1) {
    w.write_i32(0);
    w.write_i16(0);
    w.write_nullable_string(std::nullopt);
  } else {
    w.write_i16(0);
  }
  w.write_i32(0);
  w.write_string(c.session.advertised_host);
  w.write_i32(c.session.advertised_port);
  return std::move(w).finish();
}

}  // namespace tarvik::stream::kafka
