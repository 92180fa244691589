#pragma once

// The clock that times commands for their statistics and the slow log. It is read twice for
// every command, so where the processor has an invariant time-stamp counter it reads that
// (a few nanoseconds) instead of the system clock (a few tens), and turns the ticks into
// microseconds with a rate measured once against the steady clock.

#include <chrono>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace tarvik::cache {

class CommandClock {
 public:
  static std::uint64_t ticks() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
#endif
  }

  // Whole microseconds between two readings of ticks().
  static std::uint64_t micros_between(std::uint64_t from, std::uint64_t to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(static_cast<double>(to - from) * micros_per_tick());
  }

 private:
  static double micros_per_tick();
};

}  // namespace tarvik::cache
