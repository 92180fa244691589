// POST {p}/streams/{name} publishes records, creating the stream when it is missing; GET
// {p}/streams/{name} reads one partition from an offset on.

#include <algorithm>
#include <limits>

#include "flow/flow_producers.hpp"
#include "stream/flow_events.hpp"
#include "stream/record_json.hpp"
#include "stream/stream_access.hpp"
#include "stream/stream_handlers.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-json/number_text.hpp"

namespace tarvik::server {
namespace {

using json::JsonObject;
using json::JsonValue;

// Passed to each log read as its byte budget, 4194304 bytes. It applies beside the record limit,
// so a page can hold fewer records than the client asked for.
constexpr std::uint64_t read_budget_bytes = 4u << 20;
// The upper bound for the client's "limit": a request for 50000 is cut to 10000, not refused.
constexpr std::uint64_t read_limit_max = 10000;

ErrorNote publish_usage_note() {
  return {"send {\"data\": \u2026}, {\"messages\": [...]} or {\"records\": [{\"key\", \"value\", \"headers\"}]}",
          sqlstate::invalid_parameter_value};
}

// The elements to publish, by the first form that fits: "records", "messages", then "data".
std::expected<JsonValue::Array, ErrorNote> publish_elements(const JsonValue& body) {
  if (!body.is_object()) return std::unexpected(publish_usage_note());
  for (std::string_view list : {"records", "messages"})
    if (const JsonValue* v = body.find(list); v && v->is_array()) return v->as_array();
  const JsonValue* data = body.find("data");
  if (!data) return std::unexpected(publish_usage_note());
  // The single form is rebuilt as one element of the same shape as a list entry, so that
  // publish_record_from_json handles both. Absent members get defaults, an empty object for the
  // headers.
  JsonObject one;
  one.set("data", *data);
  const JsonValue* key = body.find("key");
  one.set("key", key ? *key : JsonValue());
  const JsonValue* headers = body.find("headers");
  one.set("headers", headers ? *headers : JsonValue(JsonObject()));
  const JsonValue* partition = body.find("partition");
  one.set("partition", partition ? *partition : JsonValue());
  return JsonValue::Array{JsonValue(std::move(one))};
}

// A partition that no stream can have (beyond 32 bits) is refused as unknown, once the stream
// exists.
stream::StreamResult<void> refuse_wide_partitions(stream::StreamLog& log, const std::string& name,
                                                  const std::vector<PublishRecord>& records) {
  // The first such partition refuses the whole batch. 4294967295 passes here and is left to the
  // publish to judge, 4294967296 is refused.
  for (const auto& r : records) {
    if (r.partition && *r.partition > std::numeric_limits<std::uint32_t>::max()) {
      // The stream is made sure of first, so an error about the stream itself is answered ahead of
      // the one about the partition.
      if (auto t = log.ensure_topic(name, 1); !t) return std::unexpected(t.error());
      return std::unexpected(stream::StreamError(stream::StreamError::Kind::UNKNOWN_TOPIC_OR_PARTITION,
                                                 name + "/" + std::to_string(*r.partition)));
    }
  }
  return {};
}

}  // namespace

Handler publish_records_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto access = co_await stream_request_access(state, req);
    if (!access) co_return error_note_response(access.error());
    auto name = path_param(req.params, "name");
    if (!name) co_return error_note_response(name.error());
    std::vector<std::string_view> inexact;
    // Collects the texts of numbers that a 64-bit float cannot keep; the check below refuses the
    // request if there are any.
    auto body = parse_json_body_value(req.body, &inexact);
    if (!body) co_return error_note_response(body.error());
    // A record holds the JSON text that the body's values write back, so a number the float
    // does not keep would be published as another number.
    if (!inexact.empty())
      co_return error_note_response(ErrorNote{
          "the number " + std::string(inexact.front()) + " would be published as " +
              json::float_text(inexact.front()) + ", the 64-bit float nearest to it: send the value as a string",
          sqlstate::invalid_parameter_value});
    auto elements = publish_elements(*body);
    if (!elements) co_return error_note_response(elements.error());
    std::vector<PublishRecord> records;
    records.reserve(elements->size());
    // All elements are converted before anything is written, so one bad element refuses the
    // request with no record published.
    for (const JsonValue& e : *elements) {
      auto r = publish_record_from_json(e);
      if (!r) co_return error_note_response(r.error());
      records.push_back(std::move(*r));
    }
    std::vector<std::optional<std::uint64_t>> changes;
    changes.reserve(records.size());
    // Read here because the records are moved into the work below and their values and headers are
    // gone afterwards. The entry at index i belongs to record i.
    for (const auto& r : records) changes.push_back(record_change_seq(r.record.value, r.record.headers));
    auto work = [log = access->log, name = *name, records = std::move(records)]() mutable
        -> stream::StreamResult<std::vector<std::pair<std::uint32_t, std::int64_t>>> {
      // Runs ahead of the publish, so a partition too wide for 32 bits stops the batch before any
      // record is handed to the log.
      if (auto wide = refuse_wide_partitions(*log, name, records); !wide) return std::unexpected(wide.error());
      std::vector<stream::NewRecord> batch;
      batch.reserve(records.size());
      for (auto& r : records) batch.push_back(std::move(r.record));
      return log->publish(name, std::move(batch));
    };
    auto positions = co_await run_stream_work(*state, std::move(work));
    if (!positions) co_return error_note_response(positions.error());

