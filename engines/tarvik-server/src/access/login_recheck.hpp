#pragma once

// A protocol connection logs in once and may then stay open for days. Its credential is looked
// at again while it lasts, so that revoking a key (or rotating a database's connection secret)
// or dropping a database ends the connections that logged in with it, instead of leaving them
// the rights they had.
//
// A look is due before a connection's next request once a key was revoked or a database dropped
// on this server since its last look, and at least once a second otherwise: a replica takes its
// primary's revocations and a member its cluster's without passing through here.
//
// A connection that sends nothing while it receives (a cache subscriber, a blocked pop, a fetch
// waiting for records, a WebSocket that follows a feed) is woken for its look instead: at once
// by a change noted here, through an AccessWatch, and when its next once-a-second look falls
// due. It looks before it hands anything more over.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace tarvik::server {

// Called after a key is revoked or a database dropped here.
void note_access_change();

class LoginRecheck {
 public:
  LoginRecheck();
  // Whether to look now; a true answer counts as the look taken, so that a change made while
  // the caller looks is seen at the next request. Cheap enough for every cache command: an
  // atomic load and a read of the coarse clock.
  bool due();
  // When the once-a-second look after the last one falls due.
  std::chrono::steady_clock::time_point next_look() const;

 private:
  std::uint64_t seen_;
  std::int64_t at_ms_;
};

// Calls `wake` after each change noted here, for as long as it lives. `wake` runs on the thread
// that noted the change, under the watch list's lock: it only hands the wake-up over (a post,
// a cancel of a timer), and never makes or ends a watch itself.
class AccessWatch {
 public:
  explicit AccessWatch(std::function<void()> wake);
  ~AccessWatch();
  AccessWatch(const AccessWatch&) = delete;
  AccessWatch& operator=(const AccessWatch&) = delete;

 private:
  std::uint64_t id_;
};

// For one wait without requests: calls `wake` when the login of `recheck` is to be looked at
// again (a change noted here, or its next once-a-second look, on `ex`), until the handle is
// dropped. `wake` may run on any thread, so it only hands the wake-up over.
std::shared_ptr<void> wake_at_login_look(const LoginRecheck& recheck, const boost::asio::any_io_executor& ex,
                                         std::function<void()> wake);

}  // namespace tarvik::server
