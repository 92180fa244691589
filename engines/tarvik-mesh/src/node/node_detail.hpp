#pragma once

// The node's inner parts: its driver inbox, one-shot reply slots, frame queues, the stop
// signal, and the tasks that the node's files share.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarvik-mesh/node/node.hpp"

namespace tarvik::mesh {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;
using Strand = asio::strand<asio::any_io_executor>;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The strand a task spawned on a Strand runs on, as that type rather than wrapped in the task's
// executor. A stop watcher holds its copy and lets it go on the thread that fires the stop: a
// copy of the wrapping executor shares one counted heap block with the task's own, which the
// task's thread may free at the same moment. A copy of the strand itself counts only the
// strand's shared state.
inline Strand strand_of(const asio::any_io_executor& ex) {
  if (const Strand* s = ex.target<Strand>()) return *s;
  return asio::make_strand(ex);
}

struct Node::Inbound {
  std::shared_ptr<node_detail::FrameQueue> replies;
  asio::ip::tcp::endpoint remote;
  std::optional<std::string> fingerprint;  // of the caller's certificate
};

namespace node_detail {

// Failures that the retry rule of proposals matches on.
inline constexpr std::string_view kNoLeader = "the cluster has no leader right now (is a majority of its servers up?)";
inline constexpr std::string_view kLeaderChanged = "the leader changed; try again";
inline constexpr std::string_view kMeshStopped = "the mesh has stopped";
// How much later a member's start must read to count as a restart (uptime is in whole seconds).
inline constexpr std::uint64_t kRestartedAfterMs = 3000;
// A member counts as online while its last health report arrived less than this long ago.
inline constexpr std::uint64_t kOnlineMs = 6000;
inline bool fresh(std::uint64_t received, std::uint64_t now) { return (now > received ? now - received : 0) < kOnlineMs; }
inline constexpr std::string_view kCallerUnknown = "this server is starting and does not know the caller yet; try again";

// Detached tasks end quietly: their failures are connection failures, which the mesh neither
// logs nor reports.
inline void spawn(const auto& executor, asio::awaitable<void> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr) {});
}

// One answer from one producer to one waiter. The producer answers with send(), or gives up
// with close(); the waiter waits with a time limit, blocking or on the runtime.
template <class T>
class OneShot : public std::enable_shared_from_this<OneShot<T>> {
 public:
  enum class Wait { value, closed, timeout };

  bool send(T v) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (value_ || closed_) return false;
      value_ = std::move(v);
      wake = std::move(waker_);
    }
    cv_.notify_all();
    if (wake) wake();
    return true;
  }
  // send() by the waiter itself, which read the answer on its own thread: its waker is
  // dropped unrun, since waking the waiter would only leave a stale wake for its next wait.
  bool send_to_waiter(T v) {
    std::lock_guard lock(mu_);
    if (value_ || closed_) return false;
    value_ = std::move(v);
    waker_ = nullptr;
    return true;
  }
  void close() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (value_ || closed_) return;
      closed_ = true;
      wake = std::move(waker_);
    }
    cv_.notify_all();
    if (wake) wake();
  }

  Wait wait_for(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return value_ || closed_; });
    return state_locked();
  }

  // Waits without holding a thread: a timer on a strand of the caller's executor, cut short by
  // the answer.
  asio::awaitable<Wait> async_wait_for(std::chrono::steady_clock::duration d) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, wait_on(this->shared_from_this(), strand, d), asio::use_awaitable);
  }

  // Where the slot stands now, without waiting.
  Wait state() {
    std::lock_guard lock(mu_);
    return state_locked();
  }
  std::optional<T> take() {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::nullopt);
  }

  // `wake` is called with the value or the close, at once when either is there already.
  void set_waker(std::function<void()> wake) {
    {
      std::lock_guard lock(mu_);
      if (!value_ && !closed_) {
        waker_ = std::move(wake);
        return;
      }
    }
    wake();
  }

  // Forwarded proposals: the driver records the request id it registered the slot under, the
  // waiter takes it back when its attempt ends. A slot abandoned first is never registered.
  bool note_forwarded(std::uint64_t id) {
    std::lock_guard lock(mu_);
    if (abandoned_) return false;
    forwarded_id_ = id;
    return true;
  }
  std::optional<std::uint64_t> abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    return std::exchange(forwarded_id_, std::nullopt);
  }

 private:
  Wait state_locked() const { return value_ ? Wait::value : closed_ ? Wait::closed : Wait::timeout; }

  static asio::awaitable<Wait> wait_on(std::shared_ptr<OneShot> self, Strand strand,
                                       std::chrono::steady_clock::duration d) {
    auto timer = std::make_shared<asio::steady_timer>(strand, d);
    {
      std::lock_guard lock(self->mu_);
      if (self->value_ || self->closed_) co_return self->state_locked();
      self->waker_ = [strand, timer] { asio::post(strand, [timer] { timer->cancel(); }); };
    }
    co_await timer->async_wait(use_tuple);
    std::lock_guard lock(self->mu_);
    self->waker_ = nullptr;
    co_return self->state_locked();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool closed_ = false;
  bool abandoned_ = false;
  std::optional<std::uint64_t> forwarded_id_;
  std::function<void()> waker_;
};

