// DeleteTopics (API key 20, versions 0-3).

#include "kafka/admin_util.hpp"
#include "kafka/apis.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream::kafka {

StreamResult<CaseResult> delete_topics(ApiContext& c) {
  std::vector<std::string> names;
  std::size_t n = TARVIK_TRY(c.in.read_array_len());
  for (std::size_t i = 0; i < n; ++i) names.push_back(TARVIK_TRY(c.in.read_string()));
  // The timeout is read and dropped; a body that ends before it deletes nothing.
  TARVIK_TRY(c.in.read_i32());
  KafkaWriter w;
  if (c.version() >= 1) w.write_i32(0);
  w.write_array_len(names.size());
  for (const auto& name : names) {
    w.write_string(name);
    // The reply layout has no error message in these versions, hence false. A topic that fails
    // does not stop the ones after it.
    write_error(w, error_of(c.log.delete_topic(name)), false);
  }
  return std::move(w).finish();
}

}  // namespace tarvik::stream::kafka
