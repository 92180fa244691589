// Member metadata and assignments: range assignment for server-assigned groups, whose
// subscriptions and assignments are JSON, and the reading of stored assignments for
// descriptions (JSON, or the Kafka consumer protocol's layout).

#include <algorithm>

#include "tarvik-json/reader.hpp"
#include "tarvik-json/writer.hpp"
#include "tarvik-stream/group.hpp"

namespace tarvik::stream {

namespace {

using json::JsonReader;
using json::JsonResult;

using Subscription = std::vector<std::pair<std::string, std::uint32_t>>;

JsonResult<Subscription> read_topics(JsonReader& r) {
  Subscription out;
  TARVIK_TRY(r.begin_array());
  for (bool first = true;; first = false) {
    if (!TARVIK_TRY(r.next_element(first))) break;
    TARVIK_TRY(r.begin_array());
    if (!TARVIK_TRY(r.next_element(true))) return std::unexpected(r.error("a topic entry needs two items"));
    std::string name = TARVIK_TRY(r.read_string());
    if (!TARVIK_TRY(r.next_element(false))) return std::unexpected(r.error("a topic entry needs two items"));
    std::uint32_t count = TARVIK_TRY(r.read_u32());
    if (TARVIK_TRY(r.next_element(false))) return std::unexpected(r.error("a topic entry needs two items"));
    out.emplace_back(std::move(name), count);
  }
  return out;
}

// {"topics":[[name,count],...]} or [[[name,count],...]].
JsonResult<Subscription> parse_sub(std::string_view text) {
  JsonReader r(text);
  Subscription topics;
  if (r.peek() == '[') {
    TARVIK_TRY(r.begin_array());
    if (!TARVIK_TRY(r.next_element(true))) return std::unexpected(r.error("missing field `topics`"));
    topics = TARVIK_TRY(read_topics(r));
    if (TARVIK_TRY(r.next_element(false))) return std::unexpected(r.error("too many elements"));
  } else {
    TARVIK_TRY(r.begin_object());
    bool seen = false;
    for (bool first = true;; first = false) {
      auto key = TARVIK_TRY(r.next_key(first));
      if (!key) break;
      if (*key == "topics") {
        if (seen) return std::unexpected(r.error("duplicate field `topics`"));
        seen = true;
        topics = TARVIK_TRY(read_topics(r));
      } else {
        TARVIK_TRY(r.skip_value());
      }
    }
    if (!seen) return std::unexpected(r.error("missing field `topics`"));
  }
  TARVIK_TRY(r.finish());
  return topics;
}

}  // namespace

// Range assignment per topic. Members may report different partition counts for one topic
// (they read it at different times); the topic is divided once over the largest count among
// all its subscribers, so no partition is ever handed to two members.
std::map<std::string, std::map<std::string, std::vector<std::uint32_t>>> assign_partitions(
    const std::vector<std::pair<std::string, Bytes>>& members) {
  std::map<std::string, std::pair<std::uint32_t, std::vector<std::string>>> by_topic;
  for (const auto& [id, metadata] : members) {
    auto sub = parse_sub(std::string_view(reinterpret_cast<const char*>(metadata.data()), metadata.size()));
    if (!sub) continue;
    for (const auto& [name, count] : *sub) {
      auto& entry = by_topic[name];
      entry.first = std::max(entry.first, count);
      if (std::find(entry.second.begin(), entry.second.end(), id) == entry.second.end()) entry.second.push_back(id);
    }
  }
  std::map<std::string, std::map<std::string, std::vector<std::uint32_t>>> result;
  for (auto& [name, entry] : by_topic) {
    auto& [count, ids] = entry;
    std::sort(ids.begin(), ids.end());
    auto n = static_cast<std::uint32_t>(ids.size());
    std::uint32_t per = count / n, extra = count % n, s = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint32_t k = per + (i < extra ? 1 : 0);
      std::vector<std::uint32_t> parts(k);
      for (std::uint32_t j = 0; j < k; ++j) parts[j] = s + j;
      s += k;
      result[ids[i]][name] = std::move(parts);
    }
  }
  return result;
}

std::string assignment_json(const std::map<std::string, std::vector<std::uint32_t>>& topics) {
  json::JsonWriter w;
  w.begin_object();
  for (const auto& [name, parts] : topics) {
    w.key(name);
    w.begin_array();
    for (auto p : parts) w.u64(p);
    w.end_array();
  }
  w.end_object();
  return std::move(w).take();
}

std::map<std::string, std::vector<std::int32_t>> decode_member_assignment(ByteView bytes, bool server_assigned) {
  std::map<std::string, std::vector<std::int32_t>> out;
  if (server_assigned) {
    JsonReader r(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    auto parsed = [&]() -> JsonResult<void> {
      TARVIK_TRY(r.begin_object());
      for (bool first = true;; first = false) {
        auto key = TARVIK_TRY(r.next_key(first));
        if (!key) break;
        std::string name(*key);
        std::vector<std::int32_t> parts;
        TARVIK_TRY(r.begin_array());
        for (bool f = true;; f = false) {
          if (!TARVIK_TRY(r.next_element(f))) break;
          parts.push_back(TARVIK_TRY(r.read_i32()));
        }
        out[name] = std::move(parts);
      }
      return r.finish();
    }();
    if (!parsed) out.clear();
    return out;
  }
  auto be = [&](std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | bytes[at + i];
    return v;
  };
  if (bytes.size() < 6) return out;
  auto topics = static_cast<std::int32_t>(be(2, 4));
  std::size_t pos = 6;
  for (std::int32_t t = 0; t < topics; ++t) {
    if (bytes.size() - pos < 2) break;
    auto len = static_cast<std::int16_t>(be(pos, 2));
    if (len < 0 || bytes.size() - pos - 2 < static_cast<std::size_t>(len)) break;
    std::string name = utf8_lossy(bytes.subspan(pos + 2, static_cast<std::size_t>(len)));
    pos += 2 + static_cast<std::size_t>(len);
    if (bytes.size() - pos < 4) break;
    auto count = static_cast<std::int32_t>(be(pos, 4));
    pos += 4;
    std::vector<std::int32_t> parts;
    for (std::int32_t i = 0; i < count && bytes.size() - pos >= 4; ++i, pos += 4)
      parts.push_back(static_cast<std::int32_t>(be(pos, 4)));
    out[name] = std::move(parts);
  }
  return out;
}

}  // namespace tarvik::stream
