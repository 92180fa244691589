// {p}/streams: the topics of a database ("streams" over HTTP) listed with their partitions and
// the lag of every group, created, changed, deleted, compacted and trimmed, and the offsets of
// a partition looked up by time.

#include <charconv>
#include <limits>

#include "stream/stream_access.hpp"
#include "stream/stream_handlers.hpp"
#include "stream/topic_json.hpp"
#include "tarvik-values/datetime.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

using json::JsonObject;
using json::JsonValue;

// Settings without a field of their own are nested under "other", so a custom key named like one
// of the fixed fields cannot overwrite it.
JsonValue serialize_topic_config(const stream::TopicConfig& c) {
  JsonObject o;
  o.set("cleanupPolicy", JsonValue(c.cleanup_policy));
  o.set("deleteRetentionMs", JsonValue(c.delete_retention_ms));
  o.set("maxMessageBytes", JsonValue(c.max_message_bytes));
  o.set("messageTimestampType", JsonValue(c.message_timestamp_type));
  JsonObject other;
  for (const auto& [k, v] : c.other) other.set(k, JsonValue(v));
  o.set("other", JsonValue(std::move(other)));
  o.set("retentionBytes", JsonValue(c.retention_bytes));
  o.set("retentionMs", JsonValue(c.retention_ms));
  return JsonValue(std::move(o));
}

// Reads the log for each partition and each group, so the handlers call it only from within their
// blocking work. Partitions or groups that cannot be read are left out and do not fail the
// description.
JsonValue topic_description_json(stream::StreamLog& log, const stream::Topic& topic) {
  JsonValue::Array parts;
  std::int64_t first = 0, last = 0;
  std::uint64_t messages = 0;
  for (std::uint32_t p = 0; p < topic.partitions; ++p) {
    auto s = log.partition_state(topic.name, p);
    if (!s) continue;
    // Counts the offsets between start and next: start 10 and next 25 give 15. The floor of 0
    // keeps a negative difference from wrapping into a huge unsigned count.
    messages += static_cast<std::uint64_t>(std::max<std::int64_t>(s->next - s->start, 0));
    // "first" and "last" describe partition 0 alone; the other partitions show only in the
    // details. With start 10 and next 25 they are 10 and 24. An empty partition with both marks at
    // 25 gives 25 and 24, so a last below first means no records. Both stay 0 if partition 0
    // cannot be read.
    if (p == 0) {
      first = s->start;
      last = s->next - 1;
    }
    JsonObject o;
    o.set("bytes", JsonValue(s->size));
    o.set("end", JsonValue(s->next));
    o.set("lastStable", JsonValue(s->last_stable_offset()));
    o.set("partition", JsonValue(p));
    o.set("start", JsonValue(s->start));
    parts.emplace_back(std::move(o));
  }
  JsonValue::Array groups;
  // If the group names cannot be listed, "groups" is an empty array and the rest of the
  // description is still answered.
  if (auto names = log.group_names()) {
    for (const std::string& g : *names) {
      auto lag = log.group_lag(g, topic.name);
      if (!lag || lag->empty()) continue;
      bool committed = false;
      // -1 stands for no committed offset on partition 0, which can happen to a group that
      // committed only on other partitions.
      std::int64_t on_first = -1, total = 0;
      for (const auto& e : *lag) {
        // A negative committed offset counts as none. A group needs one real commit on some
        // partition of this topic to be listed, but the lag of its uncommitted partitions is still
        // added to the total.
        if (e.committed >= 0) committed = true;
        if (e.partition == 0) on_first = e.committed;
        total += e.lag;
      }
      if (!committed) continue;
      // A group is a positional array, not an object: name, committed offset on partition 0, total
      // lag. With partition 0 at committed -1 and lag 5, and partition 1 at committed 7 and lag 3,
      // group g shows as ["g", -1, 8].
      groups.push_back(JsonValue(JsonValue::Array{JsonValue(g), JsonValue(on_first), JsonValue(total)}));
    }
  }
  JsonObject o;
  o.set("config", serialize_topic_config(topic.config));
  o.set("createdAt", JsonValue(values::format_timestamp(topic.created_at * 1000)));
  o.set("first", JsonValue(first));
  o.set("groups", JsonValue(std::move(groups)));
  o.set("id", JsonValue(topic.id));
  o.set("last", JsonValue(last));
  o.set("messages", JsonValue(messages));
  o.set("name", JsonValue(topic.name));
  o.set("partitionDetails", JsonValue(std::move(parts)));
  o.set("partitions", JsonValue(topic.partitions));
  return JsonValue(std::move(o));
}

