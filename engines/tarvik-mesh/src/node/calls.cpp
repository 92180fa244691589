// Calls between members: opaque request bytes to one member, its handler's answer back. The
// caller's thread blocks, waking at least every 500 ms to give up on a member that was online
// when called and has stopped reporting its health since, or whose process restarted, or that
// was offline when called and has been back for a while without answering (a call written
// into a connection that was already dead may never have got there), or whose channel closed
// under the call and that has not answered over its link since; a member that stops
// (shutdown or removal) ends its waiting calls at once, and so do a caller that gives up (its
// stop token) and a link that drops a call's frame unsent after a failed connection attempt.
//
// A call to an online member goes over a channel of the calling thread's own when an idle one
// is at hand (kept from an earlier call; one is opened in the background when none is): the
// thread writes the frame and reads the answer itself, which saves two thread hand-offs a call
// against the link, whose writer and reader run on the mesh's threads. The link carries the
// call when no channel is at hand or it cannot be written to (nothing of the call reached the
// member then). The callee answers each call on the connection it came by; an answer over the
// callee's own link still reaches the reply slot, whose waker cuts the channel's wait short, as
// a stop's close of the slot does.

#include "node/call_channel.hpp"
#include "node/node_detail.hpp"
#include "tarvik-mesh/base64.hpp"

