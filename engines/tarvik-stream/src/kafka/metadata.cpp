// Metadata (API key 3, versions 0-8): the one broker, node 0, and the topics asked for,
// created on first use unless the client turns that off.

#include "kafka/apis.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream::kafka {

// Reads the wanted names, looks each topic up or creates it, and then writes the broker followed
// by the topics. The lookups are finished before writing starts, and a failed one is kept beside
// its name so that it can be answered with its own error code.
StreamResult<CaseResult> metadata(ApiContext& c) {
  std::int16_t v = c.version();
  std::int32_t count = TARVIK_TRY(c.in.read_i32());
  std::vector<std::string> names;
  // A negative count asks for every topic in all versions. A count of 0 does so only in version 0;
  // from version 1 on it means no topics.
  bool all = count < 0 || (count == 0 && v == 0);
  for (std::int32_t i = 0; i < count; ++i) names.push_back(TARVIK_TRY(c.in.read_string()));
  bool auto_create = true;
  if (v >= 4) auto_create = TARVIK_TRY(c.in.read_bool());

  std::vector<std::pair<std::string, StreamResult<Topic>>> found;
  if (all) {
    for (auto& t : TARVIK_TRY(c.log.list_topics())) found.emplace_back(t.name, t);
  } else {
    for (auto& n : names) found.emplace_back(n, auto_create ? c.log.ensure_topic(n, 1) : c.log.topic(n));
  }

  constexpr std::int32_t kNoOps = -2147483648;
  KafkaWriter w;
  if (v >= 3) w.write_i32(0);
  w.write_array_len(1);
  w.write_i32(0);
  w.write_string(c.session.advertised_host);
  w.write_i32(c.session.advertised_port);
  if (v >= 1) w.write_nullable_string(std::nullopt);
  if (v >= 2) w.write_string(c.session.cluster_id);
  if (v >= 1) w.write_i32(0);
  w.write_array_len(found.size());
  for (const auto& [name, t] : found) {
    w.write_i16(kafka_error_code(t));
    w.write_string(t ? t->name : name);
    if (v >= 1) w.write_bool(false);
    // A topic that failed lists no partitions, only its name and error code.
    std::uint32_t parts = t ? t->partitions : 0;
    w.write_array_len(parts);
    for (std::uint32_t p = 0; p < parts; ++p) {
      w.write_i16(0);
      w.write_i32(static_cast<std::int32_t>(p));
      // With a single broker, node 0 is the leader, the only replica and the only in-sync replica
      // of every partition.
      w.write_i32(0);
      if (v >= 7) w.write_i32(0);
      w.write_array_len(1);
      w.write_i32(0);
      w.write_array_len(1);
      w.write_i32(0);
      if (v >= 5) w.write_array_len(0);
    }
    if (v >= 8) w.write_i32(kNoOps);
  }
  if (v >= 8) w.write_i32(kNoOps);
  return std::move(w).finish();
}

}  // namespace tarvik::stream::kafka
