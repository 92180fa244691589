#include "command_clock.hpp"

namespace tarvik::cache {

double CommandClock::micros_per_tick() {
  static const double rate = [] {
#if defined(__x86_64__) || defined(__i386__)
    // A quarter of a millisecond against the steady clock: the counter runs at a constant rate,
    // so its error stays far below the microsecond the statistics count in.
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    const std::uint64_t c0 = ticks();
    auto t1 = t0;
    while (t1 - t0 < std::chrono::microseconds(250)) t1 = clock::now();
    const std::uint64_t c1 = ticks();
    const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
    return c1 > c0 ? us / static_cast<double>(c1 - c0) : 1e-3;
#else
    return 1e-3;  // ticks are nanoseconds
#endif
  }();
  return rate;
}

}  // namespace tarvik::cache