namespace tarvik::mesh {

using namespace node_detail;

namespace {
constexpr std::string_view kNoHandler = "this server does not take calls yet";
// How long a member called while offline may take to answer once it is back online: longer
// than a member just started makes a request wait for its catching up (5 s). A call whose
// channel closed before its answer came is given as long for an answer over the member's link:
// the member answers there when it read the call and then lost the connection, and never when
// the call went into a connection it had already dropped (one that lived through a cut).
constexpr auto kAnswerAfterReturn = std::chrono::seconds(6);

// Call channels: how long opening one and writing a call into one may take, how long calls to
// a member go over its link after a channel to it could not be opened, how many may be opening
// to a member at once (each counts against the member's cap on connections that have not
// greeted yet), and how many idle ones are kept for each member.
constexpr auto kChannelOpen = std::chrono::milliseconds(1000);
constexpr auto kChannelWrite = std::chrono::milliseconds(2000);
constexpr auto kChannelRetry = std::chrono::seconds(2);
constexpr std::size_t kChannelsOpening = 2;
constexpr std::size_t kIdleChannelsKept = 64;

// Pushes a call's answer onto the connection the call came by. An answer over that
// connection's limit goes as the failure that names the limit, the text a link's refusal gives.
FrameQueue::Pushed push_answer(FrameQueue& replies, MemberId from, std::uint64_t id, const Frame& reply,
                               bool answered) {
  std::size_t size = 0;
  const auto pushed = replies.push(reply, &size);
  if (pushed == FrameQueue::Pushed::too_large && answered)
    replies.push(frames::CallReply{
        id, std::unexpected("the answer cannot be sent back: " +
                            over_frame_limit_text("the " + std::string(frame_name(reply)) + " to server " +
                                                      member_text(from),
                                                  size, replies.limit()))});
  return pushed;
}
}

void Node::set_call_handler(CallHandler handler, AtOnceCallHandler at_once) {
  auto h = std::make_shared<const CallHandler>(std::move(handler));
  auto a = at_once ? std::make_shared<const AtOnceCallHandler>(std::move(at_once)) : nullptr;
  std::unique_lock lock(call_handler_mu_);
  call_handler_ = std::move(h);
  at_once_handler_ = std::move(a);
}

CallOutcome Node::call(MemberId to, std::string_view request, std::chrono::milliseconds limit, std::stop_token stop) {
  if (to == identity_.nodeId) {
    std::shared_ptr<const CallHandler> handler;
    {
      std::shared_lock lock(call_handler_mu_);
      handler = call_handler_;
    }
    if (!handler || !*handler) return std::unexpected(std::string(kNoHandler));
    return (*handler)(to, request);
  }
  {
    std::shared_lock lock(view_mu_);
    if (!view_.state.members.contains(to))
      return std::unexpected("server " + member_text(to) + " is not in the cluster");
  }
  if (stop.stop_requested()) return std::unexpected(std::string(kCallerStoppedBeforeSending));
  const std::uint64_t id = next_request_id_.fetch_add(1);
  auto reply = std::make_shared<OneShot<CallOutcome>>();
  {
    std::lock_guard lock(pending_calls_mu_);
    pending_calls_[id] = reply;
  }
  // The caller giving up closes the reply slot as a stop of the mesh does: that wakes the wait
  // on the slot and the channel's, wherever the call is.
  const std::stop_callback on_caller_stop(stop, [reply] { reply->close(); });
  // A stopped member sends nothing, so an answer cannot come: the call fails now instead of
  // holding its thread for the whole limit (and a stopping server for as long). Checked after
  // the call is registered, so that a stop from now on closes it; the caller's, likewise.
  if (stopped_.load() || stop.stop_requested()) {
    std::lock_guard lock(pending_calls_mu_);
    pending_calls_.erase(id);
    return std::unexpected(std::string(stopped_.load() ? kMeshStopped : kCallerStoppedBeforeSending));
  }
  const std::optional<std::uint64_t> began = started_ms(to);
  const Frame frame = frames::Call{identity_.nodeId, id, encode_base64_no_pad(request)};
  // Over a channel of this thread's own when one is at hand and takes the frame; else over the
  // link, which also tells of a frame over the limit.
  std::shared_ptr<CallChannel> channel = take_channel(to);
  if (channel) {
    std::string bytes;
    if (append_frame(bytes, frame) && bytes.size() - 4 <= settings_.limits.frame_limit &&
        channel->write(bytes, kChannelWrite))
      reply->set_waker(channel->waker());
    else
      channel.reset();
  }
  if (!channel) {
    if (auto sent = send(to, frame); !sent) {
      // Nothing was written: the call fails now, and the link carries the next one.
      std::lock_guard lock(pending_calls_mu_);
      pending_calls_.erase(id);
      return std::unexpected("the request of " + std::to_string(request.size()) + " bytes cannot be sent: " +
                             sent.error());
    }
  }
  using Wait = OneShot<CallOutcome>::Wait;
  // The answer comes on the channel (from this member's own reading of it) or, from a member
  // that answers over its own link, into the reply slot, as a stop's close does; a channel that
  // ends leaves the wait to the slot alone.
  std::optional<std::chrono::steady_clock::time_point> closed_at;
  auto wait_for = [&](std::chrono::steady_clock::duration slice) {
    if (!channel) return reply->wait_for(slice);
    const auto until = std::chrono::steady_clock::now() + slice;
    for (;;) {
      if (const Wait w = reply->state(); w != Wait::timeout) return w;
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return Wait::timeout;
      Frame in;
      const CallChannel::Event e = channel->next(until - now, in, settings_.limits.frame_limit);
      if (e == CallChannel::Event::frame) {
        if (auto* r = std::get_if<frames::CallReply>(&in); r && r->id == id) reply->send_to_waiter(std::move(r->result));
        else handle_frame(to, std::move(in), nullptr);
      } else if (e == CallChannel::Event::closed) {
        channel.reset();
        closed_at = std::chrono::steady_clock::now();
        return reply->wait_for(until - std::chrono::steady_clock::now());
      }
    }
  };
  const bool was_online = is_online(to);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<std::chrono::steady_clock::time_point> back_since;
  CallOutcome outcome = std::unexpected(std::string());
  bool answered = false;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto remaining = deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero();
    const auto w = wait_for(std::min<std::chrono::steady_clock::duration>(remaining, std::chrono::milliseconds(500)));
    if (w == Wait::value) {
      // The reply holds the answer's Base64 text: it is decoded here, on the caller's thread,
      // rather than by the connection's reader, which every other frame from that member waits on.
      outcome = std::move(*reply->take());
      if (outcome) {
        auto bytes = decode_base64_no_pad(*outcome);
        if (bytes) outcome = std::move(*bytes);
        else outcome = std::unexpected(std::move(bytes.error()));
      }
      answered = true;
      break;
    }
    if (w == Wait::closed && stopped_.load()) {
      // The request went out: the member may still carry it out, so this is no "not sent".
      outcome = std::unexpected("server " + member_text(to) + std::string(kUnansweredAtStop));
      break;
    }
    if (w == Wait::closed && stop.stop_requested()) {
      outcome = std::unexpected("server " + member_text(to) + std::string(kUnansweredAtCallerStop));
      break;
    }
    if (w == Wait::closed || remaining == std::chrono::steady_clock::duration::zero()) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      outcome = std::unexpected("server " + member_text(to) + " did not answer within " + std::to_string(seconds) + " s");
      break;
    }
    if (was_online && !is_online(to)) {
      outcome = std::unexpected("server " + member_text(to) + " stopped answering");
      break;
    }
    if (closed_at && std::chrono::steady_clock::now() - *closed_at >= kAnswerAfterReturn) {
      outcome = std::unexpected("server " + member_text(to) + " stopped answering (the call's connection closed)");
      break;
    }
    if (!was_online) {
      if (!is_online(to)) back_since.reset();
      else if (!back_since) back_since = std::chrono::steady_clock::now();
      else if (std::chrono::steady_clock::now() - *back_since >= kAnswerAfterReturn) {
        outcome = std::unexpected("server " + member_text(to) + " was out of reach when called and has not answered since");
        break;
      }
    }
    // A member that came back within its online window: the process that had the call is gone.
    if (const auto now_started = started_ms(to); began && now_started && *now_started > *began + kRestartedAfterMs) {
      outcome = std::unexpected("server " + member_text(to) + " stopped answering (it restarted)");
      break;
    }
  }
  // A channel that a call left unanswered may still bring that answer: it goes with the call.
  if (channel && answered) give_back_channel(to, std::move(channel));
  // A reply that comes after this finds no waiting call and is dropped.
  std::lock_guard lock(pending_calls_mu_);
  pending_calls_.erase(id);
  return outcome;
}

