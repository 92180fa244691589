// {p}/streams/{name}/groups/{group}: a stream consumed under a group name without membership.
// Every caller of one group gets the same records from the group's position until they are
// acknowledged or dead-lettered; a record refused as often as its refusal allows is copied to
// the stream's dead-letter stream "{name}.dlq" and the position moves past it.

#include <algorithm>
#include <charconv>
#include <limits>

#include "flow/flow_producers.hpp"
#include "stream/flow_events.hpp"
#include "stream/record_json.hpp"
#include "stream/stream_access.hpp"
#include "stream/stream_handlers.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {
namespace {

using json::JsonObject;
using json::JsonValue;
using stream::StreamError;
using stream::StreamResult;

// 4 MiB, given afresh to each partition's read in deliver_next, so it does not bound the reply as
// a whole.
constexpr std::uint64_t delivery_budget_bytes = 4u << 20;
constexpr std::uint64_t delivery_limit_max = 10000;
// The one offset whose successor does not fit in 64 bits. Adding 1 to it would be signed overflow,
// so commit_acks and nack_record refuse it before they compute the next position.
constexpr std::int64_t no_next_offset = std::numeric_limits<std::int64_t>::max();

// What the handlers below copy into their pool jobs; `access` supplies both the log and the
// database name that flow events are published under.
struct NamedStreamGroup {
  StreamAccess access;
  std::string stream;
  std::string group;
};

// The common start of all five handlers. Access is settled before the path is read, so a caller
// who is refused gets that error whatever the names in the path are.
asio::awaitable<NoteResult<NamedStreamGroup>> stream_group_request(std::shared_ptr<AppState> state,
                                                                   const Request& req) {
  auto access = co_await stream_request_access(state, req);
  if (!access) co_return std::unexpected(access.error());
  auto name = path_param(req.params, "name");
  if (!name) co_return std::unexpected(name.error());
  auto group = path_param(req.params, "group");
  if (!group) co_return std::unexpected(group.error());
  co_return NamedStreamGroup{std::move(*access), std::move(*name), std::move(*group)};
}

// The group's stored position on one partition, when it carries a commit time.
StreamResult<std::optional<std::int64_t>> stored_position(stream::StreamLog& log, const std::string& group,
                                                          const std::string& topic, std::uint32_t partition) {
  // A missing entry and one whose commit time is below 1 both count as no position, and
  // deliver_next then begins at the partition's start.
  auto entries = log.committed_offsets(group, std::vector<stream::StreamLog::TopicPartition>{{topic, partition}});
  if (!entries) return std::unexpected(entries.error());
  if (entries->empty() || entries->front().committed.committed_at < 1) return std::nullopt;
  return entries->front().committed.offset;
}

// An integer from 0 to 2^32-1; anything else is `fallback`.
std::uint32_t u32_member(const JsonValue& body, std::string_view name, std::uint32_t fallback) {
  auto n = json_u64(body.find(name));
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return fallback;
  return static_cast<std::uint32_t>(*n);
}

ErrorNote no_next_offset_note(std::int64_t offset) {
  return {"offset " + std::to_string(offset) + " has no next offset", sqlstate::invalid_parameter_value};
}

// `offset` is the last record handled, not the next one to read; commit_acks adds the 1.
struct AckPair {
  std::uint32_t partition;
  std::int64_t offset;
};

// Both forms may come in one body: {"offset": 7, "offsets": {"1": 3}} gives partition 0 at 7, then
// partition 1 at 3. The result is never empty, which commit_acks relies on when it picks its
// cursor.
std::expected<std::vector<AckPair>, ErrorNote> ack_pairs(const JsonValue& body) {
  std::vector<AckPair> pairs;
  if (auto offset = json_i64(body.find("offset"))) pairs.push_back({u32_member(body, "partition", 0), *offset});
  if (const JsonValue* offsets = body.find("offsets"); offsets && offsets->is_object()) {
    for (const auto& m : offsets->as_object()) {
      std::string_view digits = m.key;
      // from_chars takes no plus sign, so one is removed here: "+3" is partition 3, while "++3"
      // still fails the digit check below.
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::uint32_t partition = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), partition);
      // from_chars stops at the first character that is not a digit, so the comparison with the
      // end is what refuses "3x". The error code refuses numbers too large for 32 bits, such as
      // "4294967296".
      if (digits.empty() || digits.front() < '0' || digits.front() > '9' || ec != std::errc() ||
          end != digits.data() + digits.size())
        return std::unexpected(ErrorNote{"partition keys are numbers", sqlstate::invalid_parameter_value});
      auto offset = json_i64(&m.value);
      // One bad key or offset refuses the whole body. Parsing is over before the pool job starts,
      // so no position has moved by then.
      if (!offset) return std::unexpected(ErrorNote{"offsets are numbers", sqlstate::invalid_parameter_value});
      pairs.push_back({partition, *offset});
    }
  }
  if (pairs.empty())
    return std::unexpected(
        ErrorNote{"send {\"offset\": n} (partition 0) or {\"offsets\": {\"0\": n, \u2026}}: the last offset handled",
                  sqlstate::invalid_parameter_value});
  return pairs;
}

