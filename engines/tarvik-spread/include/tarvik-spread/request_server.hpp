#pragma once

// The answering side of the requests between members: reads one request, runs it on this
// member's share of the named database, and writes the reply. A request that does not read is
// answered with a call-level failure carrying the reader's message, not with a reply; an
// operation's failure is a reply {"Err":{"code","message"}} with its own code and text.

#include <expected>
#include <functional>
#include <memory>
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

mesh::CallOutcome serve_spread_request(std::string_view body, const StoreOpener& open_store,
                                       const PassedRunner& run_passed);

}  // namespace tarvik::spread
