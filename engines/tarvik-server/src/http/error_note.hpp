#pragma once

// Every failure of the HTTP API that reaches a client is an ErrorNote; its code chooses the
// status and its body is {"error":{"code","message"}}.

#include <string>
#include <string_view>

#include <boost/beast/http/status.hpp>

#include "http/http.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

struct ErrorNote {
  std::string message;
  std::string code;
};

http::status status_of_code(std::string_view code);
Reply error_note_response(ErrorNote note);
// What the request log records of an error answer: the code and the message, less any value
// that the reader of a request body quoted from it.
std::string error_log_note(std::string_view code, std::string_view message);

// An engine failure as it reaches the client: its own SQLSTATE and message.
inline ErrorNote note_of(values::SqlError e) { return {std::move(e.message), std::move(e.code)}; }
inline ErrorNote internal_error_note() { return {"internal error", sqlstate::internal_error}; }

inline ErrorNote no_such_endpoint_note() { return {"no such endpoint", "404"}; }
// A server that cannot tell yet (a cluster member catching up after its start): worth trying
// again shortly, and never counted as a failed login.
inline ErrorNote not_ready_note() { return {"not ready; try again", "57P03"}; }

}  // namespace tarvik::server
