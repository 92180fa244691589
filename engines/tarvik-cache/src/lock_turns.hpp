#pragma once

// Background work that visits every key (a snapshot's copy, the expiry sweep) takes the store
// lock in short turns so commands run between them. A client that waits for each answer and
// keeps many connections busy absorbs a delay of a few hundred microseconds without falling
// idle, but a turn of milliseconds holds every request it sent, and the client then waits with
// nothing to do. The pause after a turn lasts about as long as the turn, so the commands that
// queued meanwhile all run before the next turn, and such work holds the lock at most about
// half of the time it runs.

#include <algorithm>
#include <chrono>
#include <thread>

namespace tarvik::cache {

inline constexpr auto kLockTurn = std::chrono::microseconds(250);
// Keys visited between two looks at the clock: far fewer than a turn takes.
inline constexpr std::size_t kKeysBetweenClockReads = 64;

inline void rest_after_turn(std::chrono::steady_clock::duration held) {
  const auto floor = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::microseconds(100));
  std::this_thread::sleep_for(std::min(std::max(held, floor),
                                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(2 * kLockTurn)));
}

}  // namespace tarvik::cache
