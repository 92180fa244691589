#include "access/login_recheck.hpp"

#include <time.h>

#include <atomic>

namespace tarvik::server {

namespace {

constexpr std::int64_t look_every_ms = 1000;

// Milliseconds of the monotonic clock, read at its tick (a few milliseconds): a fine clock costs
// several times as much, and a look a few milliseconds late is as good.
std::int64_t coarse_now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::atomic<std::uint64_t> access_changes{0};

}  // namespace

void note_access_change() { access_changes.fetch_add(1, std::memory_order_release); }

LoginRecheck::LoginRecheck() : seen_(access_changes.load(std::memory_order_acquire)), at_ms_(coarse_now_ms()) {}

bool LoginRecheck::due() {
  const std::uint64_t changes = access_changes.load(std::memory_order_acquire);
  const std::int64_t now = coarse_now_ms();
  if (changes == seen_ && now - at_ms_ < look_every_ms) return false;
  seen_ = changes;
  at_ms_ = now;
  return true;
}

}  // namespace tarvik::server
