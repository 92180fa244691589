#pragma once

// The extended query messages: Parse, Bind, Describe, Execute and Close. Each handler reads the
// message body and appends its answer (or an ErrorResponse) to the output buffer; a body whose
// fields cannot be read is a WireError that ends the connection without an answer.
//
// Parse parses the statement with the database's engine and keeps it: its parameter count is
// the highest $n of the parsed statement, and Execute runs what Parse parsed. A text that does
// not parse is kept as text and fails at Execute. The shape of a result is known only once it
// runs: a portal's statement runs at its first Describe or Execute; Describe keeps the result
// so the next Execute sends the rows that the description announced, without running the
// statement twice.

#include <cstddef>
#include <string_view>

#include "tarvik-server/wire/backend.hpp"
#include "tarvik-server/wire/frontend.hpp"
#include "wire/wire_session.hpp"

namespace tarvik::server {

// The highest n of the "$n" in the text (quotes are not skipped; numbers past 64 bits are
// ignored); 0 when there is none. For statements whose engine does not count their parameters.
std::size_t pg_count_parameters(std::string_view text);

// Bind and Close only touch the session's maps; Parse parses with the engine, and Describe
// and Execute may run the statement, so they belong on the blocking pool.
WireResult<void> handle_parse(WireSession& session, std::string_view body, OutputBuffer& out);
WireResult<void> handle_bind(WireSession& session, std::string_view body, OutputBuffer& out);
WireResult<void> handle_describe(WireSession& session, std::string_view body, OutputBuffer& out);
WireResult<void> handle_execute(WireSession& session, std::string_view body, OutputBuffer& out);
WireResult<void> handle_close(WireSession& session, std::string_view body, OutputBuffer& out);

}  // namespace tarvik::server
