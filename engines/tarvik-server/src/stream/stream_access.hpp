#pragma once

// The common ground of the HTTP stream and consumer-group endpoints: the first step of every
// request (caller, rights, database, the database's stream log), the readers of path and query
// values they share, and how their engine work runs and answers.

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "access/access.hpp"
#include "runtime/app_state.hpp"
#include "http/error_note.hpp"
#include "http/http.hpp"
#include "http/query_string.hpp"
#include "runtime/runtime.hpp"
#include "tarvik-json/value.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::server {

struct StreamAccess {
  std::string database;
  std::shared_ptr<stream::StreamLog> log;
};

// Blocking: the database's stream log, opened on first use and shared afterwards.
std::expected<std::shared_ptr<stream::StreamLog>, ErrorNote> stream_log_for(AppState& state,
                                                                             const std::string& database);

// Only an admin credential with no run-as in force passes (admin keys and the console
// account), on a database that may be written; "system" is refused.
asio::awaitable<std::expected<StreamAccess, ErrorNote>> stream_request_access(std::shared_ptr<AppState> state,
                                                                             const Request& request);

// 22023 "name the {}" when the path has no such parameter.
std::expected<std::string, ErrorNote> path_param(const PathParams& params, std::string_view name);

// An unsigned decimal with at most one leading "+"; absent, empty or malformed gives `fallback`.
std::uint64_t query_u64(const QueryMap& query, std::string_view name, std::uint64_t fallback);
// "from": a signed decimal with at most one leading sign; absent or malformed gives 0.
std::int64_t query_from(const QueryMap& query);

ErrorNote stream_note(const stream::StreamError& e);

template <class T>
using NoteResult = std::expected<T, ErrorNote>;

// Runs engine work on the blocking pool. The work returns a StreamResult or a NoteResult; an
// exception that escapes it is answered XX000 "internal error".
template <class F>
auto run_stream_work(AppState& state, F work) -> asio::awaitable<NoteResult<typename std::invoke_result_t<F&>::value_type>> {
  using T = typename std::invoke_result_t<F&>::value_type;
  auto guarded = [work = std::move(work)]() mutable -> NoteResult<T> {
    try {
      auto r = work();
      if (!r) {
        if constexpr (std::is_same_v<typename decltype(r)::error_type, stream::StreamError>)
          return std::unexpected(stream_note(r.error()));
        else
          return std::unexpected(std::move(r.error()));
      }
      if constexpr (std::is_void_v<T>)
        return {};
      else
        return std::move(*r);
    } catch (...) {
      return std::unexpected(internal_error_note());
    }
  };
  co_return co_await on_blocking_pool(*state.blocking, std::move(guarded));
}

// The body as one free JSON value; 08P01 "invalid request body: {}" otherwise (an empty body
// too). With `inexact`, each number whose float is not the number written is added to it.
std::expected<json::JsonValue, ErrorNote> parse_json_body_value(std::string_view body,
                                                                std::vector<std::string_view>* inexact = nullptr);

// 200 (or the given status) with the value as compact JSON.
Reply json_value_reply(const json::JsonValue& value, http::status status = http::status::ok);

// The work on the blocking pool, answered as JSON with the status, or its error.
template <class F>
asio::awaitable<Reply> answer_work(AppState& state, F work, http::status status = http::status::ok) {
  auto answer = co_await run_stream_work(state, std::move(work));
  if (!answer) co_return error_note_response(answer.error());
  co_return json_value_reply(*answer, status);
}

// A JSON integer that fits a signed 64-bit number (not one written with a fraction or an exponent).
std::optional<std::int64_t> json_i64(const json::JsonValue* v);
// A JSON integer from 0 to 2^64-1.
std::optional<std::uint64_t> json_u64(const json::JsonValue* v);
// A string's content, or any other value's compact JSON text.
std::string json_text_of(const json::JsonValue& v);

}  // namespace tarvik::server
