#pragma once

// The timer of the background passes. Its ticks fall at start, start + period, start + 2
// periods and so on; a tick that fell due while its task was busy is delivered as soon as the
// task waits again, one after another until the timer has caught up. So a slow pass is
// followed at once by the passes it delayed, and a count of ticks is a count of periods, not
// of wake-ups (the cache's forced snapshot every 30th tick, the streams' retention every 60th).

#include <atomic>
#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarvik::server {

class PeriodicTimer {
 public:
  using Clock = std::chrono::steady_clock;

  PeriodicTimer(const boost::asio::any_io_executor& executor, Clock::time_point start, Clock::duration period)
      : timer_(executor), next_(start), period_(period) {}

  // Completes at the next tick that has not been delivered yet; false once cancelled.
  boost::asio::awaitable<bool> tick();
  // Wakes a waiting tick with false, and every later one.
  void cancel();
  // From any thread: a pass under way may ask whether it should end early.
  bool cancelled() const { return cancelled_.load(); }

 private:
  boost::asio::steady_timer timer_;
  Clock::time_point next_;
  Clock::duration period_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace tarvik::server