// Appends one frame to `out` as it goes on the wire: its 4-byte big-endian length, then its
// compact JSON. False, with `out` as it was, for a frame too long for the length field.
bool append_frame(std::string& out, const Frame& frame);

// What one read of a connection asks for: a few typical frames' worth, so that a burst comes
// in at once.
inline constexpr std::size_t kReadChunk = 16 * 1024;

// The body length a frame's 4-byte head gives.
inline std::uint32_t frame_length(const char* head) {
  const auto* h = reinterpret_cast<const unsigned char*>(head);
  return (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
}

// A member's "host:port" as its host (an IPv6 one without its brackets) and port; none
// without a colon.
inline std::optional<std::pair<std::string, std::string>> host_and_port(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{std::move(host), std::string(address.substr(colon + 1))};
}

// The name of a frame's variant, for the texts that tell of it.
std::string_view frame_name(const Frame& f);

// An unbounded queue of frames with many producers and one consumer, which runs on the
// queue's strand. A producer writes its frame's wire bytes on its own thread and appends them
// to one buffer; the consumer takes the whole buffer at once, so that the frames queued while
// a write was under way go out together in the next one, in the order they were pushed.
// Closing drops what waits in it.
//
// A frame over the queue's limit is refused by push and never enters the buffer: the peer
// would refuse it and close the link, and written again after each reconnect it would cut the
// link every time, with every frame queued behind it.
class FrameQueue {
 public:
  enum class Pushed { queued, closed, too_large };

  FrameQueue(Strand strand, std::uint32_t limit)
      : strand_(std::move(strand)), wake_(strand_, 1), limit_(limit) {}

  // `size`, when given, gets the frame's body length (on a refusal too).
  Pushed push(const Frame& f, std::size_t* size = nullptr) {
    // The frame is written outside the lock into this thread's scratch buffer, which keeps its
    // capacity from one frame to the next.
    thread_local std::string scratch;
    scratch.clear();
    const bool fits = append_frame(scratch, f);
    const std::size_t body = fits ? scratch.size() - 4 : std::numeric_limits<std::size_t>::max();
    if (size) *size = body;
    Pushed out = Pushed::too_large;
    bool wake = false;
    if (fits && body <= limit_) {
      std::lock_guard lock(mu_);
      out = closed_ ? Pushed::closed : Pushed::queued;
      if (!closed_) {
        bytes_.append(scratch);
        wake = std::exchange(waiting_, false);
      }
    }
    if (scratch.capacity() > kScratchKept) std::string().swap(scratch);
    if (wake) resume();
    return out;
  }
  std::uint32_t limit() const { return limit_; }
  void close() {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      std::string().swap(bytes_);
      wake = std::exchange(waiting_, false);
    }
    if (wake) resume();
  }
  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Drops every frame waiting now (a failed connection attempt loses them) and gives back
  // their wire bytes, so that the calls among them can be ended.
  std::string drop_waiting() {
    std::string lost;
    std::lock_guard lock(mu_);
    lost.swap(bytes_);
    return lost;
  }
  // The wire bytes of every frame queued since the last take, at least one frame's; none once
  // the queue is closed. Only on the strand, by the one consumer.
  asio::awaitable<std::optional<std::string>> take() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return std::nullopt;
        if (!bytes_.empty()) {
          std::string out;
          out.swap(bytes_);
          co_return out;
        }
        // The first push from now on ends the wait, once: later ones find waiting_ clear.
        waiting_ = true;
      }
      co_await wake_.async_receive(use_tuple);
    }
  }
  // Hands back a buffer that take gave out, once written, so that the next batch reuses it.
  void recycle(std::string buf) {
    buf.clear();
    if (buf.capacity() > kScratchKept) return;
    std::lock_guard lock(mu_);
    if (bytes_.empty() && bytes_.capacity() < buf.capacity()) bytes_.swap(buf);
  }
  const Strand& strand() const { return strand_; }

 private:
  static constexpr std::size_t kScratchKept = 64 * 1024;

  // Safe from any thread. A wake already waiting for the consumer makes this one redundant.
  void resume() { wake_.try_send(boost::system::error_code{}); }

  Strand strand_;
  // The consumer's wait, ended by the next push: a channel rather than a timer that never
  // fires, whose every wait would set the reactor's timer anew. A pending wait belongs to its
  // executor, which ends it when it shuts down, as it ends the consumer.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
  mutable std::mutex mu_;
  std::string bytes_;
  bool closed_ = false;
  bool waiting_ = false;
  std::uint32_t limit_;
};

