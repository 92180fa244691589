#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarvik-json/value.hpp"

namespace tarvik::server {

struct AppState;
struct FlowHub;

// The task that turns a watched database's SQL change records into "write" and "change"
// events, from the newest change at its start on; it ends once the watch runs out or the
// database is gone. Started only by watch_flow, which keeps it to one per database.
boost::asio::awaitable<void> flow_change_reader(std::shared_ptr<AppState> state, std::string database,
                                                std::shared_ptr<FlowHub> hub);

// The row's "id" member as text (a string as it is, any other value as compact JSON), cut to
// 64 characters; none when the value is no object or has no "id".
std::optional<std::string> event_id_text(const json::JsonValue& value);
// The names of new's members that old lacks or holds another value for, by name, joined with
// ", " and cut to 200 characters; none unless both are objects and some name differs.
std::optional<std::string> changed_columns(const json::JsonValue* old_row, const json::JsonValue* new_row);

}  // namespace tarvik::server
