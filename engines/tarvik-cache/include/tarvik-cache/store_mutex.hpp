#pragma once

// StoreMutex: the lock every command of one cache takes.
//
// A command holds it for about a microsecond, while a thread that goes to sleep on a lock
// and is woken again costs several: two system calls, a wake-up across cores and the
// scheduler's switch. Under a load of many connections on many threads, a plain mutex spends
// more time putting waiters to sleep and waking them than the commands take. A thread that
// finds this lock held first spins on it while a few commands could run, and only then sleeps
// on the lock word; the one that releases it makes the wake-up call only when
// someone sleeps.
//
// The word holds 0 (free), 1 (held) or 2 (held, and a thread may be asleep on it).

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace tarvik::cache {

// A line of its own: the spinners' reads do not keep taking away the state the holder writes.
class alignas(64) StoreMutex {
 public:
  StoreMutex() = default;
  StoreMutex(const StoreMutex&) = delete;
  StoreMutex& operator=(const StoreMutex&) = delete;

  bool try_lock() {
    std::uint32_t free = 0;
    return word_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void lock() {
    if (try_lock()) return;
    lock_contended();
  }

  // Whether the lock was free a moment ago: for a waiter that polls before it tries.
  bool looks_free() const { return word_.load(std::memory_order_relaxed) == 0; }

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  void unlock() {
    if (word_.exchange(0, std::memory_order_release) == 2) wake_one();
  }

 private:
  // Spins of the pause instruction before a waiter sleeps: some tens of microseconds on current
  // cores, longer than a queue of short commands takes and far shorter than a snapshot's turn.
  static constexpr int kSpins = 2000;

  void lock_contended() {
    for (int i = 0; i < kSpins; ++i) {
      // Read before writing, so spinners share the line instead of passing it around.
      if (word_.load(std::memory_order_relaxed) == 0 && try_lock()) return;
      pause();
    }
    // From here the word says 2 whenever this thread may sleep, so the releasing thread
    // knows to wake it; taking the lock with 2 is safe, it costs at most one needless wake.
    while (word_.exchange(2, std::memory_order_acquire) != 0) sleep_while_held();
  }

  void sleep_while_held() {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
  }
  void wake_one() {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  std::atomic<std::uint32_t> word_{0};
};

}  // namespace tarvik::cache