stream::RecordHeader text_header(std::string name, std::string_view value) {
  return {std::move(name), stream::Bytes(value.begin(), value.end())};
}

}  // namespace

// Reports how far the group is behind on each partition, and in total: lags of 3, 0 and 5 add up
// to 8. The log is read on the blocking pool, and the job holds its own copies of the names.
Handler stream_group_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto r = co_await stream_group_request(state, req);
    if (!r) co_return error_note_response(r.error());
    auto work = [log = r->access.log, stream = r->stream, group = r->group]() -> StreamResult<JsonValue> {
      auto lag = log->group_lag(group, stream);
      if (!lag) return std::unexpected(lag.error());
      JsonValue::Array partitions;
      std::int64_t total = 0;
      for (const auto& e : *lag) {
        JsonObject p;
        p.set("committed", JsonValue(e.committed));
        p.set("lag", JsonValue(e.lag));
        p.set("partition", JsonValue(e.partition));
        partitions.emplace_back(std::move(p));
        total += e.lag;
      }
      JsonObject o;
      o.set("group", JsonValue(group));
      o.set("lag", JsonValue(total));
      o.set("partitions", JsonValue(std::move(partitions)));
      o.set("stream", JsonValue(stream));
      return JsonValue(std::move(o));
    };
    co_return co_await answer_work(*state, std::move(work));
  };
}

// The topic is looked up first because delete_offsets is given explicit pairs: three partitions
// give pairs for 0, 1 and 2. A failed lookup ends the request before any offset is deleted.
Handler delete_stream_group_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto r = co_await stream_group_request(state, req);
    if (!r) co_return error_note_response(r.error());
    auto work = [log = r->access.log, stream = r->stream, group = r->group]() -> StreamResult<JsonValue> {
      auto topic = log->topic(stream);
      if (!topic) return std::unexpected(topic.error());
      std::vector<stream::StreamLog::TopicPartition> pairs;
      for (std::uint32_t p = 0; p < topic->partitions; ++p) pairs.emplace_back(stream, p);
      if (auto gone = log->delete_offsets(group, pairs); !gone) return std::unexpected(gone.error());
      JsonObject o;
      o.set("reset", JsonValue(true));
      return JsonValue(std::move(o));
    };
    co_return co_await answer_work(*state, std::move(work));
  };
}

// The next records from the group's position on every partition in turn, partition 0 first;
// nothing is committed.
StreamResult<JsonValue> deliver_next(AppState& state, const std::string& database, stream::StreamLog& log,
                                     const std::string& stream, const std::string& group, std::uint64_t limit) {
  // The loop below follows the partition count of the returned topic, not the 1 passed here.
  auto topic = log.ensure_topic(stream, 1);
  if (!topic) return std::unexpected(topic.error());
  JsonValue::Array messages;
  JsonObject offsets;
  std::vector<FlowRecord> flowed;
  std::int64_t cursor = 0;
  for (std::uint32_t p = 0; p < topic->partitions; ++p) {
    auto stored = stored_position(log, group, stream, p);
    if (!stored) return std::unexpected(stored.error());
    auto marks = log.partition_state(stream, p);
    if (!marks) return std::unexpected(marks.error());
    // The stored position may lie outside what the log holds. With a start of 40 and a next offset
    // of 90, a stored 12 becomes 40, a stored 95 becomes 90, and no stored position gives 40.
    const std::int64_t position = std::clamp(stored->value_or(marks->start), marks->start, marks->next);
    offsets.set(std::to_string(p), JsonValue(position));
    if (p == 0) cursor = position;
    // The position is noted before this test, so `offsets` names every partition even when an
    // earlier one has filled the limit. A break here would drop the later partitions from the
    // reply.
    if (messages.size() >= limit) continue;
    auto read = log.read(stream, p, position, delivery_budget_bytes, true);
    if (!read) return std::unexpected(read.error());
    for (const auto& record : read->records) {
      // Control records are neither delivered nor counted against the limit.
      if (record.control) continue;
      if (messages.size() >= limit) break;
      messages.push_back(record_to_json(record, p));
      // The change number, when the record carries one, goes along so that its flow event can name
      // the database change.
      flowed.push_back({record.offset, static_cast<std::int32_t>(p), record_change_seq(record.value, record.headers)});
    }
  }
  // Runs even when no message was found. If it fails, the caller gets the error instead of the
  // messages, so the consume events are published only after it.
  if (auto named = log.register_group(group); !named) return std::unexpected(named.error());
  flow_event_consume(state, database, stream, group, flowed);
  JsonObject o;
  // The cursor is where this delivery began on partition 0, not where it ended. Calling again
  // without an acknowledgement therefore starts at the same place.
  o.set("cursor", JsonValue(cursor));
  o.set("messages", JsonValue(std::move(messages)));
  o.set("offsets", JsonValue(std::move(offsets)));
  return JsonValue(std::move(o));
}

