// CreatePartitions (API key 37, versions 0-1).

#include "kafka/admin_util.hpp"
#include "kafka/apis.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream::kafka {

// Decodes the whole request before touching the log, so a body cut short adds no partitions. After
// that each topic succeeds or fails by itself, with its own error entry in the reply.
StreamResult<CaseResult> create_partitions(ApiContext& c) {
  std::vector<std::pair<std::string, std::int32_t>> topics;
  std::size_t n = TARVIK_TRY(c.in.read_array_len());
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = TARVIK_TRY(c.in.read_string());
    std::int32_t count = TARVIK_TRY(c.in.read_i32());
    std::int32_t na = TARVIK_TRY(c.in.read_i32());
    // A null assignment list arrives as -1, which skips this loop; broker ids are read only to
    // reach the next field.
    for (std::int32_t a = 0; a < na; ++a) {
      std::size_t nb = TARVIK_TRY(c.in.read_array_len());
      for (std::size_t b = 0; b < nb; ++b) TARVIK_TRY(c.in.read_i32());
    }
    topics.emplace_back(std::move(name), count);
  }
  TARVIK_TRY(c.in.read_i32());
  bool validate_only = TARVIK_TRY(c.in.read_bool());
  KafkaWriter w;
  w.write_i32(0);
  w.write_array_len(topics.size());
  for (const auto& [name, count] : topics) {
    // A negative count becomes 0 here, since a plain cast would turn -1 into 4294967295.
    std::optional<StreamError> err =
        validate_only ? error_of(c.log.topic(name))
                      : error_of(c.log.add_partitions(name, static_cast<std::uint32_t>(count < 0 ? 0 : count)));
    w.write_string(name);
    write_error(w, err, true);
  }
  return std::move(w).finish();
}

}  // namespace tarvik::stream::kafka
