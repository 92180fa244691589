#pragma once

// Stopping a running statement from outside it: a cancel request of its client, or a client
// that went away. Whoever runs statements for a connection installs the connection's interrupt
// on the running thread (InterruptScope); the executor's long loops call check_interrupt,
// which is a counter step for most calls and looks at the flag, and now and then asks whether
// the client is still there, between batches of rows.

#include <atomic>
#include <chrono>
#include <functional>

#include "tarvik-values/sql_error.hpp"

namespace tarvik::core {

class StatementInterrupt {
 public:
  // `client_gone`, when given, is asked at most every few tens of milliseconds while a
  // statement runs; true stops the statement as a cancel does.
  explicit StatementInterrupt(std::function<bool()> client_gone = {}) : client_gone_(std::move(client_gone)) {}

  // From any thread.
  void request() { requested_.store(true, std::memory_order_relaxed); }
  bool requested() const { return requested_.load(std::memory_order_relaxed); }
  // At the start of each statement: a cancel that came between statements is dropped, as a
  // cancel aims at the statement running when it arrives.
  void clear() { requested_.store(false, std::memory_order_relaxed); }

  // The running thread's look; true when the statement must stop.
  bool should_stop();

 private:
  std::atomic<bool> requested_{false};
  std::function<bool()> client_gone_;
  std::chrono::steady_clock::time_point next_look_{};
};

// Installs an interrupt for the statements this thread runs while the scope lasts.
class InterruptScope {
 public:
  explicit InterruptScope(StatementInterrupt* interrupt);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  StatementInterrupt* previous_;
};

// 57014 "canceling statement due to user request" once the running statement's interrupt was
// requested; cheap enough to call for every row.
SqlResult<void> check_interrupt();

}  // namespace tarvik::core