Handler stream_next_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto r = co_await stream_group_request(state, req);
    if (!r) co_return error_note_response(r.error());
    const QueryMap query = parse_query(req.query);
    if (auto bad = trailing_text_in_number(query, {"limit"}))
      co_return error_note_response({std::move(*bad), sqlstate::invalid_parameter_value});
    // A missing limit means 100; 0 is raised to 1 and 50000 is lowered to 10000.
    const std::uint64_t limit = std::clamp<std::uint64_t>(query_u64(query, "limit", 100), 1, delivery_limit_max);
    auto work = [state, database = r->access.database, log = r->access.log, stream = r->stream, group = r->group,
                 limit] { return deliver_next(*state, database, *log, stream, group, limit); };
    co_return co_await answer_work(*state, std::move(work));
  };
}

// Each pair moves its partition's position to the offset after it, never back; every pair is
// a write of its own, so the pairs before a failing one stay committed.
NoteResult<JsonValue> commit_acks(AppState& state, const std::string& database, stream::StreamLog& log,
                                  const std::string& stream, const std::string& group, const std::vector<AckPair>& pairs) {
  JsonObject offsets;
  std::optional<std::int64_t> cursor;
  for (const AckPair& pair : pairs) {
    if (pair.offset == no_next_offset) return std::unexpected(no_next_offset_note(pair.offset));
    // Acknowledging offset 7 asks for position 8. The reply carries the position the log returns,
    // which is higher than 8 if the group was already further on.
    auto position = log.advance_offset(group, stream, pair.partition, pair.offset + 1);
    if (!position) return std::unexpected(stream_note(position.error()));
    // Reported once committed: an acknowledgement whose commit failed did not happen.
    publish_ack_flow_events(state, database, stream, group, {{pair.partition, pair.offset}});
    offsets.set(std::to_string(pair.partition), JsonValue(*position));
    if (pair.partition == 0) cursor = *position;
  }
  JsonObject o;
  // Without a pair for partition 0, the cursor is the first entry in `offsets`. That entry exists
  // because the pairs are never empty, and it must be read before `offsets` is moved away on the
  // next line.
  o.set("cursor", cursor ? JsonValue(*cursor) : offsets.begin()->value);
  o.set("offsets", JsonValue(std::move(offsets)));
  return JsonValue(std::move(o));
}

// The body is checked in full here, and only the log writes go to the blocking pool.
Handler stream_ack_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto r = co_await stream_group_request(state, req);
    if (!r) co_return error_note_response(r.error());
    auto body = parse_json_body_value(req.body);
    if (!body) co_return error_note_response(body.error());
    auto pairs = ack_pairs(*body);
    if (!pairs) co_return error_note_response(pairs.error());
    auto work = [state, database = r->access.database, log = r->access.log, stream = r->stream, group = r->group,
                 pairs = std::move(*pairs)] { return commit_acks(*state, database, *log, stream, group, pairs); };
    co_return co_await answer_work(*state, std::move(work));
  };
}

// The defaults are what a request naming only an offset gets: partition 0, no reason and five
// attempts.
struct NackRequest {
  std::int64_t offset = 0;
  std::uint32_t partition = 0;
  std::string reason;
  std::uint32_t max_attempts = 5;
};

