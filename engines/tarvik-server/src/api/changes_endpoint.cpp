// The SQL change feed endpoint: a page of a database's stored change records after a
// sequence number, for an admin caller.

#include <algorithm>

#include "api/api_handlers.hpp"
#include "endpoint/named_database.hpp"
#include "flow/change_event.hpp"
#include "flow/flow_access.hpp"
#include "http/query_string.hpp"
#include "runtime/runtime.hpp"
#include "stream/change_records.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

namespace {

// The page size when the query yields no limit; the read job caps a larger one at 1000.
constexpr std::uint64_t default_changes_limit = 100;

// The old row, the new row and the SQL text are optional in a record. An absent one leaves its
// member out instead of writing null, so a reader has to test for the member.
json::JsonValue change_json(const values::Change& c) {
  json::JsonObject o;
  o.set("seq", json::JsonValue(c.seq));
  o.set("commit", json::JsonValue(c.commit));
  o.set("at", json::JsonValue(c.at));
  o.set("table", json::JsonValue(c.table));
  o.set("op", json::JsonValue(c.op));
  if (c.old_row) o.set("old", *c.old_row);
  if (c.new_row) o.set("new", *c.new_row);
  if (c.sql) o.set("sql", json::JsonValue(*c.sql));
  return json::JsonValue(std::move(o));
}

}  // namespace

Handler changes_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    // Parsed before the caller is checked, so a malformed query string gets a plain-text 400
    // whoever sent it. The numbers in it are checked only after access is granted.
    auto query = parse_query_strict(req.query);
    if (!query)
      co_return text_reply(http::status::bad_request, "Failed to deserialize query string: " + query.error());
    auto name = co_await flow_admin_database(state, req.headers, req.params);
    if (!name) co_return error_note_response(name.error());
    if (auto bad = trailing_text_in_number(*query, {"since", "limit"}))
      co_return error_note_response({std::move(*bad), sqlstate::invalid_parameter_value});
    const std::uint64_t since = parse_optional_u64(query_value(*query, "since")).value_or(0);
    const std::uint64_t limit = parse_optional_u64(query_value(*query, "limit")).value_or(default_changes_limit);
    // Captures by value because the job runs on a pool thread; the shared pointer keeps the state
    // alive for it.
    auto read = [state, database = *name, since, limit]() -> std::expected<std::vector<values::Change>, ErrorNote> {
      // A spread database's change records are kept by its home's share, not the local record.
      auto db = open_named_database(*state, database);
      if (!db) return std::unexpected(db.error());
      // The cap is applied in 64 bits, before the cast, so a huge limit cannot wrap: 5000 asks for
      // 1000 records, 20 for 20.
      auto changes = db->read_changes(since, static_cast<std::size_t>(std::min<std::uint64_t>(limit, 1000)));
      if (!changes) return std::unexpected(note_of(std::move(changes.error())));
      return std::move(*changes);
    };
    auto changes = co_await on_blocking_pool(*state->blocking, std::move(read));
    if (!changes) co_return error_note_response(changes.error());
    // A page that went on past the gap would read as if nothing were missing.
    if (auto gap = trimmed_changes_note(since, *changes)) co_return error_note_response(std::move(*gap));
    json::JsonValue::Array list;
    for (const values::Change& c : *changes) list.push_back(change_json(c));
    json::JsonObject answer;
    // The cursor for the next request's `since`: a page ending at sequence 57 gives 57, and an
    // empty page hands back the value it was asked with, so a polling client keeps its place.
    answer.set("last", json::JsonValue(changes->empty() ? since : changes->back().seq));
    answer.set("changes", json::JsonValue(std::move(list)));
    co_return json_reply(http::status::ok, json::JsonValue(std::move(answer)).dump());
  };
}

}  // namespace tarvik::server
