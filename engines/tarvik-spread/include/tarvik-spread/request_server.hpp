#pragma once

// The answering side of the requests between members: reads one request, runs it on this
// member's share of the named database, and writes the reply. A request that does not read is
// answered with a call-level failure carrying the reader's message, not with a reply; an
// operation's failure is a reply {"Err":{"code","message"}} with its own code and text.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarvik-mesh/node/node.hpp"
#include "tarvik-spread/requests.hpp"
#include "tarvik-spread/spread_store.hpp"

namespace tarvik::spread {

// This member's share of a database, opened on first use and kept by the caller's registry.
using StoreOpener = std::function<SqlResult<std::shared_ptr<SpreadStore>>(const std::string& db)>;
// Runs an API request passed from another member through this server's own router; a failure
// text is answered as 08006.
using PassedRunner = std::function<std::expected<Answer, std::string>(const Passed&)>;

// The database homed on this member that a login's password opens; the refusal is answered
// with its own code.
using LoginChecker = std::function<SqlResult<std::string>(const req::Login&)>;

mesh::CallOutcome serve_spread_request(std::string_view body, const StoreOpener& open_store,
                                       const PassedRunner& run_passed, const LoginChecker& check_login = {});

// This member's share of a database if it is open already, else null.
using StoreFinder = std::function<std::shared_ptr<SpreadStore>(const std::string& db)>;
// The most keys (GetMany) or checks (Validate) of a request answered on the connection's
// thread; larger ones are long enough to go to the blocking pool.
inline constexpr std::size_t kAnsweredAtOnceMost = 64;

// The answer serve_spread_request would give, when it can be given without waiting: a Get, a
// GetMany of few keys or a Validate of few key checks, on a share open already, whose rows no
// prepared transaction holds and whose layout is not behind the asked one. None otherwise
// (nothing was run): the request goes to serve_spread_request on a thread that may block.
std::optional<mesh::CallOutcome> serve_spread_request_now(std::string_view body, const StoreFinder& find_store);

}  // namespace tarvik::spread