// Counts the refusal; at the limit the record goes to the dead-letter stream and the group's
// position moves past it, never back.
NoteResult<JsonValue> nack_record(AppState& state, const std::string& database, stream::StreamLog& log,
                                  const std::string& stream, const std::string& group, const NackRequest& nack) {
  // The count belongs to this group, partition and offset, but the limit comes with each request.
  // With a limit of 5, counts 1 to 4 leave the record in place and a count of 5 dead-letters it; a
  // later request with a lower limit can do so sooner.
  auto attempts = log.bump_attempts(group, stream, nack.partition, nack.offset);
  if (!attempts) return std::unexpected(stream_note(attempts.error()));
  JsonObject o;
  o.set("attempts", JsonValue(*attempts));
  const auto partition = static_cast<std::int32_t>(nack.partition);
  if (*attempts < nack.max_attempts) {
    flow_event_retry(state, database, stream, group, partition, nack.offset, false, nack.reason);
    o.set("deadLettered", JsonValue(false));
    return JsonValue(std::move(o));
  }
  flow_event_retry(state, database, stream, group, partition, nack.offset, true, nack.reason);
  // Checked before the copy is made, so no dead letter is written for a record the position could
  // never move past.
  if (nack.offset == no_next_offset) return std::unexpected(no_next_offset_note(nack.offset));
  const std::string dead_letters = stream + ".dlq";
  auto record = log.record_at(stream, nack.partition, nack.offset);
  if (!record) return std::unexpected(stream_note(record.error()));
  JsonValue position;
  // If the record is no longer in the log there is nothing to copy. The position still moves past
  // it, and the reply still says deadLettered, with no topic or offset in deadLetter.
  if (*record) {
    stream::NewRecord letter;
    letter.key = (*record)->key;
    letter.value = (*record)->value;
    // The letter gets an offset of its own in the dead-letter stream, so these headers are its
    // only link to the original place. Key and value are copied unchanged.
    letter.headers = {
        text_header("tarvik-dlq-topic", stream),
        text_header("tarvik-dlq-partition", std::to_string(nack.partition)),
        text_header("tarvik-dlq-offset", std::to_string(nack.offset)),
        text_header("tarvik-dlq-group", group),
        text_header("tarvik-dlq-attempts", std::to_string(*attempts)),
        text_header("tarvik-dlq-reason", nack.reason),
    };
    std::vector<stream::NewRecord> one;
    one.push_back(std::move(letter));
    // Published before the position moves, so a failure between the two steps leaves the record
    // with the group instead of losing it. The price is that refusing it again can write a second
    // letter.
    auto landed = log.publish(dead_letters, std::move(one));
    if (!landed) return std::unexpected(stream_note(landed.error()));
    JsonObject p;
    // One record was published, so the first result is the letter's: its partition, then its
    // offset.
    p.set("offset", JsonValue(landed->front().second));
    p.set("partition", JsonValue(landed->front().first));
    p.set("topic", JsonValue(dead_letters));
    position = JsonValue(std::move(p));
  }
  if (auto moved = log.advance_offset(group, stream, nack.partition, nack.offset + 1); !moved)
    return std::unexpected(stream_note(moved.error()));
  o.set("deadLetter", std::move(position));
  o.set("deadLettered", JsonValue(true));
  return JsonValue(std::move(o));
}

Handler stream_nack_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto r = co_await stream_group_request(state, req);
    if (!r) co_return error_note_response(r.error());
    auto body = parse_json_body_value(req.body);
    if (!body) co_return error_note_response(body.error());
    NackRequest nack;
    // The only member that must be present; the others fall back to defaults, and a reason that is
    // not a string is ignored.
    auto offset = json_i64(body->find("offset"));
    if (!offset)
      co_return error_note_response(
          {"send {\"offset\": n, \"partition\": p, \"reason\": \u2026, \"maxAttempts\": k}", sqlstate::invalid_parameter_value});
    nack.offset = *offset;
    nack.partition = u32_member(*body, "partition", 0);
    if (const JsonValue* reason = body->find("reason"); reason && reason->is_string()) nack.reason = reason->as_string();
    // A maxAttempts of 0 becomes 1, which dead-letters the record at its first refusal.
    nack.max_attempts = std::max<std::uint32_t>(u32_member(*body, "maxAttempts", 5), 1);
    auto work = [state, database = r->access.database, log = r->access.log, stream = r->stream, group = r->group,
                 nack = std::move(nack)] { return nack_record(*state, database, *log, stream, group, nack); };
    co_return co_await answer_work(*state, std::move(work));
  };
}

}  // namespace tarvik::server
