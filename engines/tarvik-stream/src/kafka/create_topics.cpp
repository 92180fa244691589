// CreateTopics (API key 19, versions 0-4). Replication factors and the brokers named in
// assignments are ignored: the one broker holds every replica. A request that lays its
// partitions out by hand sends num_partitions -1 and one assignment per partition, so the
// assignments still give the partition count.

#include "kafka/admin_util.hpp"
#include "kafka/apis.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream::kafka {

// Collects every topic in reqs before the first one is created, so a malformed tail cannot leave
// earlier topics behind. A topic that fails later fills its own error entry and the loop goes on
// to the next.
StreamResult<CaseResult> create_topics(ApiContext& c) {
  std::int16_t v = c.version();
  struct Req {
    std::string name;
    std::int32_t partitions;
    std::size_t assignments = 0;
    std::vector<std::pair<std::string, std::optional<std::string>>> configs;
  };
  std::vector<Req> reqs;
  std::size_t n = TARVIK_TRY(c.in.read_array_len());
  for (std::size_t i = 0; i < n; ++i) {
    Req r;
    r.name = TARVIK_TRY(c.in.read_string());
    r.partitions = TARVIK_TRY(c.in.read_i32());
    TARVIK_TRY(c.in.read_i16());
    std::size_t na = TARVIK_TRY(c.in.read_array_len());
    r.assignments = na;
    for (std::size_t a = 0; a < na; ++a) {
      TARVIK_TRY(c.in.read_i32());
      std::size_t nb = TARVIK_TRY(c.in.read_array_len());
      for (std::size_t b = 0; b < nb; ++b) TARVIK_TRY(c.in.read_i32());
    }
    std::size_t nc = TARVIK_TRY(c.in.read_array_len());
    for (std::size_t k = 0; k < nc; ++k) {
      std::string name = TARVIK_TRY(c.in.read_string());
      auto value = TARVIK_TRY(c.in.read_nullable_string());
      r.configs.emplace_back(std::move(name), std::move(value));
    }
    reqs.push_back(std::move(r));
  }
  TARVIK_TRY(c.in.read_i32());
  bool validate_only = false;
  // Version 0 has no such flag in its layout, so its requests always create.
  if (v >= 1) validate_only = TARVIK_TRY(c.in.read_bool());

  KafkaWriter w;
  if (v >= 2) w.write_i32(0);
  w.write_array_len(reqs.size());
  for (const auto& r : reqs) {
    TopicConfig cfg;
    std::optional<StreamError> err;
    // A setting with a null value is skipped. When several settings fail, the last error is the
    // one answered, and any error keeps the topic from being created.
    for (const auto& [name, value] : r.configs)
      if (value)
        if (auto s = cfg.set(name, *value); !s) err = s.error();
    // Counts below 2 start as 1, and the assignments replace that only when the count is below 1:
    // 3 gives 3, -1 with four assignments gives 4, and -1 with none gives 1. The cap of
    // kMaxPartitions + 1 keeps the narrowing cast from wrapping while a list that is too long
    // still counts as over the limit.
    std::uint32_t parts = r.partitions >= 2 ? static_cast<std::uint32_t>(r.partitions) : 1;
    if (r.partitions < 1 && r.assignments > 0)
      parts = static_cast<std::uint32_t>(std::min<std::size_t>(r.assignments, kMaxPartitions + 1));
    if (!err) {
      if (validate_only) {
        err = error_of(check_topic_name(r.name));
        if (!err && c.log.topic_exists(r.name)) err = StreamError(StreamError::Kind::TOPIC_ALREADY_EXISTS, r.name);
      } else {
        err = error_of(c.log.create_topic(r.name, parts, cfg));
      }
    }
    w.write_string(r.name);
    write_error(w, err, v >= 1);
  }
  return std::move(w).finish();
}

}  // namespace tarvik::stream::kafka
