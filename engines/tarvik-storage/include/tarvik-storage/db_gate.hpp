#pragma once

// The admission gate of a spread database. Ordinary writing runs share it and are reconciled by
// the distributed commit; interactive transactions, the cluster's own steps and writing runs
// just after a conflict hold it alone. Callers waiting for the exclusive hold go before new
// shared holds.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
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

  // 55P03 when the hold is not had within the timeout.
  std::expected<GateHold, SqlError> acquire_shared(std::chrono::nanoseconds timeout);
  std::expected<GateHold, SqlError> acquire_exclusive(std::chrono::nanoseconds timeout);

  // Until this time (milliseconds since 1970) writing runs take the gate alone. A stale read
  // only changes the hold kind of one run, so it needs no lock.
  std::uint64_t exclusive_until() const { return exclusive_until_.load(std::memory_order_relaxed); }
  void set_exclusive_until(std::uint64_t ms) { exclusive_until_.store(ms, std::memory_order_relaxed); }

 private:
  friend class GateHold;
  DbGate() = default;
  void release(GateKind kind);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t shared_holds_ = 0;
  std::uint64_t exclusive_waiters_ = 0;
  bool exclusive_held_ = false;
  std::atomic<std::uint64_t> exclusive_until_{0};
};

}  // namespace tarvik::storage
