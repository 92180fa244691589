#pragma once

// What bounds a job's talk with its source: how long any one answer may take, and how its
// cancel reaches a thread that waits on a source's socket.
//
// A job's thread opens its connections inside a SourceIoScope; every socket a source client
// opens there is listed with the job's SourceSockets until it closes. Cancel shuts the listed
// sockets down, which ends any read or poll that waits on them at once; sockets opened after
// that (the clean-up of a cancelled job) are left alone.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <set>

namespace tarvik::inline migrate {

// The longest a source may take to answer one request before the request fails: 60 s, or
// the whole seconds of TARVIK_MIGRATE_SOURCE_TIMEOUT (at least 1).
std::chrono::milliseconds source_read_timeout();
// A job that lost its source while following tries again for this long before it fails:
// 15 minutes, or the seconds of TARVIK_MIGRATE_RETRY_SECONDS.
std::chrono::milliseconds source_retry_limit();
// Sets them for the process (tests); zero restores the default.
void set_source_read_timeout(std::chrono::milliseconds limit);

// While it lives, the source waits of this thread last `limit` at most: the clean-up of a
// cancelled job asks its source to set back what the job changed, but does not keep the
// cancel waiting on a source that hangs.
class SourceWaitCap {
 public:
  explicit SourceWaitCap(std::chrono::milliseconds limit);
  ~SourceWaitCap();
  SourceWaitCap(const SourceWaitCap&) = delete;
  SourceWaitCap& operator=(const SourceWaitCap&) = delete;

 private:
  std::chrono::milliseconds previous_;
};
void set_source_retry_limit(std::chrono::milliseconds limit);

// A source that a following job lost: asked again after a pause that doubles from 1 s up to
// 30 s, until it has been lost for source_retry_limit().
class LostSource {
 public:
  bool lost() const { return since_.has_value(); }
  // When the loss began; only while lost().
  std::chrono::steady_clock::time_point since() const { return *since_; }
  // After a failed pass: waits the pause (cut short once `stop` says so) and gives true to try
  // again, or false once the source has been lost too long. `first` runs at a loss's first
  // failure, to log it.
  bool wait(const std::function<bool()>& stop, const std::function<void()>& first);
  // The source answered: the next failure is a new loss.
  void answered() { since_.reset(); }

 private:
  std::optional<std::chrono::steady_clock::time_point> since_;
  std::chrono::milliseconds pause_{0};
};

class SourceSockets {
 public:
  // Shuts every listed socket down and marks the job stopped.
  void interrupt();
  bool interrupted() const { return interrupted_.load(); }
  // As the process ends: interrupts, and from then on every socket the job opens is shut down
  // as it is listed and every connect wait ends at once, so that no clean-up of the job waits
  // on its source either.
  void stop();
  bool stopped() const { return stopped_.load(); }

 private:
  friend class WatchedSocket;
  void add(int fd);
  void remove(int fd);

  std::mutex mu_;
  std::set<int> fds_;  // under mu_
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> stopped_{false};
};

// Lists the sockets opened on this thread with `sockets` while it lives.
class SourceIoScope {
 public:
  explicit SourceIoScope(std::shared_ptr<SourceSockets> sockets);
  ~SourceIoScope();
  SourceIoScope(const SourceIoScope&) = delete;
  SourceIoScope& operator=(const SourceIoScope&) = delete;

 private:
  std::shared_ptr<SourceSockets> previous_;
};

// Whether the job of this thread's scope was cancelled.
bool source_io_cancelled();

// One wait of a login driven a step at a time on a socket that is not listed yet: the events
// that came (Ready, with `revents`), the deadline reached (none: no deadline), a cancel of
// this thread's job, seen within 100 ms, or a failed poll. A login that began after the
// cancel (the clean-up's, which gives back what the job holds at the source) passes
// `cancel_ends` false: only a stop of the process ends it.
struct SocketWait {
  enum class Outcome { Ready, TimedOut, Cancelled, Failed };
  Outcome outcome;
  short revents = 0;
};
SocketWait wait_source_socket(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline,
                              bool cancel_ends = true);
// Whether the process stops this thread's job (SourceSockets::stop).
bool source_io_stopped();

// The wait of a non-blocking connect begun on this thread, for `limit` or the source read
// time-out, whichever is shorter. A cancel that comes while it waits ends it (Cancelled); one
// that came before it began does not, as it leaves the clean-up's new sockets alone; a stop of
// the process ends it whenever it came.
SocketWait wait_source_connect(int fd, std::chrono::milliseconds limit);

// One socket of a source client, listed with the scope of the thread that opened it. It is
// dropped (`reset`, or destroyed) before its socket is closed, so that a cancel never shuts
// down a descriptor that has been given to another file since.
class WatchedSocket {
 public:
  WatchedSocket() = default;
  explicit WatchedSocket(int fd);
  ~WatchedSocket() { reset(); }
  WatchedSocket(WatchedSocket&& o) noexcept : sockets_(std::move(o.sockets_)), fd_(o.fd_) { o.fd_ = -1; }
  WatchedSocket& operator=(WatchedSocket&& o) noexcept;
  void reset();

 private:
  std::shared_ptr<SourceSockets> sockets_;
  int fd_ = -1;
};

}  // namespace tarvik::migrate
