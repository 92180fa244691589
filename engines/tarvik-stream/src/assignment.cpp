// Member metadata and assignments: range assignment for the rounds the server assigns, the
// subscriptions and assignments of HTTP members (JSON) and of Kafka members (the consumer
// protocol's binary layout), and the reading of stored assignments for descriptions.

#include <algorithm>

#include "tarvik-json/reader.hpp"
#include "tarvik-json/writer.hpp"
#include "tarvik-stream/group.hpp"

namespace tarvik::stream {

namespace {

using json::JsonReader;
using json::JsonResult;

// Serves both outer shapes that parse_sub accepts. Each entry must hold exactly a name and a
// count, so [["a",3],["b",1]] yields ("a",3) and ("b",1) in that order. Repeated names are kept
// here; assign_subscriptions merges them later. An empty array is a valid, empty subscription.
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
    // A third item is an error rather than ignored: ["a",3,9] is refused.
    if (TARVIK_TRY(r.next_element(false))) return std::unexpected(r.error("a topic entry needs two items"));
    out.emplace_back(std::move(name), count);
  }
  return out;
}

// {"topics":[[name,count],...]} or [[[name,count],...]].
JsonResult<Subscription> parse_sub(std::string_view text) {
  JsonReader r(text);
  Subscription topics;
  // The first character picks the shape. The array form must hold exactly one element, the topic
  // list itself.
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
        // Unknown keys are skipped, so a member may send further fields without losing its
        // subscription.
        TARVIK_TRY(r.skip_value());
      }
    }
    if (!seen) return std::unexpected(r.error("missing field `topics`"));
  }
  TARVIK_TRY(r.finish());
  return topics;
}

// Big-endian reads that fail past the end.
struct BinaryCursor {
  ByteView b;
  std::size_t pos = 0;
  // The subtraction can't wrap because pos never passes b.size(): it moves only after has() has
  // succeeded. Code that advances pos directly must keep to that.
  bool has(std::size_t n) const { return b.size() - pos >= n; }
  // Holds at most four bytes; 01 02 reads as 258. A failed read leaves pos where it was.
  std::optional<std::uint32_t> be(int n) {
    if (!has(static_cast<std::size_t>(n))) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | b[pos++];
    return v;
  }
};

