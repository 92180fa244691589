#pragma once

// Wakes every coroutine that waits on it at the moment of the wake; keeps no wake-up for those
// that start waiting later. A waiter registers before it looks at what it waits for, so that a
// wake between its look and its wait is not lost.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarvik::server {

class WakeSignal {
 public:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    std::atomic<bool> woken{false};
  };

  // Called on the waiting coroutine's executor, before it looks.
  std::shared_ptr<Waiter> enlist(const boost::asio::any_io_executor& ex);
  // Sleeps until woken or the deadline.
  static boost::asio::awaitable<void> wait(std::shared_ptr<Waiter> waiter,
                                           std::chrono::steady_clock::time_point deadline);
  // Any thread.
  void wake_all();
  // The server is stopping: wakes every waiter, and those that enlist later find themselves
  // woken, so that no wait holds the stop to its deadline.
  void stop();
  bool stopped() const { return stopped_.load(); }

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::vector<std::weak_ptr<Waiter>> waiters_;
};

}  // namespace tarvik::server
