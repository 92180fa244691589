// DeleteGroups (API key 42, versions 0-1).

#include "kafka/apis.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream::kafka {

StreamResult<CaseResult> delete_groups(ApiContext& c) {
  if (c.in.remaining() < 4) return std::unexpected(request_ends_early());
  std::int32_t count = TARVIK_TRY(c.in.read_i32());
  // A null array, sent as -1, is answered like an empty one.
  std::int32_t n = count < 0 ? 0 : count;
  KafkaWriter w;
  w.write_i32(0);
  w.write_i32(n);
  for (std::int32_t i = 0; i < n; ++i) {
    std::string id = TARVIK_TRY(c.in.read_string());
    // The coordinator has to give up the group first. If remove fails, its code is answered and
    // delete_group is not called; otherwise the code comes from delete_group.
    auto r = c.log.coordinator().remove(id);
    std::int16_t code = kafka_error_code(r);
    if (r) code = kafka_error_code(c.log.delete_group(id));
    w.write_string(id);
    w.write_i16(code);
  }
  return std::move(w).finish();
}

}  // namespace tarvik::stream::kafka
