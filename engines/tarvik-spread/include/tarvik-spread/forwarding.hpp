#pragma once

// Passing an API request to the member that runs its database. Every member takes every
// request; one that names a spread database homed elsewhere (or an interactive transaction
// begun there) is passed whole to that member over the mesh, and its answer becomes this
// member's. These are the pieces that do not depend on the HTTP layer: where a path goes, what
// of a request is passed, and what the caller is told when the pass fails.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-mesh/node/node.hpp"
#include "tarvik-spread/requests.hpp"

namespace tarvik::spread {

inline constexpr std::size_t kLargestPassedBody = 11'534'336;
inline constexpr std::chrono::seconds kPassTimeLimit{300};
inline constexpr std::string_view kForwardedHeader = "x-tarvik-forwarded";
// The address of the client a passed request came from, as the forwarding member saw it; set by
// that member alone (a client's own is dropped), so that the home counts failed credentials per
// client, not all passed requests under one.
inline constexpr std::string_view kClientHeader = "x-tarvik-client";

// Interactive transactions begun through a pass: their later requests go to the same member.
// An entry idle for an hour goes at the next insertion.
class ForwardedTransactions {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kIdle{3600};

  std::optional<MemberId> home(const std::string& txid, Clock::time_point now = Clock::now());
  void remember(const std::string& txid, MemberId member, Clock::time_point now = Clock::now());

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<MemberId, Clock::time_point>> entries_;
};

// The member a path must go to, or none: "/v1/db/{db}/..." and "/v1/databases/{name}..." of a
// spread database homed on another member, "/v1/tx/{id}/..." of a transaction begun there.
std::optional<MemberId> forward_target(std::string_view path, MemberId me,
                                       const std::function<std::optional<MemberId>(const std::string&)>& spread_home,
                                       ForwardedTransactions& transactions);

// Whether the request's own member must serve it whatever its path names: already passed once,
// or a WebSocket, which stays with the member the client reached.
bool served_here(std::string_view path, bool carries_forwarded_header);

// POST "/v1/db/{db}/tx" exactly.
bool begins_interactive(std::string_view method, std::string_view path);

// The request as passed: framing headers and headers with bytes outside visible ASCII (tab
// allowed) left out, names in lower case.
Passed make_passed(std::string method, std::string uri, const std::vector<std::pair<std::string, std::string>>& headers,
                   std::string body);
// The home's response headers that come back: framing headers left out.
std::vector<std::pair<std::string, std::string>> passed_back_headers(
    const std::vector<std::pair<std::string, std::string>>& headers);

struct ForwardFailure {
  unsigned status = 503;
  std::string code;
  std::string message;
  friend bool operator==(const ForwardFailure&, const ForwardFailure&) = default;
};

// The home's answer, or what the client is told. A pass that may have reached the home
// without its answer coming back (time-out, the home stopped answering mid-way) has an
// outcome nobody knows: the client is told to check, not to run it again.
std::expected<Answer, ForwardFailure> forward_outcome(const mesh::CallOutcome& call);

// The status the client gets: the answer's own when it is 100-999, else 502.
unsigned client_status(const Answer& a);

// The id of a transaction that a 2xx answer to a begin names: {"id": "<text>", ...}.
std::optional<std::string> begun_transaction_id(std::string_view body);

}  // namespace tarvik::spread
