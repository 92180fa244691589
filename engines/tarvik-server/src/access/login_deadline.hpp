#pragma once

// The time a protocol connection has from its accept to a successful login: its TLS handshake,
// its start-up and its credential. A connection that sends nothing, or sends too slowly, would
// otherwise hold its descriptor and its task for as long as the peer likes.

#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvik::server {

inline constexpr std::chrono::seconds login_time_limit{10};

// The flag, not the timer's cancel, decides: a wait that completed just before its cancel still
// finds the flag down.
template <class Expire>
boost::asio::awaitable<void> expire_at_limit(std::shared_ptr<boost::asio::steady_timer> timer,
                                             std::shared_ptr<bool> armed, Expire expire) {
  auto [ec] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (!ec && *armed) expire();
}

// Runs `expire` on the executor when the limit passes before disarm() or the handle's end. Both
// are called on that executor, so what expire refers to need only outlive the handle.
class LoginDeadline {
 public:
  template <class Executor, class Expire>
  LoginDeadline(const Executor& ex, Expire expire, std::chrono::steady_clock::duration limit = login_time_limit)
      : timer_(std::make_shared<boost::asio::steady_timer>(ex, limit)), armed_(std::make_shared<bool>(true)) {
    boost::asio::co_spawn(ex, expire_at_limit(timer_, armed_, std::move(expire)), [](std::exception_ptr) {});
  }
  ~LoginDeadline() { disarm(); }
  LoginDeadline(const LoginDeadline&) = delete;
  LoginDeadline& operator=(const LoginDeadline&) = delete;

  // Called on the connection's executor, as the timer's wait completes there. The login is
  // done: the place held for it goes back too.
  void disarm() {
    *armed_ = false;
    if (timer_) timer_->cancel();
    timer_.reset();
    place_.reset();
  }
  // Keeps the connection's place among its address's connections that have not logged in.
  void hold(std::shared_ptr<void> place) { place_ = std::move(place); }

 private:
  std::shared_ptr<void> place_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
  std::shared_ptr<bool> armed_;
};

}  // namespace tarvik::server
