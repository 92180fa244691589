// {p}/groups/{group}/join, heartbeat, leave and commit: an HTTP client as an ordinary member
// of a consumer group (client host "http"), beside Kafka members of the same coordinator. In a
// group an HTTP join created the server assigns the partitions (contiguous ranges per stream in
// member-id order); in a group of Kafka consumers their leader does, and the join waits for it.

#include <chrono>

#include "access/caller.hpp"
#include "access/login_recheck.hpp"
#include "stream/stream_access.hpp"
#include "stream/stream_handlers.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik-stream/kafka/connection.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {
namespace {

using json::JsonObject;
using json::JsonValue;
using stream::StreamError;

struct GroupRequest {
  StreamAccess access;
  std::string group;
  JsonValue body;
};

// The access step, the group of the path and the body as one JSON value.
asio::awaitable<NoteResult<GroupRequest>> group_request(std::shared_ptr<AppState> state, const Request& req) {
  auto access = co_await stream_request_access(state, req);
  if (!access) co_return std::unexpected(access.error());
  auto group = path_param(req.params, "group");
  if (!group) co_return std::unexpected(group.error());
  auto body = parse_json_body_value(req.body);
  if (!body) co_return std::unexpected(body.error());
  co_return GroupRequest{std::move(*access), std::move(*group), std::move(*body)};
}

std::string text_member(const JsonValue& body, std::string_view name, std::string fallback = {}) {
  const JsonValue* v = body.find(name);
  return v && v->is_string() ? v->as_string() : fallback;
}

// A JSON integer within 64 signed bits, cut to its low 32 bits; -1 otherwise.
std::int32_t generation_member(const JsonValue& body) {
  auto n = json_i64(body.find("generation"));
  return n ? static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*n))) : -1;
}

std::chrono::nanoseconds millis_member(const JsonValue& body, std::string_view name, std::uint64_t fallback) {
  const std::uint64_t ms = json_u64(body.find(name)).value_or(fallback);
  // Far beyond any session or rebalance timeout the coordinator accepts; keeps the sum finite.
  const std::uint64_t capped = std::min<std::uint64_t>(ms, 1ull << 40);
  return std::chrono::milliseconds(capped);
}

Reply rebalancing_reply(const StreamError& e) {
  JsonObject error;
  error.set("code", JsonValue(e.kafka_name()));
  error.set("message", JsonValue(e.fmt()));
  error.set("rejoin", JsonValue(true));
  JsonObject o;
  o.set("error", JsonValue(std::move(error)));
  return json_value_reply(JsonValue(std::move(o)), http::status::conflict);
}

Reply ok_reply(std::string_view member) {
  JsonObject o;
  o.set(std::string(member), JsonValue(true));
  return json_value_reply(JsonValue(std::move(o)));
}

// The assignment bytes of a server-assigned group: stream name -> partitions; anything else is
// no assignment.
JsonValue assignment_of(const std::optional<stream::Bytes>& bytes) {
  if (!bytes) return JsonValue(JsonObject());
  auto parsed = json::parse_json_value(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed || !parsed->is_object()) return JsonValue(JsonObject());
  for (const auto& m : parsed->as_object()) {
    if (!m.value.is_array()) return JsonValue(JsonObject());
    for (const auto& p : m.value.as_array())
      if (!json_u64(&p)) return JsonValue(JsonObject());
  }
  return std::move(*parsed);
}

// A join's key is looked at again while it waits for its group: at once when a key is revoked
// or a database dropped here, and once a second otherwise, as for the protocol connections.
struct KeyLooks {
  LoginRecheck recheck;
  stream::KafkaConnectionHooks wakes;
  KeyLooks() {
    wakes.next_login_look = [this] { return recheck.next_look(); };
    wakes.watch_access = [](std::function<void()> wake) -> std::shared_ptr<void> {
      return std::make_shared<AccessWatch>(std::move(wake));
    };
  }
  KeyLooks(const KeyLooks&) = delete;
  KeyLooks& operator=(const KeyLooks&) = delete;
};

