#pragma once

// The load test's client of the server's own HTTP API. Every request carries the run's key
// (or another credential a caller passes) and goes through the router, the authentication
// and the engines like any client's. Results are the answer's JSON or an error text that
// begins with the server's SQLSTATE.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loadtest/http_agent.hpp"
#include "tarvik-json/value.hpp"

namespace tarvik::server {

using ClientResult = std::expected<json::JsonValue, std::string>;

// How an answer body reads: empty or not UTF-8 is null, JSON is its value, anything else the
// text as a JSON string.
json::JsonValue answer_value(const HttpAnswer& answer);
// "{code} {message}" of an error answer: the error object's "code" when it is a text, else
// `code_fallback`; its "message" when a text, else the whole value as compact JSON.
std::string answer_error_text(const json::JsonValue& value, std::string_view code_fallback);

// What the method and body become: GET and DELETE without a body, POST and PUT with their
// JSON body, anything else (also POST or PUT without a body) a POST with an empty body.
struct WireRequest {
  std::string method;
  std::optional<std::string> body;
};
WireRequest wire_request(std::string_view method, const std::optional<json::JsonValue>& body);

// Whether an error text is worth another attempt: a busy writer slot or a serialization
// failure.
inline bool busy_error(std::string_view error) {
  return error.size() >= 5 && (error.starts_with("55P03") || error.starts_with("40001"));
}

using Pause = std::function<void(std::chrono::milliseconds)>;
inline void sleep_pause(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

// Calls `call` until it gives anything but a busy error: at most 20 pauses, from 100 ms
// doubling to at most 2000 ms, then one last attempt whose outcome is returned as it is.
template <class F>
auto retry_busy(F&& call, const Pause& pause = sleep_pause) -> decltype(call()) {
  std::chrono::milliseconds wait{100};
  for (int left = 20; left > 0; --left) {
    auto outcome = call();
    if (outcome || !busy_error(outcome.error())) return outcome;
    pause(wait);
    wait = std::min(wait * 2, std::chrono::milliseconds{2000});
  }
  return call();
}

// The commerce and social workloads' client: the server's base URL, the run's key and a pool
// of agents. One agent serves one request at a time, so every thread of a run takes an idle
// agent from the pool (or makes one) for its request and hands it back after; at most 256
// idle agents, each with its open connection, are kept.
class LoadClient {
 public:
  LoadClient(std::string base_url, std::string key, AgentTrust trust, std::string database = "loadtest");

  // A 55P03 answer is tried up to three more times after 250 × k ms and a random 0 to 249 ms.
  ClientResult request(const std::optional<std::string>& other_key, std::string_view method, std::string_view path,
                       const std::optional<json::JsonValue>& body);
  ClientResult db_request(std::string_view method, std::string_view path, const std::optional<json::JsonValue>& body);
  ClientResult query(std::string_view sql);
  ClientResult transaction(const std::vector<std::string>& statements);
  ClientResult tx_query(std::string_view tx_id, std::string_view sql);
  ClientResult query_with_retry(std::string_view sql, const Pause& pause = sleep_pause);
  ClientResult transaction_with_retry(const std::vector<std::string>& statements, const Pause& pause = sleep_pause);

  // One request with a raw body and headers of the caller's, under the run's key; no retry,
  // the answer whatever its status.
  std::expected<HttpAnswer, std::string> send_raw(std::string_view method, std::string_view path,
                                                  std::vector<std::pair<std::string, std::string>> headers,
                                                  std::optional<std::string_view> body);

  const std::string& base_url() const { return base_url_; }
  const std::string& database() const { return database_; }

 private:
  std::unique_ptr<HttpAgent> take_agent();
  void give_back(std::unique_ptr<HttpAgent> agent);

  std::string base_url_;
  std::string key_;
  std::string database_;
  AgentTrust trust_;
  std::mutex pool_mu_;
  std::vector<std::unique_ptr<HttpAgent>> idle_;
};

// {"sql": text}
json::JsonValue sql_body(std::string_view sql);
// {"statements": [{"sql": text}, ...]}
json::JsonValue statements_body(const std::vector<std::string>& statements);

}  // namespace tarvik::server
