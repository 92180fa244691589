/*
 * Takes a stream request from its credentials to an open stream log, and reads the loosely typed
 * numbers and texts that come with it. Access goes from caller to rights to database name in the
 * coroutine, and only then to the blocking pool, where the database and its log are opened.
 * Failures on that path come back as an ErrorNote for the handler to answer. The query readers
 * fall back to a default on malformed input instead, and the JSON readers return an empty
 * optional, so their callers decide whether a missing number is an error.
 */
#include "stream/stream_access.hpp"

#include <charconv>

#include "access/caller.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "kafka/stream_logs.hpp"

namespace tarvik::server {

// The engine is asked for the database before the log is, so a name it does not know returns here
// and never reaches log_for.
std::expected<std::shared_ptr<stream::StreamLog>, ErrorNote> stream_log_for(AppState& state,
                                                                             const std::string& database) {
  if (!state.engine) return std::unexpected(ErrorNote{"database \"" + database + "\" does not exist", sqlstate::invalid_catalog_name});
  if (auto db = state.engine->database(database); !db) return std::unexpected(note_of(std::move(db.error())));
  auto log = state.stream_logs->log_for(database);
  if (!log) return std::unexpected(ErrorNote{std::move(log.error()), sqlstate::io_error});
  return std::move(*log);
}

asio::awaitable<std::expected<StreamAccess, ErrorNote>> stream_request_access(std::shared_ptr<AppState> state,
                                                                             const Request& request) {
  auto caller = co_await authenticate(state, request.headers);
  if (!caller) co_return std::unexpected(caller.error());
  if (auto ok = require_admin(*caller); !ok) co_return std::unexpected(ok.error());
  auto name = resolve_database(*caller, request.params);
  if (!name) co_return std::unexpected(name.error());
  // The work runs on the pool and holds its own copies of the state and the name; the name outside
  // is moved into the result afterwards. The writable check comes first, so a refused database
  // gets no stream log opened.
  auto open = [state, name = *name]() -> NoteResult<std::shared_ptr<stream::StreamLog>> {
    if (auto db = open_writable_database(*state, name); !db) return std::unexpected(db.error());
    return stream_log_for(*state, name);
  };
  auto log = co_await run_stream_work(*state, std::move(open));
  if (!log) co_return std::unexpected(log.error());
  co_return StreamAccess{std::move(*name), std::move(*log)};
}

std::expected<std::string, ErrorNote> path_param(const PathParams& params, std::string_view name) {
  // The router has resolved the segment's escapes already: a group "a/b" travels as "a%2Fb".
  if (auto it = params.find(name); it != params.end()) return it->second;
  return std::unexpected(ErrorNote{"name the " + std::string(name), sqlstate::invalid_parameter_value});
}

namespace {

// Digits only, the whole text, within 64 unsigned bits.
std::optional<std::uint64_t> decimal_u64(std::string_view digits) {
  // from_chars takes no sign for an unsigned type and stops at the first other character, so "12x"
  // is caught by the end check and 18446744073709551616 by the error code.
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

std::uint64_t query_u64(const QueryMap& query, std::string_view name, std::uint64_t fallback) {
  auto it = query.find(name);
  if (it == query.end()) return fallback;
  std::string_view v = it->second;
  // One plus is dropped and a digit must follow: "+5" gives 5, while "++5", "+-5" and "5x" give
  // the fallback, as does a number beyond 64 bits.
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.front() < '0' || v.front() > '9') return fallback;
  return decimal_u64(v).value_or(fallback);
}

std::int64_t query_from(const QueryMap& query) {
  auto it = query.find("from");
  if (it == query.end()) return 0;
  std::string_view v = it->second;
  bool negative = false;
  if (v.starts_with('+') || v.starts_with('-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || v.front() < '0' || v.front() > '9') return 0;
  // The magnitude is read unsigned and the sign applied after, because the smallest signed value
  // has a magnitude of 2^63, one more than the largest positive value.
  auto magnitude = decimal_u64(v);
  if (!magnitude) return 0;
  constexpr std::uint64_t max_positive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) return *magnitude <= max_positive ? static_cast<std::int64_t>(*magnitude) : 0;
  if (*magnitude > max_positive + 1) return 0;
  // The unsigned subtraction wraps, and the cast turns it into the negative number: 5 becomes
  // 2^64-5, which is -5, and 2^63 becomes the signed minimum without a signed overflow.
  return static_cast<std::int64_t>(0 - *magnitude);
}

ErrorNote stream_note(const stream::StreamError& e) {
  auto n = stream::to_error_note(e);
  return {std::move(n.message), std::move(n.code)};
}

std::expected<json::JsonValue, ErrorNote> parse_json_body_value(std::string_view body,
                                                                std::vector<std::string_view>* inexact) {
  auto v = inexact ? json::parse_json_value(body, *inexact) : json::parse_json_value(body);
  if (!v) return std::unexpected(ErrorNote{"invalid request body: " + v.error().to_string(), sqlstate::protocol_violation});
  return std::move(*v);
}

Reply json_value_reply(const json::JsonValue& value, http::status status) { return json_reply(status, value.dump()); }

std::optional<std::int64_t> json_i64(const json::JsonValue* v) {
  // An integer may be held as I64 or as U64, so both kinds are looked at. 9223372036854775808 is a
  // U64 beyond the signed range and gives none, as do a null pointer and any other kind.
  if (!v) return std::nullopt;
  if (v->kind() == json::JsonValue::Kind::I64) return v->as_i64();
  if (v->kind() == json::JsonValue::Kind::U64 &&
      v->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->as_u64());
  return std::nullopt;
}

std::optional<std::uint64_t> json_u64(const json::JsonValue* v) {
  if (v && v->kind() == json::JsonValue::Kind::U64) return v->as_u64();
  return std::nullopt;
}

// Strings lose their quotes, so the setting values 1000 and "1000" give the same text.
std::string json_text_of(const json::JsonValue& v) { return v.is_string() ? v.as_string() : v.dump(); }

}  // namespace tarvik::server
