#pragma once

// How many connections one listener keeps open at once. Past its cap a listener answers a new
// connection with its protocol's refusal and closes it, so that a flood of idle connections
// costs the other listeners nothing: every listener has its own cap, and at start the
// descriptor limit is raised to what all the caps need together.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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

// How many connections one client address may hold on a listener before they log in (for HTTP:
// before their first request). One address opening connections and sending nothing fills its
// own share only; once a connection logs in it gives its place back, and the listener's cap
// alone bounds it.
class AddressCap {
 public:
  explicit AddressCap(std::size_t limit) : limit_(limit) {}
  std::size_t limit() const { return limit_; }

  // A place for one more connection of the address, held until the last copy goes; null at
  // the cap.
  std::shared_ptr<void> take(const std::string& address);

 private:
  struct Counts {
    std::mutex mu;
    std::unordered_map<std::string, std::size_t> open;
  };
  std::size_t limit_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

inline constexpr std::string_view too_many_pending_text =
    "too many connections from this address that have not logged in; try again shortly";

// The address part of an endpoint, the key of its AddressCap share.
std::string endpoint_address(const boost::asio::ip::tcp::endpoint& endpoint);

// Writes what the socket takes of a refusal at once, without waiting, and closes it.
void refuse_connection(boost::asio::ip::tcp::socket& socket, std::string_view answer);

// A failed accept (out of descriptors, most often) is tried again after a pause rather than at
// once, which would take a whole core while the descriptors stay gone.
boost::asio::awaitable<void> pause_after_failed_accept(boost::asio::any_io_executor ex);

// Descriptors kept beside the connections: store files, journals, the blocking pool's files.
inline constexpr std::size_t descriptor_reserve = 4096;

// The cap per listener that `listeners` listeners fit under an open-file limit with the reserve
// kept: `wanted`, or less when the limit cannot hold that many (never below 1).
std::size_t fit_connection_cap(std::size_t wanted, std::size_t listeners, std::uint64_t open_file_limit);

// Raises the soft limit of open descriptors to the hard limit and returns the cap per listener
// that fits under it, logging when that is below `wanted`.
std::size_t raise_descriptor_limit(std::size_t wanted, std::size_t listeners);

}  // namespace tarvik::server
