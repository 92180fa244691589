#pragma once

// A wake-up handle shared between the coordinator and the connections waiting on a group.
// Signalling wakes every blocked waiter and calls every registered callback once, so a
// waiter can sit either on a thread (wait_for) or on an event loop (on_signal posts to it).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace tarvik::stream {

class Wakeup {
 public:
  void signal() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> cbs;
    {
      std::lock_guard lock(mu_);
      ++generation_;
      cbs.swap(callbacks_);
    }
    cv_.notify_all();
    for (auto& cb : cbs) cb.second();
  }

  std::uint64_t generation() const {
    std::lock_guard lock(mu_);
    return generation_;
  }

  // Waits until a signal after `seen` (a generation read earlier) or the timeout; true when signalled.
  bool wait_for(std::uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return generation_ != seen; });
  }

  // Calls `cb` once at the next signal, or at once when a signal came after `seen`. Returns a
  // token for forget(); 0 when `cb` already ran.
  std::uint64_t on_signal(std::uint64_t seen, std::function<void()> cb) {
    {
      std::lock_guard lock(mu_);
      if (generation_ == seen) {
        callbacks_.emplace_back(++next_token_, std::move(cb));
        return next_token_;
      }
    }
    cb();
    return 0;
  }

  // Drops a callback that is no longer wanted (its waiter timed out), so that waits that end by
  // their timer do not pile up callbacks on a handle that is rarely signalled.
  void forget(std::uint64_t token) {
    std::lock_guard lock(mu_);
    std::erase_if(callbacks_, [&](const auto& c) { return c.first == token; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
  std::uint64_t next_token_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
};

}  // namespace tarvik::stream
