#include "tarvik-storage/db_gate.hpp"

#include <algorithm>

#include "tarvik-base/sqlstate.hpp"

namespace tarvik::inline storage {

namespace {

// How often a waiter that may be stopped looks at its stop.
constexpr std::chrono::milliseconds kLookEvery{10};

SqlError gate_busy() {
  return SqlError{sqlstate::lock_not_available, "another transaction is holding the database's write lock; try again"};
}

}  // namespace

void GateHold::release() {
  if (auto g = std::move(gate_)) g->release(kind_);
}

std::expected<GateHold, SqlError> DbGate::acquire_shared(std::chrono::nanoseconds timeout,
                                                         const std::function<bool()>& stop) {
  return acquire(GateKind::Shared, timeout, stop);
}

std::expected<GateHold, SqlError> DbGate::acquire_exclusive(std::chrono::nanoseconds timeout,
                                                            const std::function<bool()>& stop) {
  return acquire(GateKind::Exclusive, timeout, stop);
}

std::expected<GateHold, SqlError> DbGate::acquire(GateKind kind, std::chrono::nanoseconds timeout,
                                                  const std::function<bool()>& stop) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  Waiter me{kind};
  queue_.push_back(&me);
  admit();
  while (!me.granted) {
    const auto until = stop ? std::min(deadline, std::chrono::steady_clock::now() + kLookEvery) : deadline;
    const bool timed_out = me.wake.wait_until(lock, until) == std::cv_status::timeout;
    if (me.granted) break;
    bool stopped = false;
    if (stop) {
      // The caller's stop may look at its socket: not under the gate's lock.
      lock.unlock();
      stopped = stop();
      lock.lock();
      if (me.granted) break;  // let in meanwhile: it runs as if it had not been stopped yet
    }
    if (!stopped && !(timed_out && std::chrono::steady_clock::now() >= deadline)) continue;
    queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
    // Those queued behind this waiter may fit now.
    admit();
    if (stopped) return std::unexpected(SqlError{sqlstate::query_canceled, "canceling statement due to user request"});
    return std::unexpected(gate_busy());
  }
  return GateHold(shared_from_this(), kind);
}

void DbGate::admit() {
  while (!queue_.empty() && !exclusive_held_) {
    Waiter* w = queue_.front();
    if (w->kind == GateKind::Exclusive) {
      if (shared_holds_ > 0) return;
      exclusive_held_ = true;
    } else {
      ++shared_holds_;
    }
    queue_.pop_front();
    w->granted = true;
    // The waiter cannot leave (and take its condition variable with it) before this mutex is let go.
    w->wake.notify_one();
  }
}

void DbGate::release(GateKind kind) {
  std::lock_guard lock(mutex_);
  if (kind == GateKind::Exclusive)
    exclusive_held_ = false;
  else if (shared_holds_ > 0)
    --shared_holds_;
  admit();
}

std::size_t DbGate::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace tarvik::storage
