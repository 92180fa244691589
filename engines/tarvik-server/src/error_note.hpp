#pragma once

// Every failure of the HTTP API that reaches a client is an ErrorNote; its code chooses the
// status and its body is {"error":{"code","message"}}.

#include <string>
#include <string_view>

#include <boost/beast/http/status.hpp>

#include "http.hpp"

namespace tarvik::server {

struct ErrorNote {
  std::string message;
  std::string_view code;  // a constant of the failing code, not owned
};

http::status status_of_code(std::string_view code);
Reply error_note_response(ErrorNote note);

inline ErrorNote no_such_endpoint_note() { return {"no such endpoint", "404"}; }

}  // namespace tarvik::server
