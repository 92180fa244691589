// LeaveGroup (API key 13, versions 0-3).

#include "kafka/apis.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream::kafka {

// Brings both request layouts into one list, a single id up to version 2 and an array of id and
// instance pairs from version 3, then makes one leave call for all of them. The results line up
// with that list by index, so its order must not change in between.
StreamResult<CaseResult> leave_group(ApiContext& c) {
  std::int16_t v = c.version();
  std::string group = TARVIK_TRY(c.in.read_string());
  std::vector<std::pair<std::string, std::optional<std::string>>> members;
  if (v <= 2) {
    members.emplace_back(TARVIK_TRY(c.in.read_string()), std::nullopt);
  } else {
    std::size_t n = TARVIK_TRY(c.in.read_array_len());
    for (std::size_t i = 0; i < n; ++i) {
      std::string id = TARVIK_TRY(c.in.read_string());
      auto inst = TARVIK_TRY(c.in.read_nullable_string());
      members.emplace_back(std::move(id), std::move(inst));
    }
  }
  std::vector<std::string> ids;
  for (const auto& m : members) ids.push_back(m.first);
  auto r = c.log.coordinator().leave(group, ids);
  // An empty slot means that this member left; one whose slot holds an error stays in the
  // session's set.
  if (r)
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (!(*r)[i]) c.session.group_members.erase({group, ids[i]});
  KafkaWriter w;
  if (v >= 1) w.write_i32(0);
  w.write_i16(kafka_error_code(r));
  if (v >= 3) {
    w.write_array_len(r ? members.size() : 0);
    if (r) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        w.write_string(members[i].first);
        w.write_nullable_string(members[i].second);
        w.write_i16((*r)[i] ? (*r)[i]->kafka_code() : 0);
      }
    }
  }
  return std::move(w).finish();
}

}  // namespace tarvik::stream::kafka
