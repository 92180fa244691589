// DescribeGroups (API key 15, versions 0-4): live groups from the coordinator; a group known
// only from the stream file is an empty "consumer" group; anything else is "Dead". When the
// stored names cannot be read the group is answered with the error, never as "Dead": a tool
// would take that for a group that does not exist.

#include <algorithm>

#include "kafka/apis.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream::kafka {

StreamResult<CaseResult> describe_groups(ApiContext& c) {
  std::int16_t v = c.version();
  if (c.in.remaining() < 4) return std::unexpected(request_ends_early());
  std::vector<std::string> ids;
  std::size_t n = TARVIK_TRY(c.in.read_array_len());
  for (std::size_t i = 0; i < n; ++i) ids.push_back(TARVIK_TRY(c.in.read_string()));
  std::optional<StreamResult<std::vector<std::string>>> stored;
  KafkaWriter w;
  if (v >= 1) w.write_i32(0);
  w.write_array_len(ids.size());
  for (const auto& id : ids) {
    auto d = c.log.coordinator().describe(id);
    if (!d && !stored) stored = c.log.group_names();
    const bool unreadable = !d && !*stored;
    w.write_i16(unreadable ? stored->error().kafka_code() : 0);
    w.write_string(id);
    if (d) {
      w.write_string(d->state);
      w.write_string(d->protocol_type);
      w.write_string(d->protocol);
      w.write_array_len(d->members.size());
      for (const auto& m : d->members) {
        w.write_string(m.member_id);
        if (v >= 4) w.write_nullable_string(m.group_instance_id);
        w.write_string(m.client_id);
        w.write_string(m.client_host);
        if (m.format == MemberFormat::json) {
          // HTTP members are shown to Kafka tools in the consumer protocol's layout.
          auto sub = read_json_subscription(m.metadata).value_or(Subscription{});
          w.write_bytes(m.metadata.empty() ? Bytes{} : consumer_subscription_bytes(sub));
          w.write_bytes(m.assignment.empty() ? Bytes{} : consumer_assignment_bytes(held_partitions(m.partitions)));
        } else {
          w.write_bytes(m.metadata);
          w.write_bytes(m.assignment);
        }
      }
    } else {
      bool known = *stored && std::find((*stored)->begin(), (*stored)->end(), id) != (*stored)->end();
      w.write_string(unreadable ? "" : known ? "Empty" : "Dead");
      w.write_string(known ? "consumer" : "");
      w.write_string("");
      w.write_array_len(0);
    }
    if (v >= 3) w.write_i32(-2147483648);
  }
  return std::move(w).finish();
}

}  // namespace tarvik::stream::kafka
