#pragma once

// A blocking HTTP client over libcurl for the threads of a load-test run and the AI calls.
// One agent keeps its connections open between requests; it belongs to one thread at a time.
// Certificates are always verified: against the system's roots, or against the trust file
// given (the server's own certificate, a test's stub).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik::server {

struct AgentTrust {
  // The only trusted certificates when given; the system's roots otherwise.
  std::optional<std::filesystem::path> ca_file;
  // Whether the certificate must name the host of the URL. Cleared only for the server's own
  // certificate reached on a loopback address, where the name it carries cannot match.
  bool check_name = true;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
  bool body_cut = false;  // the body was longer than the limit and was not kept
};

class HttpAgent {
 public:
  HttpAgent(std::chrono::seconds timeout, AgentTrust trust = {});
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  // Requests sent after this give up, with `stopped_text` as their error, as soon as the flag
  // is set: a run that is told to stop must not wait out a service that does not answer.
  void stop_when(const std::atomic<bool>* flag) { stop_ = flag; }

  // Sends one request; a status of 400 or above is an answer like any other. The error is the
  // client's text for a request that got no answer.
  std::expected<HttpAnswer, std::string> send(std::string_view method, const std::string& url,
                                              const std::vector<std::pair<std::string, std::string>>& headers,
                                              std::optional<std::string_view> body, std::size_t max_body);

 private:
  void* curl_;
  std::chrono::seconds timeout_;
  AgentTrust trust_;
  const std::atomic<bool>* stop_ = nullptr;
};

inline constexpr std::string_view stopped_text = "the load test was stopped before the answer came";

// Whether the URL's host is a loopback address (127.0.0.0/8, ::1) or "localhost".
bool loopback_url(std::string_view url);

}  // namespace tarvik::server
