/*
 * Waits for, reads and writes bytes on a bare socket descriptor, and asks the kernel how much the
 * peer has acknowledged. The one place that blocks is the timed ppoll; the reads and writes pass
 * MSG_DONTWAIT, whatever mode the descriptor is in.
 */
#include "http/socket_wait.hpp"

// The kernel's own tcp_info: the C library's copy lacks the acknowledged byte count.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace tarvik::server {

SocketWait wait_for_bytes(int fd, std::chrono::microseconds wait, char* into, std::size_t capacity,
                          std::size_t& got) {
  got = 0;
  pollfd p{fd, POLLIN, 0};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
  // The nanosecond part has to stay below one second, hence the split: 2,500,000 microseconds
  // become 2 s and 500,000,000 ns.
  const timespec limit{static_cast<time_t>(secs.count()),
                       static_cast<long>(std::chrono::nanoseconds(wait - secs).count())};
  const int ready = ::ppoll(&p, 1, &limit, nullptr);
  if (ready < 0 && errno != EINTR) return SocketWait::failed;
  if (ready <= 0) return SocketWait::quiet;
  ssize_t n;
  do {
    n = ::recv(fd, into, capacity, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    got = static_cast<std::size_t>(n);
    return SocketWait::bytes;
  }
  if (n == 0) return SocketWait::closed;
  return errno == EAGAIN || errno == EWOULDBLOCK ? SocketWait::quiet : SocketWait::failed;
}

bool send_without_waiting(int fd, std::string& bytes) {
  std::size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = errno == EAGAIN || errno == EWOULDBLOCK;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Runs after a failure too, so bytes the socket already took are not sent again by a later call.
  bytes.erase(0, done);
  return ok;
}

std::optional<std::uint64_t> acknowledged_bytes(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  // The kernel sets size to what it filled in; a shorter structure would leave the field at its
  // initial zero, which would pass for a real count.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
    return std::nullopt;
  return info.tcpi_bytes_acked;
}

}  // namespace tarvik::server