// Waits until the group moves past `seen` (true) or `deadline` passes (false). A key that no
// longer holds ends the wait with what a request with that key is answered at its start.
asio::awaitable<NoteResult<bool>> wait_for_group(std::shared_ptr<AppState> state, const Request& req, KeyLooks& looks,
                                                 const std::shared_ptr<stream::Wakeup>& wake, std::uint64_t seen,
                                                 std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const bool moved = co_await stream::detail::wait_signal(wake, seen, deadline, &looks.wakes);
    if (looks.recheck.due()) {
      auto caller = co_await authenticate(state, req.headers);
      if (!caller) co_return std::unexpected(caller.error());
      if (auto ok = require_admin(*caller); !ok) co_return std::unexpected(ok.error());
    }
    // A wake-up that has already come is taken even once the deadline has passed.
    if (moved || std::chrono::steady_clock::now() >= deadline) co_return moved;
  }
}

ErrorNote join_usage_note() {
  return {"send {\"topics\": [...], \"memberId\": \u2026, \"sessionTimeoutMs\": n}", sqlstate::invalid_parameter_value};
}

}  // namespace

Handler group_join_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    // Made before the key is first looked at, so that a revocation while it is looked at is
    // seen at the first wait.
    KeyLooks looks;
    auto r = co_await group_request(state, req);
    if (!r) co_return error_note_response(r.error());
    const JsonValue& body = r->body;
    const JsonValue* list = body.find("topics");
    if (!list) list = body.find("streams");
    std::vector<std::string> names;
    if (list && list->is_array())
      for (const JsonValue& v : list->as_array())
        if (v.is_string()) names.push_back(v.as_string());
    if (names.empty()) co_return error_note_response(join_usage_note());
    const std::string body_member = text_member(body, "memberId");
    const auto session_timeout = millis_member(body, "sessionTimeoutMs", 30000);
    const auto rebalance_timeout = millis_member(body, "rebalanceTimeoutMs", 10000);
    const std::string client_id = text_member(body, "clientId", "http");

    auto resolve = [log = r->access.log, names]() -> stream::StreamResult<JsonValue> {
      JsonValue::Array topics;
      for (const std::string& n : names) {
        auto t = log->ensure_topic(n, 1);
        if (!t) return std::unexpected(t.error());
        topics.push_back(JsonValue(JsonValue::Array{JsonValue(n), JsonValue(t->partitions)}));
      }
      JsonObject doc;
      doc.set("topics", JsonValue(std::move(topics)));
      return JsonValue(std::move(doc));
    };
    auto subscription = co_await run_stream_work(*state, std::move(resolve));
    if (!subscription) co_return error_note_response(subscription.error());
    const std::string metadata = subscription->dump();

    stream::GroupCoordinator& coordinator = r->access.log->coordinator();
    stream::JoinRequest join;
    join.group_id = r->group;
    join.member_id = body_member;
    join.client_id = client_id;
    join.client_host = "http";
    join.session_timeout = session_timeout;
    join.rebalance_timeout = rebalance_timeout;
    join.protocol_type = "consumer";
    join.protocols = {stream::GroupProtocol{"range", stream::Bytes(metadata.begin(), metadata.end())}};
    join.server_assigned = true;
    const stream::JoinRequest rejoin = join;
    stream::JoinOutcome outcome = coordinator.join(std::move(join));

    const auto deadline = std::chrono::steady_clock::now() + rebalance_timeout + std::chrono::seconds(1);
    bool recorded = false;
    std::optional<stream::Bytes> assignment;
    for (;;) {
      while (outcome && std::holds_alternative<stream::GroupPending>(*outcome)) {
        auto pending = std::get<stream::GroupPending>(std::move(*outcome));
        auto moved = co_await wait_for_group(state, req, looks, pending.wake, pending.seen, deadline);
        // A member whose key no longer holds is taken out, so that the group goes on without
        // it rather than waiting for it or handing it a share.
        if (!moved) {
          coordinator.drop_member(r->group, pending.member_id);
          co_return error_note_response(moved.error());
        }
        if (!*moved)
          co_return error_note_response({"the group did not finish rebalancing in time", sqlstate::internal_error});
        // The member this request's own join made, never another request's.
        outcome = coordinator.poll_join(r->group, pending.member_id, pending.generation);
      }
      if (!outcome) co_return error_note_response(stream_note(outcome.error()));
      const auto& joined = std::get<stream::JoinResult>(*outcome);

      if (!recorded) {
        auto record = [log = r->access.log, group = r->group]() -> NoteResult<void> {
          (void)log->register_group(group);  // the answer does not depend on it
          return {};
        };
        (void)co_await run_stream_work(*state, std::move(record));
        recorded = true;
      }

      auto synced = coordinator.sync(r->group, joined.generation, joined.member_id, {});
      // Another member joined between this member's join and its sync (concurrent first joins
      // do): the member joins the new rebalance at once, as a Kafka client would on its own,
      // rather than answering with an assignment that is already out of date.
      if (!synced && synced.error().kind() == StreamError::Kind::REBALANCE_IN_PROGRESS &&
          std::chrono::steady_clock::now() < deadline) {
        stream::JoinRequest again = rejoin;
        again.member_id = joined.member_id;
        outcome = coordinator.join(std::move(again));
        continue;
      }
      if (!synced) co_return error_note_response(stream_note(synced.error()));
      // A group led by a Kafka member: its share comes with the leader's SyncGroup.
      if (auto* waiting = std::get_if<stream::GroupPending>(&*synced)) {
        auto wake = waiting->wake;
        auto moved = co_await wait_for_group(state, req, looks, wake, waiting->seen, deadline);
        if (!moved) {
          coordinator.drop_member(r->group, joined.member_id);
          co_return error_note_response(moved.error());
        }
        if (!*moved)
          co_return error_note_response({"the group did not finish rebalancing in time", sqlstate::internal_error});
        continue;
      }
      assignment = std::get<stream::Bytes>(std::move(*synced));
      break;
    }
    const auto& joined = std::get<stream::JoinResult>(*outcome);

    JsonObject o;
    o.set("assignment", assignment_of(assignment));
    o.set("generation", JsonValue(joined.generation));
    o.set("leader", JsonValue(joined.leader == joined.member_id));
    o.set("memberId", JsonValue(joined.member_id));
    co_return json_value_reply(JsonValue(std::move(o)));
  };
}

