// SyncGroup (API key 14, versions 0-3).

#include "kafka/apis.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream::kafka {

// Passes the member's assignments to the group coordinator and answers with the bytes it returns,
// or, while the group is pending, returns an AwaitGroup holding its wake handle and seen mark
// instead of a response.
StreamResult<CaseResult> sync_group(ApiContext& c) {
  std::int16_t v = c.version();
  std::string group = TARVIK_TRY(c.in.read_string());
  std::int32_t generation = TARVIK_TRY(c.in.read_i32());
  std::string member = TARVIK_TRY(c.in.read_string());
  // Read only to move past it: without this, the array length below would be taken from this
  // field's bytes.
  if (v >= 3) TARVIK_TRY(c.in.read_nullable_string());
  std::vector<std::pair<std::string, Bytes>> assignments;
  std::size_t n = TARVIK_TRY(c.in.read_array_len());
  for (std::size_t i = 0; i < n; ++i) {
    std::string id = TARVIK_TRY(c.in.read_string());
    Bytes a = TARVIK_TRY(c.in.read_bytes());
    assignments.emplace_back(std::move(id), std::move(a));
  }
  auto o = c.log.coordinator().sync(group, generation, member, std::move(assignments));
  note_group_member(c.session, group, member, o);
  if (o && std::holds_alternative<GroupPending>(*o)) {
    auto& p = std::get<GroupPending>(*o);
    return outcome::AwaitGroup{p.wake, p.seen};
  }
  KafkaWriter w;
  if (v >= 1) w.write_i32(0);
  w.write_i16(kafka_error_code(o));
  // A failed call still sends the assignment field, empty, after its error code.
  w.write_bytes(o ? std::get<Bytes>(*o) : Bytes{});
  return std::move(w).finish();
}

}  // namespace tarvik::stream::kafka
