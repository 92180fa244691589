#pragma once

// The blocking-pool threads that cache connections may hold while they wait for a running
// script to give its store's lock back. A script holds the lock up to its time limit, and
// every request, login and disconnection of its database waits for it meanwhile; parked on
// the pool, a few hundred such waiters would take every pool thread (which are then kept) and
// stall the SQL, HTTP and stream work of every other database until the script ends. Past the
// cap a connection waits on a timer of its own and looks again.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace tarvik::server {

inline constexpr std::size_t cache_script_waiters_on_pool = 16;
// How often a call waiting behind a script off the pool looks whether the script is done: short
// beside a script's time limit, long beside the wake-up of a thread.
inline constexpr auto script_wait_step = std::chrono::milliseconds(5);

class ScriptWaitSlots {
 public:
  explicit ScriptWaitSlots(std::size_t cap) : cap_(cap) {}

  // One slot for as long as it lives; empty when none was free.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept = default;
    Slot& operator=(Slot&& o) noexcept {
      release();
      of_ = std::move(o.of_);
      return *this;
    }
    ~Slot() { release(); }
    explicit operator bool() const { return of_ != nullptr; }

   private:
    friend class ScriptWaitSlots;
    explicit Slot(std::shared_ptr<ScriptWaitSlots> of) : of_(std::move(of)) {}
    void release() {
      if (of_) of_->used_.fetch_sub(1, std::memory_order_relaxed);
      of_.reset();
    }
    std::shared_ptr<ScriptWaitSlots> of_;
  };

  static Slot take(const std::shared_ptr<ScriptWaitSlots>& slots) {
    std::size_t n = slots->used_.load(std::memory_order_relaxed);
    while (n < slots->cap_)
      if (slots->used_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return Slot(slots);
    return Slot();
  }

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace tarvik::server