Handler group_heartbeat_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto r = co_await group_request(state, req);
    if (!r) co_return error_note_response(r.error());
    auto beat = r->access.log->coordinator().heartbeat(r->group, generation_member(r->body),
                                                       text_member(r->body, "memberId"));
    if (!beat) {
      if (beat.error().kind() == StreamError::Kind::REBALANCE_IN_PROGRESS) co_return rebalancing_reply(beat.error());
      co_return error_note_response(stream_note(beat.error()));
    }
    co_return ok_reply("ok");
  };
}

Handler group_leave_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto r = co_await group_request(state, req);
    if (!r) co_return error_note_response(r.error());
    auto left = r->access.log->coordinator().leave(r->group, {text_member(r->body, "memberId")});
    if (!left) co_return error_note_response(stream_note(left.error()));
    co_return ok_reply("left");
  };
}

Handler group_commit_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto r = co_await group_request(state, req);
    if (!r) co_return error_note_response(r.error());
    const JsonValue& body = r->body;
    std::vector<stream::StreamLog::OffsetCommit> entries;
    if (const JsonValue* offsets = body.find("offsets"); offsets && offsets->is_array()) {
      for (const JsonValue& e : offsets->as_array()) {
        if (!e.is_object()) continue;
        const JsonValue* name = e.find("stream");
        if (!name) name = e.find("topic");
        auto offset = json_i64(e.find("offset"));
        if (!name || !name->is_string() || !offset) continue;
        stream::StreamLog::OffsetCommit c;
        c.topic = name->as_string();
        // The low 32 bits of a non-negative integer; the store keys the partition as unsigned.
        c.partition = static_cast<std::uint32_t>(json_u64(e.find("partition")).value_or(0));
        c.offset = *offset;
        c.metadata = text_member(e, "metadata");
        entries.push_back(std::move(c));
      }
    }
    if (entries.empty())
      co_return error_note_response(
          {"send {\"offsets\": [{\"stream\", \"partition\", \"offset\"}], \"memberId\", \"generation\"}: the next "
           "offset to read",
           sqlstate::invalid_parameter_value});
    if (auto ok = r->access.log->coordinator().check_commit(r->group, generation_member(body),
                                                            text_member(body, "memberId"));
        !ok)
      co_return error_note_response(stream_note(ok.error()));
    auto write = [log = r->access.log, group = r->group, entries = std::move(entries)]() {
      return log->commit_offsets(group, entries);
    };
    auto written = co_await run_stream_work(*state, std::move(write));
    if (!written) co_return error_note_response(written.error());
    co_return ok_reply("committed");
  };
}

}  // namespace tarvik::server