// Reads the frames of one connection. Each read takes whatever the connection holds, often
// several frames at once on a busy link, and hands them out one by one; a length above the
// limit is refused before anything is allocated for its body.
class FrameReader {
 public:
  asio::awaitable<std::expected<Frame, std::string>> next(TlsStream& stream, std::uint32_t limit);

 private:
  // Bytes [begin_, end_) of buf_ are received and not handed out yet.
  std::string buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The node's stop signal: watchers are called once, when the member stops.
struct StopWatchers {
  std::mutex mu;
  bool fired = false;
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::function<void()>> watchers;

  // 0 when the signal has fired already (the watcher has then run).
  std::uint64_t watch(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      if (!fired) {
        watchers.emplace(next, std::move(fn));
        return next++;
      }
    }
    fn();
    return 0;
  }
  void unwatch(std::uint64_t id) {
    std::lock_guard lock(mu);
    watchers.erase(id);
  }
  void fire() {
    std::map<std::uint64_t, std::function<void()>> taken;
    {
      std::lock_guard lock(mu);
      if (fired) return;
      fired = true;
      taken.swap(watchers);
    }
    for (auto& [id, fn] : taken) fn();
  }
  bool has_fired() {
    std::lock_guard lock(mu);
    return fired;
  }
};

// Unwatches when the task that watches ends.
class StopWatch {
 public:
  StopWatch(std::shared_ptr<StopWatchers> s, std::function<void()> fn) : s_(std::move(s)), id_(s_->watch(std::move(fn))) {}
  ~StopWatch() {
    if (id_) s_->unwatch(id_);
  }
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

 private:
  std::shared_ptr<StopWatchers> s_;
  std::uint64_t id_;
};

struct ProposeMsg {
  Proposal prop;
  std::shared_ptr<ProposeOneShot> reply;
};
struct StopMsg {};
using DriverMessage = std::variant<Envelope, ProposeMsg, StopMsg>;

