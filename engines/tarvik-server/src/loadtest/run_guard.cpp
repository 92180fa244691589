/*
 * Decides once a pass whether a run may go on, and starts the threads that do its work. Each check
 * updates the CPU and memory figures and the pause flag; the slower disk and credit checks run on
 * their own timers and can return a reason to end. The guard keeps its state without a lock, so
 * one thread should own it.
 */
#include "loadtest/run_guard.hpp"

#include <pthread.h>

#include "loadtest/ai_client.hpp"
#include "loadtest/load_run.hpp"

namespace tarvik::server {

using namespace std::chrono_literals;

RunGuard::RunGuard(std::optional<std::pair<std::string, std::string>> ai, double budget)
    : ai_(std::move(ai)), budget_(budget), last_size_(std::chrono::steady_clock::now()), last_balance_(std::chrono::steady_clock::now()) {}

std::optional<std::string> RunGuard::check(LoadRun& load) {
  const double use = cpu_.sample();
  // Smoothing keeps a short spike from pausing the users: after 40, a sample of 100 counts as 0.15
  // * 100 + 0.85 * 40 = 49. The first sample is taken as it is.
  const double cpu = smoothed_ ? 0.15 * use + 0.85 * *smoothed_ : use;
  smoothed_ = cpu;
  const double memory = host_memory_percent();
  std::optional<PauseChange> change;
  load.with_stats([&](RunStats& s) {
    s.cpu = cpu;
    s.memory = memory;
    change = apply_host_pause(pause_, cpu, memory, std::chrono::steady_clock::now());
    s.users_paused = pause_.paused;
  });
  if (change) {
    std::string msg = change->msg;
    if (auto at = msg.find("workers"); at != std::string::npos) msg.replace(at, 7, "users");
    load.log(change->paused ? "warn" : "info", "server", msg);
  }
  // The timer starts with the guard, so the first measurement comes only after 30 s.
  if (std::chrono::steady_clock::now() - last_size_ > 30s) {
    last_size_ = std::chrono::steady_clock::now();
    const std::uint64_t mb = loadtest_data_mb(load.directory.parent_path());
    load.with_stats([&](RunStats& s) { s.diskMb = mb; });
    if (mb > disk_budget_mb) return "the test data reached the " + std::to_string(disk_budget_mb) + " MB budget";
  }
  if (ai_ && std::chrono::steady_clock::now() - last_balance_ > 60s) {
    last_balance_ = std::chrono::steady_clock::now();
    // When the service gives no balance the run goes on, and the next try waits another minute.
    if (const auto b = check_ai_balance(ai_->first, ai_->second)) {
      const auto at_start = load.with_stats([&](RunStats& s) {
        s.balance = *b;
        return s.balanceAtStart;
      });
      if (auto reason = ai_credit_reason(*b, at_start, budget_)) return reason;
    }
  }
  return std::nullopt;
}

std::thread named_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    // Linux refuses a name longer than 15 bytes plus the terminator, so it is cut rather than
    // lost.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      body();
    } catch (...) {
      // Counted as ended: the run goes on without this thread.
    }
  });
}

}  // namespace tarvik::server
