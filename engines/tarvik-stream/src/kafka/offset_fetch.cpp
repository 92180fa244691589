// OffsetFetch (API key 9, versions 0-5). A partition whose offset cannot be read answers the
// storage error in its error code: offset -1 with code 0 would tell the consumer that nothing
// was committed, and it would start over from its reset position.

#include <map>

#include "kafka/apis.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream::kafka {

// Answers either the partitions asked for or, when the topic count is negative, everything the
// group has committed. Both paths write their entries through the part lambda, which keeps the
// version-dependent layout in one place. Partitions asked for by name are fetched one at a time,
// so that an error stays with its own partition.
StreamResult<CaseResult> offset_fetch(ApiContext& c) {
  std::int16_t v = c.version();
  std::string group = TARVIK_TRY(c.in.read_string());
  std::int32_t count = TARVIK_TRY(c.in.read_i32());
  std::vector<std::pair<std::string, std::vector<std::int32_t>>> asked;
  // A negative count skips this loop and leaves asked empty; the sign of count, not the empty
  // list, selects the path below. A count of 0 therefore answers no topics.
  for (std::int32_t i = 0; i < count; ++i) {
    auto& t = asked.emplace_back(TARVIK_TRY(c.in.read_string()), std::vector<std::int32_t>{});
    std::size_t n = TARVIK_TRY(c.in.read_array_len());
    for (std::size_t j = 0; j < n; ++j) t.second.push_back(TARVIK_TRY(c.in.read_i32()));
  }
  KafkaWriter w;
  if (v >= 3) w.write_i32(0);
  auto part = [&](std::int32_t index, std::int64_t offset, const std::string& metadata, std::int16_t code) {
    w.write_i32(index);
    w.write_i64(offset);
    if (v >= 5) w.write_i32(-1);
    w.write_nullable_string(metadata);
    w.write_i16(code);
  };
  if (count < 0) {
    auto all = TARVIK_TRY(c.log.committed_offsets(group, std::nullopt));
    // The answer nests partitions under their topic, so the flat list is grouped first. The
    // pointers lead into all, which must stay unchanged until the entries are written.
    std::map<std::string, std::vector<const StreamLog::OffsetEntry*>> by_topic;
    for (const auto& e : all) by_topic[e.topic].push_back(&e);
    w.write_array_len(by_topic.size());
    for (const auto& [name, es] : by_topic) {
      w.write_string(name);
      w.write_array_len(es.size());
      for (const auto* e : es)
        part(static_cast<std::int32_t>(e->partition), e->committed.offset, e->committed.metadata, 0);
    }
  } else {
    w.write_array_len(asked.size());
    for (const auto& [name, parts] : asked) {
      w.write_string(name);
      w.write_array_len(parts.size());
      for (std::int32_t index : parts) {
        auto p = static_cast<std::uint32_t>(index < 0 ? 0 : index);
        auto r = c.log.committed_offsets(group, std::vector<StreamLog::TopicPartition>{{name, p}});
        if (!r) {
          part(index, -1, "", r.error().kafka_code());
          continue;
        }
        // No entry, or one with a commit time of 0, counts as never committed: offset -1 with code
        // 0, which sends the consumer to its reset position.
        if (r->empty() || r->front().committed.committed_at == 0) part(index, -1, "", 0);
        else part(index, r->front().committed.offset, r->front().committed.metadata, 0);
      }
    }
  }
  if (v >= 2) w.write_i16(0);
  return std::move(w).finish();
}

}  // namespace tarvik::stream::kafka
