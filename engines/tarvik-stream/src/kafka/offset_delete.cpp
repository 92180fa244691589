// OffsetDelete (API key 47, version 0).

#include "kafka/apis.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream::kafka {

// Reads the whole request before deleting, so an unreadable body removes nothing. Each partition
// is then deleted in its own call. The code for the whole group is written as 0 before the first
// deletion runs, so a failure shows only in the code of its partition.
StreamResult<CaseResult> offset_delete(ApiContext& c) {
  std::string group = TARVIK_TRY(c.in.read_string());
  std::vector<std::pair<std::string, std::vector<std::int32_t>>> topics;
  std::size_t nt = TARVIK_TRY(c.in.read_array_len());
  for (std::size_t i = 0; i < nt; ++i) {
    auto& t = topics.emplace_back(TARVIK_TRY(c.in.read_string()), std::vector<std::int32_t>{});
    std::size_t n = TARVIK_TRY(c.in.read_array_len());
    for (std::size_t j = 0; j < n; ++j) t.second.push_back(TARVIK_TRY(c.in.read_i32()));
  }
  KafkaWriter w;
  w.write_i16(0);
  w.write_i32(0);
  w.write_array_len(topics.size());
  for (const auto& [name, parts] : topics) {
    w.write_string(name);
    w.write_array_len(parts.size());
    for (std::int32_t index : parts) {
      auto p = static_cast<std::uint32_t>(index < 0 ? 0 : index);
      w.write_i32(index);
      w.write_i16(kafka_error_code(c.log.delete_offsets(group, {{name, p}})));
    }
  }
  return std::move(w).finish();
}

}  // namespace tarvik::stream::kafka
