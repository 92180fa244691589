// {p}/groups, {p}/groups/{group} (GET, DELETE) and {p}/groups/{group}/offsets: the consumer
// groups of a database as the coordinator holds them in memory and the store keeps their
// names and committed offsets. A group only the store knows shows as an empty group.

#include <algorithm>

#include "stream/stream_access.hpp"
#include "stream/stream_handlers.hpp"
#include "tarvik-values/datetime.hpp"

namespace tarvik::server {
namespace {

using json::JsonObject;
using json::JsonValue;

// State, generation and chosen protocol, with the defaults of a group the coordinator does not hold.
void set_group_head(JsonObject& o, const std::optional<stream::GroupDescription>& d) {
  o.set("generation", JsonValue(d ? d->generation : 0));
  o.set("protocol", JsonValue(d ? d->protocol : std::string()));
  o.set("state", JsonValue(d ? d->state : std::string("Empty")));
}

// The topic map becomes one object keyed by stream name, so a member holding partitions 0 and 2 of
// "a" shows "partitions": {"a": [0, 2]}. A member without partitions keeps an empty object.
JsonValue member_json(const stream::MemberDescription& m) {
  JsonObject partitions;
  for (const auto& [topic, list] : m.partitions) {
    JsonValue::Array numbers;
    for (std::int32_t p : list) numbers.push_back(JsonValue(p));
    partitions.set(topic, JsonValue(std::move(numbers)));
  }
  JsonObject o;
  o.set("clientHost", JsonValue(m.client_host));
  o.set("clientId", JsonValue(m.client_id));
  o.set("groupInstanceId", m.group_instance_id ? JsonValue(*m.group_instance_id) : JsonValue());
  o.set("id", JsonValue(m.member_id));
  o.set("partitions", JsonValue(std::move(partitions)));
  return JsonValue(std::move(o));
}

// One committed offset as JSON. The time is optional because the two callers differ: the view of a
// single group leaves it out, the offsets endpoint asks for it.
JsonValue offset_json(const stream::StreamLog::OffsetEntry& e, bool with_time) {
  JsonObject o;
  if (with_time) {
    // The stored time is multiplied by 1000 before it is formatted, and signed overflow would be
    // undefined behaviour. A value beyond 9223372036854775 in either direction therefore gets a
    // default JsonValue instead of a formatted time.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000;
    const std::int64_t at = e.committed.committed_at;
    o.set("committedAt", at > limit || at < -limit ? JsonValue() : JsonValue(values::format_timestamp(at * 1000)));
  }
  o.set("metadata", JsonValue(e.committed.metadata));
  o.set("offset", JsonValue(e.committed.offset));
  o.set("partition", JsonValue(e.partition));
  o.set("stream", JsonValue(e.topic));
  return JsonValue(std::move(o));
}

// The group's committed offsets as the store holds them, in its order.
stream::StreamResult<JsonValue> committed_offsets_json(stream::StreamLog& log, const std::string& group,
                                                       bool with_time) {
  // A failed read goes back to the caller as an error, so it cannot be mistaken for a group that
  // has committed nothing, which gives an empty array.
  auto offsets = log.committed_offsets(group, std::nullopt);
  if (!offsets) return std::unexpected(offsets.error());
  JsonValue::Array listed;
  for (const auto& e : *offsets) listed.push_back(offset_json(e, with_time));
  return JsonValue(std::move(listed));
}

// What the handlers for one group need before their work starts: the access that was granted,
// which carries the log, and the group name taken from the path.
struct NamedGroup {
  StreamAccess access;
  std::string group;
};
// Access is checked before the path is looked at, so a caller who is refused gets the access error
// whatever the group name was. Both parts are moved into the result, which then owns them.
asio::awaitable<NoteResult<NamedGroup>> named_group(std::shared_ptr<AppState> state, const Request& req) {
  auto access = co_await stream_request_access(state, req);
  if (!access) co_return std::unexpected(access.error());
  auto group = path_param(req.params, "group");
  if (!group) co_return std::unexpected(group.error());
  co_return NamedGroup{std::move(*access), std::move(*group)};
}

}  // namespace

// Merges two sources: the coordinator's groups and the names in the store. If the names cannot be
// read, the answer still lists what the coordinator holds.
Handler list_groups_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto access = co_await stream_request_access(state, req);
    if (!access) co_return error_note_response(access.error());
    // The work captures its own copy of the log handle and nothing of the request, so it does not
    // depend on the request while it runs elsewhere.
    auto work = [log = access->log]() -> NoteResult<JsonValue> {
      std::vector<std::string> ids = log->coordinator().list();
      if (auto stored = log->group_names())
        for (std::string& name : *stored)
          if (std::find(ids.begin(), ids.end(), name) == ids.end()) ids.push_back(std::move(name));
      // Sorting comes after the merge, so a group's place in the list does not show which source
      // it came from.
      std::stable_sort(ids.begin(), ids.end());
      JsonValue::Array groups;
      for (const std::string& id : ids) {
        // Each group is looked up again after the list was taken. One that is known by name alone,
        // or that went away in between, has no description and is shown with the default head and
        // 0 members.
        auto d = log->coordinator().describe(id);
        JsonObject o;
        set_group_head(o, d);
        o.set("id", JsonValue(id));
        o.set("members", JsonValue(static_cast<std::uint64_t>(d ? d->members.size() : 0)));
        groups.emplace_back(std::move(o));
      }
      JsonObject o;
      o.set("groups", JsonValue(std::move(groups)));
      return JsonValue(std::move(o));
    };
    co_return co_await answer_work(*state, std::move(work));
  };
}

