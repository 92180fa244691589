/*
 * Limits how many connections are open, in total and per address, and fits the total to the
 * process's descriptor limit. Both caps hand out a slot as a shared pointer whose deleter gives
 * the slot back, so a connection counts for as long as a copy of it lives. A null pointer means
 * the cap is full.
 */
#include "http/connection_cap.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/log.hpp"

namespace tarvik::server {

std::shared_ptr<void> ConnectionCap::take() {
  std::size_t now = open_->load(std::memory_order_relaxed);
  do {
    if (now >= limit_) return nullptr;
  } while (!open_->compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  auto open = open_;
  // The deleter holds the counter, not the cap, so a slot may outlive the cap that gave it.
  return std::shared_ptr<void>(open.get(), [open](void*) { open->fetch_sub(1, std::memory_order_relaxed); });
}

std::shared_ptr<void> AddressCap::take(const std::string& address) {
  std::lock_guard lock(counts_->mu);
  std::size_t& open = counts_->open[address];
  if (open >= limit_) {
    // Reached only with a limit of 0: the lookup above has just made this entry, and it must not
    // pile up.
    if (open == 0) counts_->open.erase(address);
    return nullptr;
  }
  ++open;
  auto counts = counts_;
  return std::shared_ptr<void>(counts.get(), [counts, address](void*) {
    std::lock_guard lock(counts->mu);
    auto it = counts->open.find(address);
    // Dropping an address at zero keeps the map to those with open connections.
    if (it != counts->open.end() && --it->second == 0) counts->open.erase(it);
  });
}

std::string endpoint_address(const boost::asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  // A v4 client on a dual-stack socket is the same client as on a v4 one.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

void refuse_connection(boost::asio::ip::tcp::socket& socket, std::string_view answer) {
  // Must neither block on a full send buffer nor raise SIGPIPE when the peer has gone; a lost
  // answer is accepted.
  if (!answer.empty()) (void)::send(socket.native_handle(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Keeps an accept loop from spinning while the same error, such as running out of descriptors,
// persists.
boost::asio::awaitable<void> pause_after_failed_accept(boost::asio::any_io_executor ex) {
  boost::asio::steady_timer pause(ex, std::chrono::milliseconds(100));
  co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Gives the cap for each listener. With 1000 descriptors left after the reserve and 3 listeners,
// 333 fit: asking for 500 gives 333, asking for 200 gives 200. The result is at least 1, even with
// no room.
std::size_t fit_connection_cap(std::size_t wanted, std::size_t listeners, std::uint64_t open_file_limit) {
  listeners = std::max<std::size_t>(listeners, 1);
  const std::uint64_t room = open_file_limit > descriptor_reserve ? open_file_limit - descriptor_reserve : 0;
  const std::uint64_t fits = room / listeners;
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(wanted, fits)));
}

std::size_t raise_descriptor_limit(std::size_t wanted, std::size_t listeners) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur != RLIM_INFINITY && (limit.rlim_max == RLIM_INFINITY || limit.rlim_cur < limit.rlim_max)) {
    rlimit raised = limit;
    // An unlimited hard limit is not a value the kernel takes for the soft one; the system's
    // own ceiling of descriptors per process stands in.
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(limit.rlim_cur, 1048576) : limit.rlim_max;
    // When raising fails, limit keeps the old value and the cap is worked out from that.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return wanted;
  const std::size_t cap = fit_connection_cap(wanted, listeners, limit.rlim_cur);
  if (cap < wanted)
    log_warn("tarvik", "the open-file limit holds fewer connections than --max-connections; each listener takes fewer",
             {{"limit", std::to_string(limit.rlim_cur)},
              {"asked", std::to_string(wanted)},
              {"max_connections", std::to_string(cap)}});
  return cap;
}

}  // namespace tarvik::server
