// The flow's poll endpoint: what a database has done, for an admin caller; it changes nothing
// but the flow's watch.

#include <boost/asio/this_coro.hpp>

#include "access/access.hpp"
#include "flow/flow_endpoints.hpp"
#include "runtime/app_state.hpp"
#include "access/caller.hpp"
#include "flow/change_event.hpp"
#include "flow/flow_access.hpp"
#include "flow/flow_hub.hpp"
#include "http/query_string.hpp"
#include "runtime/runtime.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-storage/engine.hpp"

namespace tarvik::server {

namespace {

// Both the default and the ceiling of "seconds". It equals the ring's own span of 300000 ms, so a
// wider window could reach only events that the next publish drops.
constexpr std::uint64_t flow_window_seconds = 300;
constexpr std::size_t flow_answer_events = 5000;

}  // namespace

// Lets a caller through in a fixed order: credential, admin right, database name, then the
// database itself. The first step that fails ends it with that step's error. The live session
// calls it again to recheck its login, so it must stay free of effects on the flow.
asio::awaitable<std::expected<std::string, ErrorNote>> flow_admin_database(const std::shared_ptr<AppState>& state,
                                                                           const http::fields& headers,
                                                                           const PathParams& params) {
  auto caller = co_await authenticate(state, headers);
  if (!caller) co_return std::unexpected(caller.error());
  if (auto ok = require_admin(*caller); !ok) co_return std::unexpected(ok.error());
  auto name = resolve_database(*caller, params);
  if (!name) co_return std::unexpected(name.error());
  // Opened only to learn whether it can be; the handle goes with this statement and callers get
  // just the name.
  if (auto db = open_writable_database(*state, *name); !db) co_return std::unexpected(db.error());
  co_return std::move(*name);
}

Handler flow_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto name = co_await flow_admin_database(state, req.headers, req.params);
    if (!name) co_return error_note_response(name.error());
    // Comes after the checks, so a refused request never starts a reader.
    watch_flow(state, *name, co_await asio::this_coro::executor);
    // A query that does not parse counts as empty, so the defaults below apply.
    const QueryMap query = parse_query_strict(req.query).value_or(QueryMap{});
    if (auto bad = trailing_text_in_number(query, {"seconds", "after"}))
      co_return error_note_response({std::move(*bad), sqlstate::invalid_parameter_value});
    // A "seconds" of 60 stays 60, while 900 or no value gives 300.
    const std::uint64_t window =
        std::min(parse_optional_u64(query_value(query, "seconds")).value_or(flow_window_seconds), flow_window_seconds);
    // Ids start at 1, so the default 0 filters nothing out.
    const std::uint64_t after = parse_optional_u64(query_value(query, "after")).value_or(0);
    std::vector<SharedEvent> events = recent_flow_events(*state->flows, *name, window);
    std::erase_if(events, [after](const SharedEvent& e) { return e->id <= after; });
    // The list is oldest first, so the cut takes the front: of 5200 events the first 200 go and
    // the newest 5000 stay.
    if (events.size() > flow_answer_events)
      events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(flow_answer_events));
    json::JsonValue::Array list;
    list.reserve(events.size());
    for (const SharedEvent& e : events) list.push_back(e->to_json());
    json::JsonObject answer;
    answer.set("events", json::JsonValue(std::move(list)));
    answer.set("now", json::JsonValue(unix_now_millis()));
    co_return json_reply(http::status::ok, json::JsonValue(std::move(answer)).dump());
  };
}

}  // namespace tarvik::server
