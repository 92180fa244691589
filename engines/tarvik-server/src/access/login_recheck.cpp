#include "access/login_recheck.hpp"

#include <atomic>

namespace tarvik::server {

namespace {

constexpr std::chrono::seconds look_every{1};

std::atomic<std::uint64_t> access_changes{0};

}  // namespace

void note_access_change() { access_changes.fetch_add(1, std::memory_order_release); }

LoginRecheck::LoginRecheck()
    : seen_(access_changes.load(std::memory_order_acquire)), at_(std::chrono::steady_clock::now()) {}

bool LoginRecheck::due() {
  const std::uint64_t changes = access_changes.load(std::memory_order_acquire);
  const auto now = std::chrono::steady_clock::now();
  if (changes == seen_ && now - at_ < look_every) return false;
  seen_ = changes;
  at_ = now;
  return true;
}

}  // namespace tarvik::server