// The driver's inbox: many producers, the driver thread its one consumer. Closed by the driver
// when it ends, so that later proposals learn at once that the mesh has stopped.
class Inbox {
 public:
  bool push(DriverMessage m) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      q_.push_back(std::move(m));
    }
    cv_.notify_one();
    return true;
  }
  // Waits until something is queued or `deadline` passes, then takes up to `most` messages in
  // the order they came: the driver handles all that waits in one pass and saves once for it.
  std::deque<DriverMessage> pop_until(std::chrono::steady_clock::time_point deadline, std::size_t most) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return !q_.empty(); });
    if (q_.size() <= most) return std::exchange(q_, {});
    std::deque<DriverMessage> taken;
    for (std::size_t i = 0; i < most; ++i) {
      taken.push_back(std::move(q_.front()));
      q_.pop_front();
    }
    return taken;
  }
  // Closes and hands back what was still queued, so that its waiters can be answered.
  std::deque<DriverMessage> close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    return std::exchange(q_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DriverMessage> q_;
  bool closed_ = false;
};

// ---- TLS and frames ------------------------------------------------------------------------

std::expected<std::shared_ptr<asio::ssl::context>, std::string> mesh_client_tls(const Identity& identity);
std::expected<std::shared_ptr<asio::ssl::context>, std::string> mesh_server_tls(const Identity& identity);
// A client that holds no certificate and trusts only the authority with this fingerprint.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> pinned_client_tls(std::string ca_fingerprint);

// TCP within 5 s, then the TLS handshake for "mesh.tarvik" within 5 s; the stream or the
// reason text. Runs on the caller's executor.
// Whether a resolver's failure means that the name has no address (rather than that the
// lookup itself failed): such a name is reported as resolving to no address.
bool names_no_address(const boost::system::error_code& ec);
asio::awaitable<std::expected<std::shared_ptr<TlsStream>, std::string>> connect_member(std::string address,
                                                                                      asio::ssl::context& tls);
// sha256_hex of the DER bytes of the peer's end-entity certificate.
std::optional<std::string> peer_fingerprint(TlsStream& stream);

// How long bytes a mesh connection sent may go unacknowledged before the kernel gives the
// connection up. Without a bound, a link through a cut network looks open for many minutes
// and, once the cut heals, its next retransmission may still be seconds away (the kernel
// doubles the wait after each loss); a connection given up is dialed afresh instead, which the
// dialer retries every few seconds. Acknowledgements come from the peer's kernel, so a busy
// peer does not trip it.
inline constexpr std::chrono::milliseconds kUnackedLimit{5000};
// No delay for small frames, and the bound above; on both ends of every mesh connection.
void tune_mesh_socket(asio::ip::tcp::socket::lowest_layer_type& socket);

inline constexpr std::string_view kFrameTooLarge = "frame too large";
// One frame; a body longer than `limit` is refused before anything is allocated for it.
asio::awaitable<std::expected<Frame, std::string>> read_frame(TlsStream& stream, std::uint32_t limit);
asio::awaitable<std::expected<void, std::string>> write_frame(TlsStream& stream, const Frame& frame);
// Bytes already in wire form (frames from append_frame), in one write. `written`, when given,
// gets how many of them went out, on a failure too.
asio::awaitable<std::expected<void, std::string>> write_bytes(TlsStream& stream, std::string_view bytes,
                                                              std::size_t* written = nullptr);
// The length of the whole frames at the start of `batch` that lie within its first `sent`
// bytes: after a failed write, the frames from there on did not go out whole.
std::size_t whole_frames_within(std::string_view batch, std::size_t sent);
// Drops from `batch` every frame whose body is longer than `limit`: no peer takes it.
void drop_frames_over(std::string& batch, std::uint32_t limit);
// The request ids of the calls among the whole frames of `batch`.
std::vector<std::uint64_t> call_ids_within(std::string_view batch);

// ---- the node's tasks -----------------------------------------------------------------------

std::expected<std::shared_ptr<asio::ip::tcp::acceptor>, std::string> bind_listener(const NodeRuntime& rt,
                                                                                   const asio::ip::tcp::endpoint& at);

}  // namespace node_detail

