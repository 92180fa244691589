/*
 * Lets a job's blocking socket work be cut short from another thread, and sets how long it waits
 * and retries. A scope object installs the job's socket set for the current thread; sockets
 * watched in that scope join the set, and interrupting it shuts them down. The wait functions also
 * poll the set's flags, so a cancel is noticed even on a socket that is not listed. Interrupt and
 * stop differ: after an interrupt new connections can still be used, after a stop they are shut as
 * they are added.
 */
#include "tarvik-migrate/source_io.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

namespace tarvik::inline migrate {
namespace {

// Belongs to one thread: a thread started inside a scope does not inherit the set and needs a
// scope of its own.
thread_local std::shared_ptr<SourceSockets> t_sockets;
// Set by tests; zero: the default (the environment's, read once).
std::atomic<std::int64_t> g_read_timeout_ms{0};
std::atomic<std::int64_t> g_retry_limit_ms{0};
// Zero means no cap on this thread.
thread_local std::chrono::milliseconds t_wait_cap{0};

std::chrono::milliseconds seconds_from_env(const char* name, std::chrono::milliseconds fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  // The whole text must be a number of at least 1; "90s", "0" and "-5" all give the fallback.
  if (*end != '\0' || n < 1) return fallback;
  return std::chrono::seconds(n);
}

}  // namespace

std::chrono::milliseconds source_read_timeout() {
  static const std::chrono::milliseconds fallback =
      seconds_from_env("TARVIK_MIGRATE_SOURCE_TIMEOUT", std::chrono::seconds(60));
  const std::int64_t set = g_read_timeout_ms.load();
  const std::chrono::milliseconds limit = set > 0 ? std::chrono::milliseconds(set) : fallback;
  // The cap can only shorten the limit: 60 s with a cap of 5 s gives 5 s, with a cap of 90 s it
  // stays 60 s.
  return t_wait_cap.count() > 0 ? std::min(limit, t_wait_cap) : limit;
}

std::chrono::milliseconds source_retry_limit() {
  static const std::chrono::milliseconds fallback =
      seconds_from_env("TARVIK_MIGRATE_RETRY_SECONDS", std::chrono::minutes(15));
  const std::int64_t set = g_retry_limit_ms.load();
  return set > 0 ? std::chrono::milliseconds(set) : fallback;
}

// Zero or less brings the default back.
void set_source_read_timeout(std::chrono::milliseconds limit) { g_read_timeout_ms = limit.count(); }
void set_source_retry_limit(std::chrono::milliseconds limit) { g_retry_limit_ms = limit.count(); }

// Pauses before the next attempt for 1, 2, 4, 8, 16 and then 30 seconds. The retry limit is tested
// on entry only, so the last pause may run past it. True is also returned when stop ended the
// pause early, so the caller has to check for that itself before it retries.
bool LostSource::wait(const std::function<bool()>& stop, const std::function<void()>& first) {
  constexpr std::chrono::milliseconds first_pause(1000), longest_pause(30'000);
  const auto now = std::chrono::steady_clock::now();
  if (!since_) {
    since_ = now;
    pause_ = first_pause;
    // A cancel or stop shuts the job's sockets, and the read it cut short fails like a loss:
    // that is no loss to log, and the caller sees the cancel as soon as this returns.
    if (!source_io_cancelled()) first();
  } else if (now - *since_ >= source_retry_limit()) {
    return false;
  }
  const auto until = now + pause_;
  while (std::chrono::steady_clock::now() < until && !stop()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pause_ = std::min(pause_ * 2, longest_pause);
  return true;
}

SourceWaitCap::SourceWaitCap(std::chrono::milliseconds limit) : previous_(t_wait_cap) {
  // Nested caps keep the smaller value: 30 s inside 10 s stays 10 s. The destructor puts the outer
  // cap back, so caps must end in reverse order on the thread that made them.
  t_wait_cap = previous_.count() > 0 ? std::min(previous_, limit) : limit;
}

SourceWaitCap::~SourceWaitCap() { t_wait_cap = previous_; }

void SourceSockets::interrupt() {
  std::lock_guard lock(mu_);
  interrupted_ = true;
  // Shuts the connection down, which wakes a blocked read, but leaves closing to the owner. The
  // lock holds remove() back meanwhile, so a descriptor listed here is not taken off halfway
  // through.
  for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  fds_.clear();
}

void SourceSockets::stop() {
  // Set first: a socket listed from now on is shut as it comes, one listed before by interrupt.
  stopped_ = true;
  interrupt();
}

void SourceSockets::add(int fd) {
  std::lock_guard lock(mu_);
  if (stopped_)
    ::shutdown(fd, SHUT_RDWR);
  else if (!interrupted_)
    fds_.insert(fd);
}

void SourceSockets::remove(int fd) {
  std::lock_guard lock(mu_);
  // Does nothing when interrupt() has already emptied the set.
  fds_.erase(fd);
}

// Keeps the outer set and restores it at the end, so scopes can nest.
SourceIoScope::SourceIoScope(std::shared_ptr<SourceSockets> sockets) : previous_(std::move(t_sockets)) {
  t_sockets = std::move(sockets);
}

SourceIoScope::~SourceIoScope() { t_sockets = std::move(previous_); }

bool source_io_cancelled() { return t_sockets && t_sockets->interrupted(); }

bool source_io_stopped() { return t_sockets && t_sockets->stopped(); }

SocketWait wait_source_socket(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline,
                              bool cancel_ends) {
  using Outcome = SocketWait::Outcome;
  for (;;) {
    if (cancel_ends ? source_io_cancelled() : source_io_stopped()) return {Outcome::Cancelled};
    // Waits in slices of at most 100 ms so that the flags are looked at regularly. With 250 ms
    // left the polls last about 100, 100 and 50 ms; a signal merely starts another round with the
    // time recomputed.
    std::int64_t slice = 100;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return {Outcome::TimedOut};
      slice = std::min<std::int64_t>(slice, left);
    }
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(slice));
    if (ready < 0 && errno != EINTR) return {Outcome::Failed};
    // The events returned may include an error or hang-up, so Ready alone does not mean that the
    // operation will succeed.
    if (ready > 0) return {Outcome::Ready, p.revents};
  }
}

SocketWait wait_source_connect(int fd, std::chrono::milliseconds limit) {
  using Outcome = SocketWait::Outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::min(limit, source_read_timeout());
  // A job that is already cancelled may still need a new connection, so the loop below ends early
  // for a stop only and not for the cancel.
  if (!source_io_cancelled()) return wait_source_socket(fd, POLLOUT, deadline);
  for (;;) {
    if (source_io_stopped()) return {Outcome::Cancelled};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {Outcome::TimedOut};
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 100)));
    if (ready < 0 && errno != EINTR) return {Outcome::Failed};
    if (ready > 0) return {Outcome::Ready, p.revents};
  }
}

WatchedSocket::WatchedSocket(int fd) : fd_(fd) {
  if (fd < 0 || !t_sockets) return;
  // Keeps the set itself, so that the descriptor is later removed from the one it joined, even if
  // the thread's scope has changed.
  sockets_ = t_sockets;
  sockets_->add(fd);
}

WatchedSocket& WatchedSocket::operator=(WatchedSocket&& o) noexcept {
  if (this != &o) {
    // Takes the old descriptor off its set first. The source is left with -1, so its own reset
    // removes nothing.
    reset();
    sockets_ = std::move(o.sockets_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// Only ends the watching and does not close. Call it before the descriptor is closed, or an
// interrupt could shut an unrelated socket that was given the same number.
void WatchedSocket::reset() {
  if (sockets_ && fd_ >= 0) sockets_->remove(fd_);
  sockets_.reset();
  fd_ = -1;
}

}  // namespace tarvik::migrate