// Maps the camelCase names that serialize_topic_config writes to dotted ones: retentionMs becomes
// retention.ms, and maxMessageBytes becomes max.message.bytes. A key that already has a dot is
// returned unchanged, capitals included, so both spellings can be sent.
std::string kafka_setting_name(std::string_view key) {
  if (key.find('.') != std::string_view::npos) return std::string(key);
  std::string out;
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      out += '.';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// Starts from the default configuration and applies the members in turn, so an absent or
// non-object config gives the defaults. The first setting that is refused ends the loop, and its
// error is returned in place of a partly filled configuration.
std::expected<stream::TopicConfig, ErrorNote> topic_config_from_json(const JsonValue* config) {
  stream::TopicConfig out;
  if (!config || !config->is_object()) return out;
  for (const auto& m : config->as_object())
    if (auto set = out.set(kafka_setting_name(m.key), json_text_of(m.value)); !set)
      return std::unexpected(stream_note(set.error()));
  return out;
}

namespace {

// A non-negative JSON integer, cut to its low 32 bits.
std::optional<std::uint32_t> low_32(const JsonValue* v) {
  // A negative number, a fraction, a string or an absent member gives none, and the caller then
  // uses its own default.
  auto n = json_u64(v);
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// The "timestamp" query value: absent is none; present but not a signed decimal is -1.
std::optional<std::int64_t> query_timestamp(const QueryMap& query) {
  auto it = query.find("timestamp");
  if (it == query.end()) return std::nullopt;
  std::string_view v = it->second;
  // from_chars reads a leading minus but not a plus, so the plus is removed by hand.
  const bool plus = v.starts_with('+');
  if (plus) v.remove_prefix(1);
  std::int64_t n = 0;
  // Without the second test "+-5" would be read as -5 once its plus is gone.
  if (v.empty() || (plus && v.starts_with('-'))) return -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Trailing text and numbers beyond 64 signed bits both end here, so "12x" gives -1 and not 12.
  if (ec != std::errc() || end != v.data() + v.size()) return -1;
  return n;
}

ErrorNote create_usage_note() {
  return {"send {\"name\": \u2026, \"partitions\": n, \"config\": {\u2026}}", sqlstate::invalid_parameter_value};
}

// The access step and the stream name of a route with {name}.
struct NamedStream {
  StreamAccess access;
  std::string name;
};
// The access step comes first, so a caller without rights gets that refusal before the path is
// looked at. On success the result owns both the open log and the name, and handlers copy them
// into their work.
asio::awaitable<NoteResult<NamedStream>> named_stream(std::shared_ptr<AppState> state, const Request& req) {
  auto access = co_await stream_request_access(state, req);
  if (!access) co_return std::unexpected(access.error());
  auto name = path_param(req.params, "name");
  if (!name) co_return std::unexpected(name.error());
  co_return NamedStream{std::move(*access), std::move(*name)};
}

}  // namespace

Handler list_streams_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto access = co_await stream_request_access(state, req);
    if (!access) co_return error_note_response(access.error());
    // The lambda holds a shared pointer to the log, which keeps it alive on the pool thread. One
    // failure to list the topics fails the whole answer, unlike an unreadable partition within a
    // topic.
    auto work = [log = access->log]() -> stream::StreamResult<JsonValue> {
      auto topics = log->topics();
      if (!topics) return std::unexpected(topics.error());
      JsonValue::Array list;
      for (const auto& [name, topic] : *topics) list.push_back(topic_description_json(*log, topic));
      JsonObject o;
      o.set("streams", JsonValue(std::move(list)));
      return JsonValue(std::move(o));
    };
    co_return co_await answer_work(*state, std::move(work));
  };
}

