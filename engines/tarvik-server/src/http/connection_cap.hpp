#pragma once

// How many connections one listener keeps open at once. Past its cap a listener answers a new
// connection with its protocol's refusal and closes it, so that a flood of idle connections
// costs the other listeners nothing: every listener has its own cap, and at start the
// descriptor limit is raised to what all the caps need together.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tarvik::server {

class ConnectionCap {
 public:
  explicit ConnectionCap(std::size_t limit) : limit_(limit) {}
  std::size_t limit() const { return limit_; }

  // A place for one more connection, held until the last copy goes; null at the cap.
  std::shared_ptr<void> take();

 private:
  std::size_t limit_;
  std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// Writes what the socket takes of a refusal at once, without waiting, and closes it.
void refuse_connection(boost::asio::ip::tcp::socket& socket, std::string_view answer);

// A failed accept (out of descriptors, most often) is tried again after a pause rather than at
// once, which would take a whole core while the descriptors stay gone.
boost::asio::awaitable<void> pause_after_failed_accept(boost::asio::any_io_executor ex);

// Raises the soft limit of open descriptors toward `wanted` (never above the hard limit, never
// lowering it); logs when the hard limit keeps it below.
void raise_descriptor_limit(std::size_t wanted);

}  // namespace tarvik::server