void Node::serve_call(MemberId from, std::uint64_t id, std::string body, std::shared_ptr<const CallHandler> handler,
                      std::shared_ptr<FrameQueue> replies) {
  frames::CallResult result;
  auto bytes = decode_base64_no_pad(body);
  if (!handler || !*handler) result = std::unexpected(std::string(kNoHandler));
  else if (!bytes) result = std::unexpected(bytes.error());
  else if (auto answer = (*handler)(from, *bytes)) result = encode_base64_no_pad(*answer);
  else result = std::unexpected(answer.error());
  const bool answered = result.has_value();
  const Frame reply = frames::CallReply{id, std::move(result)};
  // On the connection the call came by, where its caller may be reading for it; a connection
  // gone since leaves this member's own link.
  if (replies && push_answer(*replies, from, id, reply, answered) != FrameQueue::Pushed::closed) return;
  if (auto sent = send(from, reply); !sent && answered)
    // The caller hears why instead of waiting out its limit for an answer that cannot come.
    (void)send(from, frames::CallReply{id, std::unexpected("the answer cannot be sent back: " + sent.error())});
}

std::shared_ptr<CallChannel> Node::take_channel(MemberId to) {
  if (!runtime_.run_blocking || !is_online(to)) return nullptr;
  const auto addr = mesh_addr_of(to);
  if (!addr) return nullptr;
  for (;;) {
    std::shared_ptr<CallChannel> idle;
    {
      std::lock_guard lock(channels_mu_);
      if (stopped_.load()) return nullptr;
      ChannelPool& pool = channels_[to];
      if (pool.addr != *addr) {
        pool.idle.clear();
        pool.addr = *addr;
      }
      if (pool.idle.empty()) {
        // This call goes over the link; one is opened for the calls after it, on the pool's
        // thread, so that no call waits for a connection to be made (or, to a member that has
        // stopped answering, for that to fail).
        if (pool.opening < kChannelsOpening && std::chrono::steady_clock::now() >= pool.no_new_until) {
          ++pool.opening;
          runtime_.run_blocking([self = shared_from_this(), to, address = *addr] { self->open_channel(to, address); });
        }
        return nullptr;
      }
      idle = std::move(pool.idle.back());
      pool.idle.pop_back();
    }
    if (idle->fit_for_a_call()) return idle;
  }
}

void Node::open_channel(MemberId to, const std::string& address) {
  std::optional<std::string> fingerprint;
  {
    std::shared_lock lock(view_mu_);
    if (auto it = view_.state.members.find(to); it != view_.state.members.end()) fingerprint = it->second.cert_sha256;
  }
  std::expected<std::unique_ptr<CallChannel>, std::string> opened = std::unexpected(std::string());
  if (fingerprint && !stopped_.load())
    opened = CallChannel::open(address, client_tls_->native_handle(), *fingerprint, identity_.nodeId, kChannelOpen);
  std::lock_guard lock(channels_mu_);
  ChannelPool& pool = channels_[to];
  if (pool.opening > 0) --pool.opening;
  if (!opened) pool.no_new_until = std::chrono::steady_clock::now() + kChannelRetry;
  else if (!stopped_.load() && pool.addr == address && pool.idle.size() < kIdleChannelsKept)
    pool.idle.push_back(std::shared_ptr<CallChannel>(std::move(*opened)));
}

std::size_t Node::idle_call_channels(MemberId id) const {
  std::lock_guard lock(channels_mu_);
  const auto it = channels_.find(id);
  return it == channels_.end() ? 0 : it->second.idle.size();
}

void Node::give_back_channel(MemberId to, std::shared_ptr<CallChannel> channel) {
  std::lock_guard lock(channels_mu_);
  if (stopped_.load()) return;
  auto it = channels_.find(to);
  if (it == channels_.end() || it->second.addr != channel->address() || it->second.idle.size() >= kIdleChannelsKept)
    return;
  it->second.idle.push_back(std::move(channel));
}

}  // namespace tarvik::mesh

namespace tarvik::mesh {

using namespace node_detail;

// The caller reads its own link's replies too: an answer given here goes back on the
// connection the call came by, from the thread that read it, with no other link's writer to
// wake.
bool Node::serve_call_at_once(const Inbound& inbound, MemberId from, std::uint64_t id, const std::string& body,
                              const AtOnceCallHandler& at_once) {
  auto bytes = decode_base64_no_pad(body);
  if (!bytes) return false;
  auto answer = at_once(from, *bytes);
  if (!answer) return false;
  frames::CallResult result;
  if (*answer) result = encode_base64_no_pad(**answer);
  else result = std::unexpected(std::move(answer->error()));
  const bool answered = result.has_value();
  push_answer(*inbound.replies, from, id, frames::CallReply{id, std::move(result)}, answered);
  return true;
}

}  // namespace tarvik::mesh