Handler create_stream_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto access = co_await stream_request_access(state, req);
    if (!access) co_return error_note_response(access.error());
    // The body is parsed only after access is granted, so an unauthorised request gets the access
    // error even when its body is malformed.
    auto body = parse_json_body_value(req.body);
    if (!body) co_return error_note_response(body.error());
    const JsonValue* name = body->find("name");
    if (!name || !name->is_string()) co_return error_note_response(create_usage_note());
    // A missing "partitions", or one that is not a non-negative integer, means one partition. An
    // explicit 0 is passed on to create_topic.
    const std::uint32_t partitions = low_32(body->find("partitions")).value_or(1);
    auto config = topic_config_from_json(body->find("config"));
    if (!config) co_return error_note_response(config.error());
    // The name is a pointer into the parsed body, so the work takes a copy of the string along
    // with the configuration.
    auto work = [log = access->log, name = name->as_string(), partitions,
                 config = std::move(*config)]() -> stream::StreamResult<JsonValue> {
      auto topic = log->create_topic(name, partitions, config);
      if (!topic) return std::unexpected(topic.error());
      // The answer is the same description that the list gives, read back from the log after the
      // creation and sent with status 201.
      return topic_description_json(*log, *topic);
    };
    co_return co_await answer_work(*state, std::move(work), http::status::created);
  };
}

Handler alter_stream_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto named = co_await named_stream(state, req);
    if (!named) co_return error_note_response(named.error());
    auto body = parse_json_body_value(req.body);
    if (!body) co_return error_note_response(body.error());
    // Kafka names only: a camelCase key here is a setting of its own, kept in "other".
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    // Keys go through as written, without kafka_setting_name: retention.ms has to be sent in that
    // form here, although creating a stream accepts retentionMs too. A config that is not an
    // object counts as no changes.
    if (const JsonValue* config = body->find("config"); config && config->is_object())
      for (const auto& m : config->as_object()) changes.emplace_back(m.key, json_text_of(m.value));
    const std::optional<std::uint32_t> partitions = low_32(body->find("partitions"));
    auto work = [log = named->access.log, name = named->name, changes = std::move(changes),
                 partitions]() -> stream::StreamResult<JsonValue> {
      // Settings are changed before partitions are added, as two separate calls. An error from the
      // first leaves the partitions untouched; an error from the second is returned after the
      // settings were accepted. A body with neither changes nothing and answers the current
      // description.
      if (!changes.empty())
        if (auto altered = log->alter_topic_config(name, changes); !altered) return std::unexpected(altered.error());
      if (partitions)
        if (auto added = log->add_partitions(name, *partitions); !added) return std::unexpected(added.error());
      // The topic is fetched again after the changes, so the description carries the new settings
      // and partition count.
      auto topic = log->topic(name);
      if (!topic) return std::unexpected(topic.error());
      return topic_description_json(*log, *topic);
    };
    co_return co_await answer_work(*state, std::move(work));
  };
}

Handler delete_stream_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto named = co_await named_stream(state, req);
    if (!named) co_return error_note_response(named.error());
    auto work = [log = named->access.log, name = named->name]() -> stream::StreamResult<JsonValue> {
      // The answer {"deleted": true} is built only after delete_topic succeeded; its error is
      // returned as it is.
      if (auto gone = log->delete_topic(name); !gone) return std::unexpected(gone.error());
      JsonObject o;
      o.set("deleted", JsonValue(true));
      return JsonValue(std::move(o));
    };
    co_return co_await answer_work(*state, std::move(work));
  };
}