// The node's private parts for its own files.
struct NodeInternals {
  static asio::awaitable<void> accept_loop(std::shared_ptr<Node> node, std::shared_ptr<asio::ip::tcp::acceptor> acc);
  static asio::awaitable<void> serve_connection(std::shared_ptr<Node> node, asio::ip::tcp::socket socket,
                                                std::string address);
  static asio::awaitable<void> broadcast_health(std::shared_ptr<Node> node);
  static asio::awaitable<void> dial_member(std::shared_ptr<Node> node, MemberId peer, std::string address,
                                           std::shared_ptr<node_detail::FrameQueue> queue);
  static asio::awaitable<void> read_member_frames(std::shared_ptr<Node> node, std::shared_ptr<TlsStream> stream,
                                                  MemberId peer);
  // Ends at once the calls whose frames a link dropped unsent (`lost`, in wire form): no
  // answer can come to them, and waiting out their limit would hold whatever they hold.
  static void end_unsent_calls(Node& node, MemberId peer, std::string_view lost);
  // Has the cluster record `address` for this member, then its identity file.
  static asio::awaitable<void> announce_address(std::shared_ptr<Node> node, std::string address);
  static void run_driver(std::shared_ptr<Node> node, Raft raft, std::shared_ptr<vellistor::Store> store,
                         std::optional<Command> first);

  static Node& of(Node& n) { return n; }
  // A strand for a new connection, on the runtime's connection executor.
  static Strand connection_strand(const Node& n) {
    const NodeRuntime& rt = n.runtime_;
    return asio::make_strand(rt.connection_executor ? rt.connection_executor() : rt.executor);
  }
  static std::shared_ptr<node_detail::Inbox> inbox(Node& n) {
    std::lock_guard lock(n.driver_mu_);
    return n.driver_tx_;
  }
  static bool to_driver(Node& n, node_detail::DriverMessage m) {
    auto in = inbox(n);
    return in && in->push(std::move(m));
  }
  static std::shared_ptr<node_detail::StopWatchers> stop_signal(Node& n) { return n.stop_signal_; }
  static std::shared_ptr<asio::ssl::context> client_tls(Node& n) { return n.client_tls_; }
  static std::shared_ptr<asio::ssl::context> server_tls(Node& n) { return n.server_tls_; }
  static std::atomic<std::size_t>& unbound(Node& n) { return n.unbound_connections_; }
  static std::atomic<bool>& stopped(Node& n) { return n.stopped_; }
  // What `local` went through since the last publish. The published copy follows it by
  // applying the same proposals, which costs what they cost rather than a copy of the whole
  // state; only a new start (a snapshot installed, or the first publish) copies `local`.
  struct StatePass {
    bool replace = true;
    std::vector<Proposal> applied;  // in the order `local` applied them
  };
  // `synced`: whether the steps since the last publish left this member level with its leader.
  // `changed`: whether the published state changed.
  static void publish(Node& n, const Raft& raft, const ClusterState& local, StatePass& pass, bool synced,
                      bool& changed);
  static void register_forwarded(Node& n, std::uint64_t id, std::shared_ptr<ProposeOneShot> reply);
  // Answers every proposal forwarded so far with the leader-changed text, so that each tries
  // again at once, towards whoever leads now.
  static void release_forwarded(Node& n);
  static std::uint64_t next_request_id(Node& n) { return n.next_request_id_.fetch_add(1); }
  static void store_health(Node& n, MemberId id, Health h, std::uint64_t sent_ms);
  // Whether a health report from `peer` arrived after `since_ms` (this member's clock).
  static bool heard_since(Node& n, MemberId peer, std::uint64_t since_ms);
  static void set_addresses(Node& n, std::map<MemberId, std::string> a);
  // At a stop: every link closed, every waiting call ended (closed).
  static void end_links_and_calls(Node& n);
};

}  // namespace tarvik::mesh
