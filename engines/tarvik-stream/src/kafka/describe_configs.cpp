// DescribeConfigs (API key 32, versions 0-2): topic settings, or the fixed broker view.

#include <algorithm>

#include <fmt/format.h>

#include "kafka/admin_util.hpp"
#include "kafka/apis.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream::kafka {

StreamResult<CaseResult> describe_configs(ApiContext& c) {
  std::int16_t v = c.version();
  struct Res {
    std::int8_t type;
    std::string name;
    // No value means the client asked for every setting; an empty list means it asked for none.
    std::optional<std::vector<std::string>> keys;
  };
  std::vector<Res> res;
  std::size_t n = TARVIK_TRY(c.in.read_array_len());
  for (std::size_t i = 0; i < n; ++i) {
    Res r;
    r.type = TARVIK_TRY(c.in.read_i8());
    r.name = TARVIK_TRY(c.in.read_string());
    // Read as a plain integer so that a null list (-1) stays distinct from an empty one (0), which
    // decides whether the filter below runs.
    std::int32_t nk = TARVIK_TRY(c.in.read_i32());
    if (nk >= 0) {
      r.keys.emplace();
      for (std::int32_t k = 0; k < nk; ++k) r.keys->push_back(TARVIK_TRY(c.in.read_string()));
    }
    res.push_back(std::move(r));
  }
  if (v >= 1) TARVIK_TRY(c.in.read_bool());
  KafkaWriter w;
  w.write_i32(0);
  w.write_array_len(res.size());
  for (const auto& r : res) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::optional<StreamError> err;
    // In the Kafka protocol resource type 2 is a topic and 4 is a broker. The broker's name is
    // echoed but not checked.
    bool broker = r.type == 4;
    if (r.type == 2) {
      auto t = c.log.topic(r.name);
      if (t) entries = t->config.describe();
      else err = t.error();
    } else if (broker) {
      // Constant text except for the listener, which comes from the session. Nothing here reads
      // the live settings, so a changed broker default has to be changed in this list too.
      entries = {{"auto.create.topics.enable", "true"},
                 {"num.partitions", "1"},
                 {"default.replication.factor", "1"},
                 {"log.retention.ms", "604800000"},
                 {"log.retention.bytes", "-1"},
                 {"log.cleanup.policy", "delete"},
                 {"message.max.bytes", "1048576"},
                 {"group.initial.rebalance.delay.ms", "500"},
                 {"group.min.session.timeout.ms", "6000"},
                 {"group.max.session.timeout.ms", "1800000"},
                 {"offsets.retention.minutes", "-1"},
                 {"transaction.max.timeout.ms", "900000"},
                 {"compression.type", "producer"},
                 {"broker.id", "0"},
                 {"advertised.listeners",
                  fmt::format("SASL_PLAINTEXT://{}:{}", c.session.advertised_host, c.session.advertised_port)}};
    } else {
      err = StreamError(StreamError::Kind::INVALID_REQUEST,
                        fmt::format("resource type {} is not supported", static_cast<int>(r.type)));
    }
    // Names the client asked for that do not exist are left out without an error. After a failed
    // lookup entries is already empty, so the reply carries the error and no settings.
    if (r.keys)
      std::erase_if(entries, [&](const auto& e) {
        return std::find(r.keys->begin(), r.keys->end(), e.first) == r.keys->end();
      });
    write_error(w, err, true);
    w.write_i8(r.type);
    w.write_string(r.name);
    w.write_array_len(entries.size());
    for (const auto& [name, value] : entries) {
      w.write_string(name);
      w.write_nullable_string(value);
      // Broker settings are marked read-only, topic settings are not.
      w.write_bool(broker);
      // Version 0 has an is-default flag in this place; later versions have a one-byte source
      // instead, where 4 is static broker config and 1 is topic config.
      if (v == 0) w.write_bool(false);
      else w.write_i8(broker ? 4 : 1);
      w.write_bool(false);
      // The synonym list exists from version 1 on and is always sent empty, whatever the request's
      // flag said.
      if (v >= 1) w.write_array_len(0);
    }
  }
  return std::move(w).finish();
}

}  // namespace tarvik::stream::kafka