    // Reported on a blocking thread of its own; the answer does not wait for it.
    std::vector<FlowRecord> flowed;
    flowed.reserve(positions->size());
    // Pairs position i with change i, which relies on publish returning the positions in the order
    // of the batch. A position is (partition, offset), hence second before first.
    for (std::size_t i = 0; i < positions->size(); ++i)
      flowed.push_back({(*positions)[i].second, static_cast<std::int32_t>((*positions)[i].first), changes[i]});
    // Everything is captured by value: the reply may be finished and the request gone by the time
    // this runs, and the shared state pointer keeps the AppState alive until then. The actor is
    // worked out there too, from the copied headers.
    state->blocking->post([state, headers = req.headers, database = access->database, name = *name,
                           flowed = std::move(flowed)] {
      flow_event_publish(*state, database, request_actor(headers, *state), name, flowed);
    });

    // Starting from the opposite extremes lets the first position set both. The two span all
    // partitions of the batch: offsets 7 in partition 0 and 3 in partition 1 give first 3 and last
    // 7.
    std::int64_t first = std::numeric_limits<std::int64_t>::max(), last = std::numeric_limits<std::int64_t>::min();
    JsonValue::Array list;
    list.reserve(positions->size());
    for (const auto& [partition, offset] : *positions) {
      first = std::min(first, offset);
      last = std::max(last, offset);
      JsonObject p;
      p.set("offset", JsonValue(offset));
      p.set("partition", JsonValue(partition));
      list.emplace_back(std::move(p));
    }
    JsonObject answer;
    answer.set("first", JsonValue(first));
    answer.set("last", JsonValue(last));
    answer.set("records", JsonValue(std::move(list)));
    co_return json_value_reply(JsonValue(std::move(answer)), http::status::created);
  };
}

Handler read_records_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto access = co_await stream_request_access(state, req);
    if (!access) co_return error_note_response(access.error());
    auto name = path_param(req.params, "name");
    if (!name) co_return error_note_response(name.error());
    const QueryMap query = parse_query(req.query);
    // Checked before the numbers are used, so that a value with text after its digits is refused
    // by name instead of being read as something else.
    if (auto bad = trailing_text_in_number(query, {"partition", "from", "limit"}))
      co_return error_note_response({std::move(*bad), sqlstate::invalid_parameter_value});
    const std::uint64_t partition = query_u64(query, "partition", 0);
    const std::int64_t from = query_from(query);
    // Without a limit 100 records are returned at most; a limit of 0 is raised to 1.
    const std::uint64_t limit = std::clamp<std::uint64_t>(query_u64(query, "limit", 100), 1, read_limit_max);
    auto isolation = query.find("isolation");
    // Only the exact text "read_committed" turns this on; any other value is treated like a
    // missing one and raises no error.
    const bool committed = isolation != query.end() && isolation->second == "read_committed";

    auto work = [log = access->log, name = *name, partition, from, limit, committed]() -> stream::StreamResult<JsonValue> {
      if (partition > std::numeric_limits<std::uint32_t>::max()) {
        // Looks the stream up without creating it, unlike the publish. A missing stream is thus
        // reported as such before the partition is.
        if (auto t = log->topic(name); !t) return std::unexpected(t.error());
        return std::unexpected(stream::StreamError(stream::StreamError::Kind::UNKNOWN_TOPIC_OR_PARTITION,
                                                   name + "/" + std::to_string(partition)));
      }
      const auto p = static_cast<std::uint32_t>(partition);
      // Gives the range of offsets to clamp to, and ends the request here if the stream or
      // partition cannot be read.
      auto marks = log->partition_state(name, p);
      if (!marks) return std::unexpected(marks.error());
      // An offset outside the log is moved to its nearest end rather than refused. With start 10
      // and next 20, a request from 5 reads at 10 and one from 99 reads at 20. The clamp needs
      // start to be no greater than next.
      const std::int64_t at = std::clamp(from, marks->start, marks->next);
      auto read = log->read(name, p, at, read_budget_bytes, committed);
      if (!read) return std::unexpected(read.error());
      JsonValue::Array messages;
      for (const auto& r : read->records) {
        // Control records are skipped before the limit is tested, so they neither appear in the
        // answer nor use up the client's limit.
        if (r.control) continue;
        if (messages.size() >= limit) break;
        messages.push_back(record_to_json(r, p));
      }
      JsonObject answer;
      // The marks come from the read itself and not from the earlier partition_state, so they
      // belong to the same read as the messages.
      answer.set("highWatermark", JsonValue(read->high_watermark));
      // The offset just below the high watermark, so it is -1 while the watermark is 0. It
      // describes the partition, not the last message of this page.
      answer.set("last", JsonValue(read->high_watermark - 1));
      answer.set("lastStable", JsonValue(read->last_stable_offset));
      answer.set("logStart", JsonValue(read->log_start_offset));
      answer.set("messages", JsonValue(std::move(messages)));
      answer.set("partition", JsonValue(p));
      return JsonValue(std::move(answer));
    };
    auto answer = co_await run_stream_work(*state, std::move(work));
    if (!answer) co_return error_note_response(answer.error());
    co_return json_value_reply(*answer);
  };
}

}  // namespace tarvik::server
