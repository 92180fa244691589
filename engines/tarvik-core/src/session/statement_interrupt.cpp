#include "tarvik-core/session/statement_interrupt.hpp"

namespace tarvik::core {

namespace {

thread_local StatementInterrupt* t_interrupt = nullptr;
// Calls between two looks at the flag: a look is one relaxed load, but the loops that call
// this run once per row.
thread_local unsigned t_countdown = 0;
constexpr unsigned kCallsPerLook = 256;
// How often the client is asked after: a look at its socket is a system call.
constexpr auto kClientLookEvery = std::chrono::milliseconds(50);
std::atomic<bool> g_stop_every{false};

SqlError canceled(bool timed_out) {
  return SqlError::make(sqlstate::query_canceled, timed_out ? "canceling statement due to statement timeout"
                                                            : "canceling statement due to user request");
}

}  // namespace

void StatementInterrupt::request() {
  std::stop_source stopping;
  {
    std::lock_guard lock(stop_mu_);
    requested_.store(true, std::memory_order_relaxed);
    stopping = stop_source_;
  }
  // Outside the lock: the stop runs the waits' callbacks, which wake their threads.
  stopping.request_stop();
}

void StatementInterrupt::clear() {
  {
    std::lock_guard lock(stop_mu_);
    if (requested_.exchange(false, std::memory_order_relaxed)) stop_source_ = std::stop_source();
  }
  deadline_.reset();
  timed_out_ = false;
}

std::stop_token StatementInterrupt::stop_token() const {
  std::lock_guard lock(stop_mu_);
  return stop_source_.get_token();
}

bool StatementInterrupt::should_stop() {
  if (requested()) return true;
  if (!client_gone_ && !deadline_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (deadline_ && now >= *deadline_) {
    timed_out_ = true;
    request();
    return true;
  }
  if (!client_gone_ || now < next_look_) return false;
  next_look_ = now + kClientLookEvery;
  if (!client_gone_()) return false;
  request();
  return true;
}

bool StatementInterrupt::past_deadline() const {
  return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
}

bool StatementInterrupt::due() const { return requested() || past_deadline() || (client_gone_ && client_gone_()); }

SqlError StatementInterrupt::stopped_before_running() const { return canceled(!requested() && past_deadline()); }

InterruptScope::InterruptScope(StatementInterrupt* interrupt) : previous_(t_interrupt) {
  t_interrupt = interrupt;
  t_countdown = 0;
}

InterruptScope::~InterruptScope() { t_interrupt = previous_; }

StatementInterrupt* current_interrupt() { return t_interrupt; }

SqlResult<void> check_interrupt() {
  if (!t_interrupt) [[likely]]
    return {};
  if (t_countdown-- != 0) return {};
  t_countdown = kCallsPerLook;
  if (g_stop_every.load(std::memory_order_relaxed)) {
    t_countdown = 0;
    return std::unexpected(stopped_by_server());
  }
  if (!t_interrupt->should_stop()) return {};
  t_countdown = 0;  // every later call of the stopped statement fails too
  return std::unexpected(canceled(t_interrupt->timed_out()));
}

void stop_every_statement() { g_stop_every.store(true, std::memory_order_relaxed); }

bool every_statement_stopped() { return g_stop_every.load(std::memory_order_relaxed); }

SqlError stopped_by_server() {
  return SqlError::make(sqlstate::admin_shutdown, "terminating connection due to administrator command");
}

}  // namespace tarvik::core
