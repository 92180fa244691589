// ListGroups (API key 16, versions 0-2): the coordinator's groups and the stored group names.

#include <algorithm>

#include "kafka/apis.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream::kafka {

// Merges the coordinator's groups with the names stored in the log, skipping names already
// present, and sorts them so that the answer has a stable order.
StreamResult<CaseResult> list_groups(ApiContext& c) {
  auto ids = c.log.coordinator().list();
  if (auto stored = c.log.group_names())
    for (auto& n : *stored)
      if (std::find(ids.begin(), ids.end(), n) == ids.end()) ids.push_back(std::move(n));
  std::sort(ids.begin(), ids.end());
  KafkaWriter w;
  if (c.version() >= 1) w.write_i32(0);
  w.write_i16(0);
  w.write_array_len(ids.size());
  for (const auto& id : ids) {
    auto d = c.log.coordinator().describe(id);
    w.write_string(id);
    // A group that cannot be described, or has no protocol type, is listed as "consumer".
    w.write_string(d && !d->protocol_type.empty() ? d->protocol_type : std::string("consumer"));
  }
  return std::move(w).finish();
}

}  // namespace tarvik::stream::kafka
