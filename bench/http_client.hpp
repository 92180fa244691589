// A bare keep-alive HTTP/1.1 client for the load drivers: one blocking socket per thread, so
// that the figures measure the server and not a client library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tarvik_bench {

inline int connect_to(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

// One request and its whole answer, which must carry a Content-Length; true for a 200 or 201.
// `buf` holds the answer, head and body, afterwards.
inline bool round_trip(int fd, const std::string& request, std::string& buf) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  buf.clear();
  char chunk[65536];
  std::size_t head_end = std::string::npos, length = 0;
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = buf.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      auto cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > head_end) cl = buf.find("content-length: ");
      if (cl == std::string::npos || cl > head_end) return false;
      length = std::stoul(buf.substr(cl + 16));
    }
    if (buf.size() >= head_end + 4 + length) return buf.compare(9, 3, "200") == 0 || buf.compare(9, 3, "201") == 0;
  }
}

inline std::string request(const std::string& method, const std::string& target, const std::string& key,
                           const std::string& body = {}) {
  return method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " + key +
         "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace tarvik_bench