Handler get_group_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto named = co_await named_group(state, req);
    if (!named) co_return error_note_response(named.error());
    auto work = [log = named->access.log, group = named->group]() -> stream::StreamResult<JsonValue> {
      // The offsets are read first, since a failure there ends the request before the coordinator
      // is asked.
      auto offsets = committed_offsets_json(*log, group, false);
      if (!offsets) return std::unexpected(offsets.error());
      auto d = log->coordinator().describe(group);
      JsonValue::Array members;
      // A group the coordinator does not hold is answered with an empty member list, not with an
      // error.
      if (d)
        for (const auto& m : d->members) members.push_back(member_json(m));
      JsonObject o;
      set_group_head(o, d);
      o.set("id", JsonValue(group));
      o.set("members", JsonValue(std::move(members)));
      o.set("offsets", std::move(*offsets));
      return JsonValue(std::move(o));
    };
    co_return co_await answer_work(*state, std::move(work));
  };
}

Handler delete_group_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto named = co_await named_group(state, req);
    if (!named) co_return error_note_response(named.error());
    auto work = [log = named->access.log, group = named->group]() -> stream::StreamResult<JsonValue> {
      // The coordinator goes first: if it returns an error, the work stops there and the stored
      // name and offsets stay as they were. The store is changed once the group is gone from
      // memory.
      if (auto gone = log->coordinator().remove(group); !gone) return std::unexpected(gone.error());
      if (auto gone = log->delete_group(group); !gone) return std::unexpected(gone.error());
      JsonObject o;
      o.set("deleted", JsonValue(true));
      return JsonValue(std::move(o));
    };
    co_return co_await answer_work(*state, std::move(work));
  };
}

Handler group_offsets_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto named = co_await named_group(state, req);
    if (!named) co_return error_note_response(named.error());
    auto work = [log = named->access.log, group = named->group]() -> stream::StreamResult<JsonValue> {
      // Unlike the view of a single group, this asks for the commit times, and it does not consult
      // the coordinator at all.
      auto offsets = committed_offsets_json(*log, group, true);
      if (!offsets) return std::unexpected(offsets.error());
      JsonObject o;
      o.set("offsets", std::move(*offsets));
      return JsonValue(std::move(o));
    };
    co_return co_await answer_work(*state, std::move(work));
  };
}

}  // namespace tarvik::server