// Writes the low n bytes of v, highest first: 258 with n = 2 shifts by 8, then 0, and gives 01 02.
void put_be(Bytes& out, std::uint32_t v, int n) {
  for (int s = (n - 1) * 8; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void put_string(Bytes& out, std::string_view s) {
  put_be(out, static_cast<std::uint32_t>(s.size()), 2);
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

// Any parse error becomes nullopt. The callers here and in the group code turn that into an empty
// subscription, so such a member stays in the group but gets no partitions.
std::optional<Subscription> read_json_subscription(ByteView metadata) {
  auto sub = parse_sub(std::string_view(reinterpret_cast<const char*>(metadata.data()), metadata.size()));
  if (!sub) return std::nullopt;
  return std::move(*sub);
}

// Reads a version, a topic count and length-prefixed names, then stops; whatever follows the names
// is not looked at. 00 00, 00 00 00 01, 00 01 61 gives {"a"}.
std::optional<std::vector<std::string>> read_consumer_subscription(ByteView metadata) {
  BinaryCursor c{metadata};
  auto version = c.be(2);
  auto count = c.be(4);
  if (!version || static_cast<std::int16_t>(*version) < 0 || !count) return std::nullopt;
  // A negative count is the protocol's null array and means no topics, not bad input.
  if (static_cast<std::int32_t>(*count) < 0) return std::vector<std::string>{};
  std::vector<std::string> topics;
  // The count comes from the sender, so nothing is reserved from it; one larger than the data ends
  // in nullopt at the first read that fails.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto len = c.be(2);
    if (!len || static_cast<std::int16_t>(*len) < 0 || !c.has(*len)) return std::nullopt;
    topics.emplace_back(reinterpret_cast<const char*>(metadata.data() + c.pos), *len);
    c.pos += *len;
  }
  return topics;
}

// The layout has no place for partition counts, so they are dropped. ("a",3) becomes 00 00, 00 00
// 00 01, 00 01 61, ff ff ff ff.
Bytes consumer_subscription_bytes(const Subscription& topics) {
  Bytes out;
  put_be(out, 0, 2);
  put_be(out, static_cast<std::uint32_t>(topics.size()), 4);
  for (const auto& [name, count] : topics) put_string(out, name);
  put_be(out, 0xffffffffu, 4);  // user data: null
  return out;
}

// decode_member_assignment with a false flag reads this layout back. Topic "a" with partitions 0
// and 1 takes 25 bytes: 2 + 4 + 3 + 4 + 8 + 4.
Bytes consumer_assignment_bytes(const TopicAssignment& topics) {
  Bytes out;
  put_be(out, 0, 2);
  put_be(out, static_cast<std::uint32_t>(topics.size()), 4);
  for (const auto& [name, parts] : topics) {
    put_string(out, name);
    put_be(out, static_cast<std::uint32_t>(parts.size()), 4);
    for (auto p : parts) put_be(out, p, 4);
  }
  put_be(out, 0xffffffffu, 4);  // user data: null
  return out;
}

TopicAssignment held_partitions(const std::map<std::string, std::vector<std::int32_t>>& decoded) {
  TopicAssignment out;
  for (const auto& [topic, parts] : decoded) {
    // The entry is made before the filter, so a topic with no usable partition still appears, with
    // an empty list.
    auto& held = out[topic];
    for (std::int32_t p : parts)
      if (p >= 0) held.push_back(static_cast<std::uint32_t>(p));
  }
  return out;
}

// A member without a readable subscription has no key in the result; callers must take a missing
// id as no partitions.
std::map<std::string, TopicAssignment> assign_partitions(const std::vector<std::pair<std::string, Bytes>>& members) {
  std::vector<std::pair<std::string, Subscription>> subs;
  for (const auto& [id, metadata] : members) subs.emplace_back(id, read_json_subscription(metadata).value_or(Subscription{}));
  return assign_subscriptions(subs);
}

// Range assignment per topic. Members may report different partition counts for one topic
// (they read it at different times); the topic is divided once over the largest count among
// all its subscribers, so no partition is ever handed to two members.
std::map<std::string, TopicAssignment> assign_subscriptions(
    const std::vector<std::pair<std::string, Subscription>>& members) {
  std::map<std::string, std::pair<std::uint32_t, std::vector<std::string>>> by_topic;
  for (const auto& [id, sub] : members) {
    for (const auto& [name, count] : sub) {
      auto& entry = by_topic[name];
      entry.first = std::max(entry.first, count);
      // A member that lists a topic twice still counts once, or it would receive two shares.
      if (std::find(entry.second.begin(), entry.second.end(), id) == entry.second.end()) entry.second.push_back(id);
    }
  }
  std::map<std::string, TopicAssignment> result;
  for (auto& [name, entry] : by_topic) {
    auto& [count, ids] = entry;
    // Sorting makes the shares independent of the order of the members. An entry always has at
    // least one id, so the division below never meets zero.
    std::sort(ids.begin(), ids.end());
    auto n = static_cast<std::uint32_t>(ids.size());
    // Seven partitions over three members give per = 2 and extra = 1, hence 0-2, 3-4 and 5-6. With
    // two partitions the third member gets an empty list for the topic.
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

std::string assignment_json(const TopicAssignment& topics) {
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

// The flag chooses the layout, JSON or binary, not who assigned: describe passes whether the
// member's format is json. Damaged JSON yields nothing, while damaged binary data keeps the topics
// read before the damage.
std::map<std::string, std::vector<std::int32_t>> decode_member_assignment(ByteView bytes, bool server_assigned) {
  std::map<std::string, std::vector<std::int32_t>> out;
  if (server_assigned) {
    JsonReader r(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // The lambda gives TARVIK_TRY a result-typed function to return from; the outer function
    // returns a plain map.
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
  // Does no bounds check, so every call must follow a size test.
  auto be = [&](std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | bytes[at + i];
    return v;
  };
  // Six bytes are the version, which is not examined, and the topic count. A member with no
  // assignment yet has empty bytes and ends here.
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
    // A short list keeps its whole entries: a count of 3 with 8 bytes left yields two partitions.
    for (std::int32_t i = 0; i < count && bytes.size() - pos >= 4; ++i, pos += 4)
      parts.push_back(static_cast<std::int32_t>(be(pos, 4)));
    out[name] = std::move(parts);
  }
  return out;
}

}  // namespace tarvik::stream
