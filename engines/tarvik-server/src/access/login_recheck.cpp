#include "access/login_recheck.hpp"

#include <time.h>

#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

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

struct Watches {
  std::mutex mu;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::function<void()>> wakes;
};

// Made on first use and never destroyed: a watch may end during the process's exit.
Watches& watches() {
  static Watches* all = new Watches();
  return *all;
}

}  // namespace

void note_access_change() {
  access_changes.fetch_add(1, std::memory_order_release);
  Watches& w = watches();
  std::lock_guard lock(w.mu);
  for (auto& [id, wake] : w.wakes) wake();
}

LoginRecheck::LoginRecheck() : seen_(access_changes.load(std::memory_order_acquire)), at_ms_(coarse_now_ms()) {}

bool LoginRecheck::due() {
  const std::uint64_t changes = access_changes.load(std::memory_order_acquire);
  const std::int64_t now = coarse_now_ms();
  if (changes == seen_ && now - at_ms_ < look_every_ms) return false;
  seen_ = changes;
  at_ms_ = now;
  return true;
}

std::chrono::steady_clock::time_point LoginRecheck::next_look() const {
  // The coarse clock counts from the same origin as the steady one and lags it by up to a tick
  // (4 ms at most on usual kernels, 10 at HZ=100): a wait until this point finds the look due.
  constexpr std::int64_t coarse_lag_ms = 12;
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(at_ms_ + look_every_ms + coarse_lag_ms));
}

AccessWatch::AccessWatch(std::function<void()> wake) {
  Watches& w = watches();
  std::lock_guard lock(w.mu);
  id_ = w.next_id++;
  w.wakes.emplace(id_, std::move(wake));
}

AccessWatch::~AccessWatch() {
  Watches& w = watches();
  std::lock_guard lock(w.mu);
  w.wakes.erase(id_);
}

std::shared_ptr<void> wake_at_login_look(const LoginRecheck& recheck, const boost::asio::any_io_executor& ex,
                                         std::function<void()> wake) {
  struct LookWake {
    LookWake(const boost::asio::any_io_executor& ex, std::function<void()> wake)
        : access(std::move(wake)), timer(ex) {}
    AccessWatch access;
    // Its end cancels the wait, whose handler then does nothing.
    boost::asio::steady_timer timer;
  };
  auto look = std::make_shared<LookWake>(ex, wake);
  look->timer.expires_at(recheck.next_look());
  look->timer.async_wait([wake = std::move(wake)](const boost::system::error_code& ec) {
    if (!ec) wake();
  });
  return look;
}

}  // namespace tarvik::server
