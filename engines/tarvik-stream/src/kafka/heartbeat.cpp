// Heartbeat (API key 12, versions 0-3).

#include "kafka/apis.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream::kafka {

// Passes the heartbeat to the group coordinator, lets the session take note of the outcome for
// this member, and answers with little more than the error code that came out of it.
StreamResult<CaseResult> heartbeat(ApiContext& c) {
  std::string group = TARVIK_TRY(c.in.read_string());
  std::int32_t generation = TARVIK_TRY(c.in.read_i32());
  std::string member = TARVIK_TRY(c.in.read_string());
  if (c.version() >= 3) TARVIK_TRY(c.in.read_nullable_string());
  auto r = c.log.coordinator().heartbeat(group, generation, member);
  note_group_member(c.session, group, member, r);
  KafkaWriter w;
  if (c.version() >= 1) w.write_i32(0);
  w.write_i16(kafka_error_code(r));
  return std::move(w).finish();
}

}  // namespace tarvik::stream::kafka
