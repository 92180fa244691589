#include "tarvik-storage/db_gate.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::inline storage {

namespace {

SqlError gate_busy() {
  return SqlError{sqlstate::lock_not_available, "another transaction is holding the database's write lock; try again"};
}

}  // namespace

void GateHold::release() {
  if (auto g = std::move(gate_)) g->release(kind_);
}

std::expected<GateHold, SqlError> DbGate::acquire_shared(std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  while (exclusive_held_ || exclusive_waiters_ > 0)
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
        (exclusive_held_ || exclusive_waiters_ > 0))
      return std::unexpected(gate_busy());
  ++shared_holds_;
  return GateHold(shared_from_this(), GateKind::Shared);
}

std::expected<GateHold, SqlError> DbGate::acquire_exclusive(std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  ++exclusive_waiters_;
  while (exclusive_held_ || shared_holds_ > 0)
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && (exclusive_held_ || shared_holds_ > 0)) {
      --exclusive_waiters_;
      // Shared callers held back by this waiter may go on now.
      changed_.notify_all();
      return std::unexpected(gate_busy());
    }
  --exclusive_waiters_;
  exclusive_held_ = true;
  return GateHold(shared_from_this(), GateKind::Exclusive);
}

void DbGate::release(GateKind kind) {
  {
    std::lock_guard lock(mutex_);
    if (kind == GateKind::Exclusive)
      exclusive_held_ = false;
    else if (shared_holds_ > 0)
      --shared_holds_;
  }
  changed_.notify_all();
}

}  // namespace tarvik::storage
