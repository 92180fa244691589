#pragma once

// Stopping a running statement from outside it: a cancel request of its client, a client
// that went away, or the session's statement_timeout passing. Whoever runs statements for a connection installs the connection's interrupt
// on the running thread (InterruptScope); the executor's long loops call check_interrupt,
// which is a counter step for most calls and looks at the flag, and now and then asks whether
// the client is still there, between batches of rows.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "tarvik-values/sql_error.hpp"

namespace tarvik::core {

class StatementInterrupt {
 public:
  // `client_gone`, when given, is asked at most every few tens of milliseconds while a
  // statement runs; true stops the statement as a cancel does.
  explicit StatementInterrupt(std::function<bool()> client_gone = {}) : client_gone_(std::move(client_gone)) {}

  // From any thread.
  void request();
  bool requested() const { return requested_.load(std::memory_order_relaxed); }
  // At the start of each statement: a cancel that came between statements is dropped, as a
  // cancel aims at the statement running when it arrives; the time limit is the next one's.
  void clear();
  // For a wait that cannot look at the flag between turns (an answer from another server):
  // stopped by the cancel of the statement that runs now. From any thread working for it.
  std::stop_token stop_token() const;
  // When the running statement's time limit passes; none without one.
  std::optional<std::chrono::steady_clock::time_point> deadline() const { return deadline_; }
  // The statement that starts now stops after `ms` milliseconds (0: no limit). Called on the
  // thread that runs it, after clear().
  void limit_to(std::int64_t ms) {
    if (ms > 0) deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  }
  // The next statement of the same message starts now, with a time limit of its own; a cancel
  // asked for meanwhile still stands. Called on the thread that runs it.
  void limit_again(std::int64_t ms) {
    deadline_.reset();
    limit_to(ms);
  }
  // The stop came from the time limit, not from a cancel.
  bool timed_out() const { return timed_out_; }

  // The running thread's look; true when the statement must stop.
  bool should_stop();

  // The look of the thread that waits while its statement is queued to run elsewhere: whether
  // a cancel, the time limit or the client's going away asks it to stop. It changes nothing, so
  // that the thread that runs the statement later may look as well.
  bool due() const;
  // 57014 for a statement stopped before it ran, naming the time limit when that has passed.
  SqlError stopped_before_running() const;

 private:
  bool past_deadline() const;

  std::atomic<bool> requested_{false};
  // A source that a cancel has stopped, or may be about to, is never handed to the next
  // statement: clear() replaces it whenever a request came since the last clear().
  mutable std::mutex stop_mu_;
  std::stop_source stop_source_;
  std::function<bool()> client_gone_;
  std::chrono::steady_clock::time_point next_look_{};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool timed_out_ = false;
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

// The interrupt installed on this thread; none outside an InterruptScope. Work handed to another
// thread on a caller's behalf takes it along while the caller waits for it.
StatementInterrupt* current_interrupt();

// 57014 "canceling statement due to user request" once the running statement's interrupt was
// requested ("... due to statement timeout" past its limit); cheap enough to call for every row.
// Once every statement was stopped, 57P01 "terminating connection due to administrator command".
SqlResult<void> check_interrupt();

// The server stops: every statement that runs under an interrupt, now or from now on, stops at
// its next look, so that no statement left running past the stop's patience holds the process.
void stop_every_statement();
// Whether stop_every_statement was called: work that such a stop cut short is not over.
bool every_statement_stopped();
// 57P01 "terminating connection due to administrator command": what work the stop ended says.
SqlError stopped_by_server();

}  // namespace tarvik::core
