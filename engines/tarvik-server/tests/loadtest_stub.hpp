#pragma once

// A small HTTP and HTTPS server on 127.0.0.1 for the load-test client tests: it answers each
// request with what the test's handler says and closes the connection. The HTTPS form uses a
// self-signed certificate (for 127.0.0.1 and localhost) written to a file the client trusts.

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loadtest/http_agent.hpp"
#include "tarvik-json/writer.hpp"
#include "tarvik_process.hpp"

namespace tarvik_test {

struct StubRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct StubAnswer {
  int status = 200;
  std::string body;
};

// A self-signed certificate for 127.0.0.1 and localhost, and its key, as PEM files.
void write_stub_certificate(const std::filesystem::path& cert, const std::filesystem::path& key);

class StubServer {
 public:
  using Handler = std::function<StubAnswer(const StubRequest&)>;
  // With a certificate and key: HTTPS.
  explicit StubServer(Handler handler, std::filesystem::path cert = {}, std::filesystem::path key = {});
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  unsigned short port() const { return port_; }
  std::string url() const;
  std::vector<StubRequest> requests() const;

 private:
  void serve();
  void answer(int fd);

  Handler handler_;
  void* tls_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<StubRequest> seen_;
  std::thread thread_;
};

// A chat-completions stub on loopback over HTTPS with a certificate the client is told to
// trust; it plays the answers it is given, one a request, the last one again.
class AiStub {
 public:
  explicit AiStub(std::deque<StubAnswer> answers) : answers_(std::move(answers)) {
    write_stub_certificate(dir_.path() / "cert.pem", dir_.path() / "key.pem");
    stub_ = std::make_unique<StubServer>(
        [this](const StubRequest&) {
          std::lock_guard lock(mu_);
          StubAnswer a = answers_.front();
          if (answers_.size() > 1) answers_.pop_front();
          return a;
        },
        dir_.path() / "cert.pem", dir_.path() / "key.pem");
  }
  std::string url() const { return stub_->url(); }
  tarvik::server::AgentTrust trust() const { return {dir_.path() / "cert.pem", true}; }
  std::vector<StubRequest> requests() const { return stub_->requests(); }

 private:
  TempDir dir_;
  std::mutex mu_;
  std::deque<StubAnswer> answers_;
  std::unique_ptr<StubServer> stub_;
};

// A chat-completions answer whose message is `content`.
// Creates the "loadtest" database that a run made in the test's own process writes into; the
// answer's status.
inline int make_loadtest_database(tarvik_test::Server& server) {
  return tarvik_test::bearer_request(server.port(), "POST", "/v1/databases", server.admin_key(), R"({"name":"loadtest"})",
                                     {{"content-type", "application/json"}})
      .status;
}

inline std::string completion(std::string_view content, std::string_view extra = R"(,"finish_reason":"stop")") {
  std::string c;
  tarvik::json::write_json_string(c, content);
  return R"({"choices":[{"message":{"role":"assistant","content":)" + c + "}" + std::string(extra) +
         R"(}],"usage":{"prompt_tokens":11,"completion_tokens":7}})";
}

}  // namespace tarvik_test