Handler stream_offsets_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto named = co_await named_stream(state, req);
    if (!named) co_return error_note_response(named.error());
    const QueryMap query = parse_query(req.query);
    if (auto bad = trailing_text_in_number(query, {"partition", "timestamp"}))
      co_return error_note_response({std::move(*bad), sqlstate::invalid_parameter_value});
    // Kept at 64 bits until the work has checked it, so that 4294967296 is answered as an unknown
    // partition and not read as partition 0.
    const std::uint64_t wide = query_u64(query, "partition", 0);
    const std::optional<std::int64_t> timestamp = query_timestamp(query);
    auto work = [log = named->access.log, name = named->name, wide,
                 timestamp]() -> stream::StreamResult<JsonValue> {
      // A partition beyond 32 bits is one no stream can have; cut to 32 bits it would name another.
      if (wide > std::numeric_limits<std::uint32_t>::max()) {
        // The topic is looked up first, so that a stream that does not exist gets the topic's own
        // error and only an existing one gets the error about the partition.
        if (auto t = log->topic(name); !t) return std::unexpected(t.error());
        return std::unexpected(stream::StreamError(stream::StreamError::Kind::UNKNOWN_TOPIC_OR_PARTITION,
                                                   name + "/" + std::to_string(wide)));
      }
      const auto partition = static_cast<std::uint32_t>(wide);
      auto marks = log->partition_state(name, partition);
      if (!marks) return std::unexpected(marks.error());
      // Stays JSON null in two cases: no timestamp was asked for, or the lookup succeeded but
      // found no offset. A failed lookup is an error instead.
      JsonValue by_time;
      if (timestamp) {
        auto found = log->list_offset(name, partition, *timestamp, false);
        if (!found) return std::unexpected(found.error());
        if (*found) {
          JsonObject o;
          o.set("offset", JsonValue((*found)->offset));
          o.set("timestamp", JsonValue((*found)->timestamp));
          by_time = JsonValue(std::move(o));
        }
      }
      JsonObject o;
      o.set("byTimestamp", std::move(by_time));
      o.set("earliest", JsonValue(marks->start));
      o.set("lastStable", JsonValue(marks->last_stable_offset()));
      // "latest" is the next offset to be written, one past the newest: for start 10 and next 25
      // it is 25, while the topic description shows 24 as "last".
      o.set("latest", JsonValue(marks->next));
      o.set("partition", JsonValue(partition));
      return JsonValue(std::move(o));
    };
    co_return co_await answer_work(*state, std::move(work));
  };
}

Handler compact_stream_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto named = co_await named_stream(state, req);
    if (!named) co_return error_note_response(named.error());
    auto work = [log = named->access.log, name = named->name]() -> stream::StreamResult<JsonValue> {
      auto topic = log->topic(name);
      if (!topic) return std::unexpected(topic.error());
      std::uint64_t removed = 0;
      // Partitions are compacted one after another, up to the count read above. The first failure
      // ends the run with its error; partitions already done stay compacted, and their removed
      // count is not reported.
      for (std::uint32_t p = 0; p < topic->partitions; ++p) {
        auto n = log->compact(*topic, p, stream::now_ms());
        if (!n) return std::unexpected(n.error());
        removed += *n;
      }
      JsonObject o;
      o.set("removed", JsonValue(removed));
      return JsonValue(std::move(o));
    };
    co_return co_await answer_work(*state, std::move(work));
  };
}

Handler trim_stream_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto named = co_await named_stream(state, req);
    if (!named) co_return error_note_response(named.error());
    auto body = parse_json_body_value(req.body);
    if (!body) co_return error_note_response(body.error());
    // Only the partition has a default, 0. The offset has none, because it decides which records
    // are deleted, so a missing or non-integer one is refused before any work starts.
    const std::uint32_t partition = low_32(body->find("partition")).value_or(0);
    // Read as signed, so a negative offset passes this step and is left to delete_records to
    // judge.
    const std::optional<std::int64_t> offset = json_i64(body->find("offset"));
    if (!offset)
      co_return error_note_response(
          {"send {\"offset\": n, \"partition\": p}: records before the offset go", sqlstate::invalid_parameter_value});
    auto work = [log = named->access.log, name = named->name, partition,
                 offset = *offset]() -> stream::StreamResult<JsonValue> {
      auto start = log->delete_records(name, partition, offset);
      if (!start) return std::unexpected(start.error());
      JsonObject o;
      // Answers the log start that delete_records returned, not the offset that was asked for.
      o.set("logStart", JsonValue(*start));
      return JsonValue(std::move(o));
    };
    co_return co_await answer_work(*state, std::move(work));
  };
}

}  // namespace tarvik::server
