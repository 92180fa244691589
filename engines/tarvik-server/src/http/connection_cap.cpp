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
  return std::shared_ptr<void>(open.get(), [open](void*) { open->fetch_sub(1, std::memory_order_relaxed); });
}

void refuse_connection(boost::asio::ip::tcp::socket& socket, std::string_view answer) {
  if (!answer.empty()) (void)::send(socket.native_handle(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

boost::asio::awaitable<void> pause_after_failed_accept(boost::asio::any_io_executor ex) {
  boost::asio::steady_timer pause(ex, std::chrono::milliseconds(100));
  co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

void raise_descriptor_limit(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    const rlim_t target = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(limit.rlim_max, wanted);
    if (target > limit.rlim_cur) {
      limit.rlim_cur = target;
      (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted)
    log_warn("tarvik", "the open-file limit is below what the connection caps need; lower --max-connections",
             {{"limit", std::to_string(limit.rlim_cur)}, {"needed", std::to_string(wanted)}});
}

}  // namespace tarvik::server
