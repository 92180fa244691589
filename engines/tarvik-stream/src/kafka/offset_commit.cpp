// OffsetCommit (API key 8, versions 0-7).

#include <fmt/format.h>

#include "kafka/apis.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream::kafka {

// Reads the whole request before it commits anything, so a body that breaks off halfway leaves no
// offsets behind. The group is then checked once, and each partition is committed in a call of its
// own, so that one failure does not stop the others.
StreamResult<CaseResult> offset_commit(ApiContext& c) {
  std::int16_t v = c.version();
  std::string group = TARVIK_TRY(c.in.read_string());
  // Version 0 sends neither field, so the check runs with generation -1 and an empty member id.
  std::int32_t generation = -1;
  std::string member;
  if (v >= 1) {
    generation = TARVIK_TRY(c.in.read_i32());
    member = TARVIK_TRY(c.in.read_string());
  }
  if (v >= 7) TARVIK_TRY(c.in.read_nullable_string());
  if (v >= 2 && v <= 4) TARVIK_TRY(c.in.read_i64());
  struct Part {
    std::int32_t index;
    std::int64_t offset;
    std::string metadata;
  };
  std::vector<std::pair<std::string, std::vector<Part>>> topics;
  std::size_t nt = TARVIK_TRY(c.in.read_array_len());
  for (std::size_t i = 0; i < nt; ++i) {
    auto& t = topics.emplace_back(TARVIK_TRY(c.in.read_string()), std::vector<Part>{});
    std::size_t np = TARVIK_TRY(c.in.read_array_len());
    for (std::size_t j = 0; j < np; ++j) {
      Part p;
      p.index = TARVIK_TRY(c.in.read_i32());
      p.offset = TARVIK_TRY(c.in.read_i64());
      // Fields that only some versions carry are read and dropped; leaving one unread would shift
      // everything after it.
      if (v == 1) TARVIK_TRY(c.in.read_i64());
      if (v >= 6) TARVIK_TRY(c.in.read_i32());
      p.metadata = TARVIK_TRY(c.in.read_nullable_string()).value_or("");
      t.second.push_back(std::move(p));
    }
  }
  // The answer has no error field for the group as a whole, so a failed check is repeated as the
  // code of every partition.
  auto check = c.log.coordinator().check_commit(group, generation, member);
  KafkaWriter w;
  if (v >= 3) w.write_i32(0);
  w.write_array_len(topics.size());
  for (const auto& [name, parts] : topics) {
    w.write_string(name);
    w.write_array_len(parts.size());
    bool exists = check && c.log.topic_exists(name);
    for (const auto& p : parts) {
      std::int16_t code;
      if (!check) code = check.error().kafka_code();
      else if (p.index < 0 || !exists) code = StreamError(StreamError::Kind::UNKNOWN_TOPIC_OR_PARTITION).kafka_code();
      else
        code = kafka_error_code(
            c.log.commit_offsets(group, {{name, static_cast<std::uint32_t>(p.index), p.offset, p.metadata}}));
      w.write_i32(p.index);
      w.write_i16(code);
    }
  }
  return std::move(w).finish();
}

}  // namespace tarvik::stream::kafka
