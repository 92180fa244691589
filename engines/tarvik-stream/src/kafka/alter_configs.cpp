// AlterConfigs (API key 33, versions 0-1) and IncrementalAlterConfigs (API key 44, version 0).

#include "kafka/admin_util.hpp"
#include "kafka/apis.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream::kafka {

namespace {

struct Resource {
  std::int8_t type;
  std::string name;
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;
};

// Handles the resources one by one, each with its own error, so a refused resource neither stops
// the later ones nor undoes the earlier ones.
StreamResult<CaseResult> answer(ApiContext& c, const std::vector<Resource>& res, bool validate_only, bool incremental) {
  KafkaWriter w;
  w.write_i32(0);
  w.write_array_len(res.size());
  for (const auto& r : res) {
    std::optional<StreamError> err;
    // Type 2 is a topic in Kafka's protocol; other types get an error entry of their own instead
    // of failing the request.
    if (r.type != 2) {
      err = StreamError(StreamError::Kind::INVALID_REQUEST, "only topic configs can be altered here");
    } else if (!validate_only) {
      err = error_of(c.log.alter_topic_config(r.name, r.changes));
    } else if (incremental) {
      err = error_of(c.log.topic(r.name));
    } else {
      // This dry run sets the values on a scratch config that is then dropped, so the topic itself
      // is not altered. The first refused value ends the check.
      TopicConfig cfg;
      for (const auto& [name, value] : r.changes) {
        if (!value) continue;
        if (auto s = cfg.set(name, *value); !s) {
          err = s.error();
          break;
        }
      }
      // The topic is looked up only once its values have passed, so a bad value is reported ahead
      // of an unknown topic.
      if (!err) err = error_of(c.log.topic(r.name));
    }
    write_error(w, err, true);
    w.write_i8(r.type);
    w.write_string(r.name);
  }
  return std::move(w).finish();
}

}  // namespace

// The validate_only flag follows all the resources on the wire, so they must be gathered first;
// applying them while reading would alter topics before the flag is known.
StreamResult<CaseResult> alter_configs(ApiContext& c) {
  std::vector<Resource> res;
  std::size_t n = TARVIK_TRY(c.in.read_array_len());
  for (std::size_t i = 0; i < n; ++i) {
    Resource r;
    r.type = TARVIK_TRY(c.in.read_i8());
    r.name = TARVIK_TRY(c.in.read_string());
    std::size_t nc = TARVIK_TRY(c.in.read_array_len());
    for (std::size_t k = 0; k < nc; ++k) {
      std::string name = TARVIK_TRY(c.in.read_string());
      auto value = TARVIK_TRY(c.in.read_nullable_string());
      r.changes.emplace_back(std::move(name), std::move(value));
    }
    res.push_back(std::move(r));
  }
  bool validate_only = TARVIK_TRY(c.in.read_bool());
  return answer(c, res, validate_only, false);
}

StreamResult<CaseResult> incremental_alter_configs(ApiContext& c) {
  std::vector<Resource> res;
  std::size_t n = TARVIK_TRY(c.in.read_array_len());
  for (std::size_t i = 0; i < n; ++i) {
    Resource r;
    r.type = TARVIK_TRY(c.in.read_i8());
    r.name = TARVIK_TRY(c.in.read_string());
    std::size_t nc = TARVIK_TRY(c.in.read_array_len());
    for (std::size_t k = 0; k < nc; ++k) {
      std::string name = TARVIK_TRY(c.in.read_string());
      std::int8_t op = TARVIK_TRY(c.in.read_i8());
      auto value = TARVIK_TRY(c.in.read_nullable_string());
      // Operation 1 is a delete: it drops any value sent with it, leaving the same empty optional
      // that a null value gives.
      r.changes.emplace_back(std::move(name), op == 1 ? std::nullopt : std::move(value));
    }
    res.push_back(std::move(r));
  }
  bool validate_only = TARVIK_TRY(c.in.read_bool());
  return answer(c, res, validate_only, true);
}

}  // namespace tarvik::stream::kafka
