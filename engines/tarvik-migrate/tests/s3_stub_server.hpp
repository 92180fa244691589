/*
 * Listens on a loopback port the kernel picks and, on a background thread, takes connections one
 * at a time. For each it reads one whole request, passes it to the test's handler, records it,
 * writes the answer and closes. The test thread meanwhile reads the recorded requests as copies
 * under the mutex. As there is a single serving thread, a handler that blocks holds up all later
 * requests and the destructor too.
 */
#pragma once

// A scripted HTTP server on a loopback port for the S3 client's tests: each request (method,
// path, query, headers, body) goes to the test's handler, whose answer is sent back with
// "connection: close". It serves what a real endpoint is hard to make answer: refused
// subresources, version listings, failing parts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace s3_test {

struct StubRequest {
  std::string method, path, query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct StubAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class StubServer {
 public:
  using Handler = std::function<StubAnswer(const StubRequest&)>;
  explicit StubServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 from the zeroing, so the kernel picks a free one, which getsockname() reads
    // back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket listens and port_ is set.
    thread_ = std::thread([this] { serve(); });
  }
  ~StubServer() {
    // Order matters: shutdown() makes a waiting accept() fail on Linux, so serve() returns; join()
    // before it could wait forever.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<StubRequest> requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // "METHOD path?query" of every request so far.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    return out;
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    std::string in;
    char buf[65536];
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t r = ::read(c, buf, sizeof buf);
      // A client that closes before its head is complete is neither handled nor recorded.
      if (r <= 0) return;
      in.append(buf, static_cast<std::size_t>(r));
    }
    StubRequest req;
    const std::string head = in.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    // First and last space: "GET /b/k?x=1 HTTP/1.1" gives method "GET", path "/b/k" and query
    // "x=1", with percent-escapes left as sent.
    const auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    if (auto q = target.find('?'); q != std::string::npos) {
      req.query = target.substr(q + 1);
      target.resize(q);
    }
    req.path = target;
    for (std::size_t at = line_end + 2; at < head.size();) {
      auto e = head.find("\r\n", at);
      // The last header has no CRLF here, since head ends before the blank line.
      if (e == std::string::npos) e = head.size();
      const std::string line = head.substr(at, e - at);
      if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        req.headers[name] = value;
      }
      at = e + 2;
    }
    // The reads above may already have brought part of the body.
    req.body = in.substr(head_end + 4);
    const std::size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    while (req.body.size() < length) {
      const ssize_t r = ::read(c, buf, sizeof buf);
      if (r <= 0) return;
      req.body.append(buf, static_cast<std::size_t>(r));
    }
    StubAnswer answer = handler_(req);
    {
      // Recorded before the answer is written, so a client that has its answer finds its request
      // in requests(). The handler ran without the lock and may call requests(), which then lacks
      // the current one.
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(req));
    }
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nconnection: close\r\ncontent-length: " +
                      std::to_string(answer.body.size()) + "\r\n";
    for (const auto& [k, v] : answer.headers) out += k + ": " + v + "\r\n";
    out += "\r\n" + answer.body;
    // write() may take only part of a long answer.
    for (std::size_t sent = 0; sent < out.size();) {
      const ssize_t w = ::write(c, out.data() + sent, out.size() - sent);
      if (w <= 0) return;
      sent += static_cast<std::size_t>(w);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<StubRequest> seen_;
};

}  // namespace s3_test
