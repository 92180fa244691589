#pragma once

// A blocking thread that has answered a connection (an HTTP request served whole on the pool,
// a PostgreSQL statement) waits a moment on the socket for the client's next bytes and serves
// them without handing the connection back to its I/O thread and out again: a client that
// sends one request after another then costs one wake-up per request instead of three. These
// are the waits and writes such a thread makes on the bare descriptor, outside the io_context.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tarvik::server {

// Long enough for a loaded client's turn-around on loopback, short enough that a quiet
// connection gives its thread back at once.
inline constexpr auto linger_wait = std::chrono::microseconds(1000);
// A busy connection still goes back to its I/O thread now and then, so that a job of the pool
// always ends (the pool's threads are joined when the server stops).
inline constexpr int max_linger_rounds = 256;

// How many blocking threads of one kind of connection wait on sockets at a time, so that the
// pool keeps most of its threads for the engines however many connections are busy.
class LingerSlots {
 public:
  explicit LingerSlots(int max) : max_(max) {}
  // A place to wait in, or false when all are taken; given back by leave.
  bool enter() {
    if (taken_.fetch_add(1, std::memory_order_relaxed) < max_) return true;
    taken_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  void leave() { taken_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  const int max_;
  std::atomic<int> taken_{0};
};

enum class SocketWait { bytes, quiet, closed, failed };
// Waits at most `wait` for bytes on `fd` and reads what has arrived, up to `capacity`, into
// `into`; `got` is how many (bytes). `failed` leaves the error in errno.
SocketWait wait_for_bytes(int fd, std::chrono::microseconds wait, char* into, std::size_t capacity,
                          std::size_t& got);

// How many bytes the peer of a TCP socket has acknowledged since the connection opened, as the
// kernel counts them; none when the count cannot be read.
std::optional<std::uint64_t> acknowledged_bytes(int fd);

// Sends what the socket takes now, without waiting, and cuts it off `bytes`; false (errno set)
// when the socket failed. What it did not take stays.
bool send_without_waiting(int fd, std::string& bytes);

}  // namespace tarvik::server
