#pragma once

// A small HTTP and HTTPS server on 127.0.0.1 for the load-test client tests: it answers each
// request with what the test's handler says and closes the connection. The HTTPS form uses a
// self-signed certificate (for 127.0.0.1 and localhost) written to a file the client trusts.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace tarvik_test
