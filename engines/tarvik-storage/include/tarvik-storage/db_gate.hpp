#pragma once

// The admission gate of a spread database. Ordinary writing runs share it and are reconciled by
// the distributed commit; interactive transactions, the cluster's own steps and writing runs
// just after a conflict hold it alone. Waiters are served in the order they came, whatever
// their kind: a run of shared waiters at the head of the queue goes in together, an exclusive
// one waits for every earlier hold to end, and nobody passes a waiter queued before it. So a
// caller's wait is bounded by the holds queued ahead of it, however busy the other kind keeps
// the gate.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>

#include "tarvik-values/sql_error.hpp"

namespace tarvik::inline storage {

class DbGate;

enum class GateKind : std::uint8_t { Shared, Exclusive };

// A hold on a gate; it ends with `release` or when it goes away.
class GateHold {
 public:
  GateHold() = default;
  GateHold(std::shared_ptr<DbGate> gate, GateKind kind) : gate_(std::move(gate)), kind_(kind) {}
  GateHold(GateHold&& o) noexcept : gate_(std::move(o.gate_)), kind_(o.kind_) {}
  GateHold& operator=(GateHold&& o) noexcept {
    if (this != &o) {
      release();
      gate_ = std::move(o.gate_);
      kind_ = o.kind_;
    }
    return *this;
  }
  ~GateHold() { release(); }

  explicit operator bool() const { return gate_ != nullptr; }
  GateKind kind() const { return kind_; }
  void release();

 private:
  std::shared_ptr<DbGate> gate_;
  GateKind kind_ = GateKind::Shared;
};

class DbGate : public std::enable_shared_from_this<DbGate> {
 public:
  static std::shared_ptr<DbGate> make() { return std::shared_ptr<DbGate>(new DbGate()); }

  // 55P03 when the hold is not had within the timeout. `stop`, when given, is looked at every
  // few milliseconds while the caller waits: once it holds, the caller leaves the queue with
  // 57014 (its cancel, its time limit or its client gone, which the caller words itself).
  std::expected<GateHold, SqlError> acquire_shared(std::chrono::nanoseconds timeout,
                                                   const std::function<bool()>& stop = {});
  std::expected<GateHold, SqlError> acquire_exclusive(std::chrono::nanoseconds timeout,
                                                      const std::function<bool()>& stop = {});

  // Until this time (milliseconds since 1970) writing runs take the gate alone. A stale read
  // only changes the hold kind of one run, so it needs no lock.
  std::uint64_t exclusive_until() const { return exclusive_until_.load(std::memory_order_relaxed); }
  void set_exclusive_until(std::uint64_t ms) { exclusive_until_.store(ms, std::memory_order_relaxed); }

  // How many callers are waiting for a hold now.
  std::size_t waiting() const;

 private:
  friend class GateHold;
  // A caller in the queue; it lives on the caller's stack while it waits.
  struct Waiter {
    GateKind kind;
    bool granted = false;
    std::condition_variable wake;
  };

  DbGate() = default;
  std::expected<GateHold, SqlError> acquire(GateKind kind, std::chrono::nanoseconds timeout,
                                            const std::function<bool()>& stop);
  // Grants holds to the head of the queue while they fit; called with the mutex held.
  void admit();
  void release(GateKind kind);

  mutable std::mutex mutex_;
  std::deque<Waiter*> queue_;
  std::uint64_t shared_holds_ = 0;
  bool exclusive_held_ = false;
  std::atomic<std::uint64_t> exclusive_until_{0};
};

}  // namespace tarvik::storage
