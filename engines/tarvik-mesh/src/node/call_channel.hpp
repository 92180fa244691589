#pragma once

// A connection of one calling thread's own to another member, over which it writes its call
// and reads the answer itself: no link writer to wake on the way out, no reader to hand the
// answer over on the way back. The member at the other end serves it as any connection that
// greeted it with Hello, answering each call on the connection it came by.
//
// One call at a time goes over a channel, by the thread that holds it. Its socket is
// non-blocking and every wait is a poll with a bound, so that the caller keeps its own checks
// (the call's limit, the member's health, a stop) between waits.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tarvik-mesh/frame.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace tarvik::mesh::node_detail {

class CallChannel {
 public:
  // Connects to `address` ("host:port" with a numeric host: a name would need a lookup that
  // cannot be bounded here), shakes hands, checks that the member shows the certificate of
  // fingerprint `fingerprint` and greets it as `self`, all within `limit`.
  static std::expected<std::unique_ptr<CallChannel>, std::string> open(std::string_view address, ssl_ctx_st* tls,
                                                                       std::string_view fingerprint, MemberId self,
                                                                       std::chrono::milliseconds limit);
  ~CallChannel();
  CallChannel(const CallChannel&) = delete;
  CallChannel& operator=(const CallChannel&) = delete;

  // Writes all of `bytes` within `limit`. False when the connection failed or the time ran
  // out: a frame cut short is not taken by the member (its TLS record never completes).
  bool write(std::string_view bytes, std::chrono::milliseconds limit);

  enum class Event { frame, timeout, woken, closed };
  // The next frame into `out`, waiting at most `slice`; `woken` when the waker fired meanwhile,
  // `closed` when the connection ended or brought something that is not a frame within `limit`.
  Event next(std::chrono::steady_clock::duration slice, Frame& out, std::uint32_t limit);

  // Cuts a wait of next() short, from any thread, and stays safe to call after the channel
  // is gone.
  std::function<void()> waker() const;

  // An idle channel that its member has closed, or written to since, is fit for no call.
  bool fit_for_a_call();

  const std::string& address() const { return address_; }

 private:
  struct Wake;
  CallChannel(std::string address, int fd, std::shared_ptr<Wake> wake, ssl_st* ssl);
  // Waits for the socket (`events`) or the waker until `until`: >0 ready, 0 timed out, -1
  // woken.
  int await(short events, std::chrono::steady_clock::time_point until);

  std::string address_;
  int fd_;
  std::shared_ptr<Wake> wake_;
  ssl_st* ssl_;
  std::string buf_;
  std::size_t begin_ = 0;
};

}  // namespace tarvik::mesh::node_detail
