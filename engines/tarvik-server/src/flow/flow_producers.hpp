#pragma once

// The flow events that the search task, the stream acknowledgements and the HTTP front
// publish, and the name a request's caller goes by in the flow's graph.

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

namespace tarvik::server {

struct AppState;

// Hex SHA-256 of a bearer API-key secret to the actor text found for it. Emptied when it holds
// more than 1000 entries as a new one comes; entries never expire otherwise, so a revoked key
// keeps its name here until then.
class ActorCache {
 public:
  std::optional<std::string> find(const std::string& digest);
  void store(const std::string& digest, const std::string& actor);

 private:
  std::shared_mutex mu_;  // looked at by every request that publishes a flow event
  std::unordered_map<std::string, std::string> map_;
};

// An "index" event: the search indexes of the database applied changes first..last.
void search_feed_event(AppState& state, const std::string& database, std::uint64_t first, std::uint64_t last,
                       std::uint64_t count);

// One "ack" event per acknowledged (partition, offset), in order.
void publish_ack_flow_events(AppState& state, const std::string& database, const std::string& stream,
                             const std::string& group,
                             const std::vector<std::pair<std::uint32_t, std::int64_t>>& messages);

// Who sent the request: "Wardhall" for the console (and for a request without a usable bearer
// credential), "a token" for a signed token, else the API key's name or "a key". May read the
// key store: call it on a blocking thread.
std::string request_actor(const boost::beast::http::fields& headers, AppState& state);

// What of a request's headers names its caller, kept apart so that the naming can wait until
// the answer has gone without a copy of every header.
struct RequestCaller {
  std::string authorization;  // the header's value; empty when it was not sent
  bool console = false;       // the console's own header was sent
};
RequestCaller request_caller(const boost::beast::http::fields& headers);
std::string request_actor(const RequestCaller& caller, AppState& state);

// Where a request's event goes: the database, the engine label and the area path; none for a
// request that reached no engine of a database.
struct RequestTarget {
  std::string database;
  std::string label;
  std::string area;
};

// Blocking: the "request" event of an answered request.
void publish_request_event(AppState& state, const RequestCaller& caller, const RequestTarget& target, double ms,
                           unsigned status);

}  // namespace tarvik::server
