// The mesh listener: accepts members' and joining servers' connections, tells callers apart by
// their client certificates, binds a connection to a member id with `Hello`, and hands every
// other frame to the frame handler. Accepted connections carry frames towards this member;
// only `JoinReply` and `Removed` go back on them.
//
// A caller that is not bound yet (still in its handshake, or without an accepted Hello) is held
// to the limits of MeshLimits: a small frame, a deadline for every frame, one Join, and a cap
// on how many such callers may be connected at once, and from one address.

#include <boost/asio/steady_timer.hpp>

#include "node/node_detail.hpp"

namespace tarvik::mesh {

using namespace node_detail;

namespace {

// Counts this connection among the unbound ones, and among its address's, until it is bound or
// closed. The address's share was taken at the accept.
class UnboundSlot {
 public:
  UnboundSlot(std::atomic<std::size_t>& count, std::mutex& mu, std::map<std::string, std::size_t>& by_address,
              std::string address)
      : count_(&count), mu_(&mu), by_address_(&by_address), address_(std::move(address)) {}
  ~UnboundSlot() { release(); }
  UnboundSlot(const UnboundSlot&) = delete;
  UnboundSlot& operator=(const UnboundSlot&) = delete;
  void release() {
    if (!count_) return;
    count_->fetch_sub(1);
    count_ = nullptr;
    std::lock_guard lock(*mu_);
    auto it = by_address_->find(address_);
    if (it != by_address_->end() && --it->second == 0) by_address_->erase(it);
  }

 private:
  std::atomic<std::size_t>* count_;
  std::mutex* mu_;
  std::map<std::string, std::size_t>* by_address_;
  std::string address_;
};

// Takes a place in the address's share of unbound connections; false when the share is full.
bool take_address_share(std::mutex& mu, std::map<std::string, std::size_t>& by_address, const std::string& address,
                        std::size_t limit) {
  std::lock_guard lock(mu);
  std::size_t& open = by_address[address];
  if (open >= limit) {
    if (open == 0) by_address.erase(address);
    return false;
  }
  ++open;
  return true;
}

// Closes the connection when it fires, so that whatever waits on it fails at once.
class Deadline {
 public:
  Deadline(const Strand& strand, std::shared_ptr<TlsStream> stream)
      : timer_(std::make_shared<asio::steady_timer>(strand)), stream_(std::move(stream)) {}
  ~Deadline() { timer_->cancel(); }
  void arm(std::chrono::milliseconds d) {
    timer_->expires_after(d);
    timer_->async_wait([stream = stream_](boost::system::error_code ec) {
      if (ec) return;
      boost::system::error_code ignored;
      stream->lowest_layer().close(ignored);
    });
  }
  void disarm() { timer_->cancel(); }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<TlsStream> stream_;
};

asio::awaitable<void> write_replies(std::shared_ptr<FrameQueue> queue, std::shared_ptr<TlsStream> stream) {
  for (;;) {
    auto bytes = co_await queue->take();
    if (!bytes) co_return;
    if (!co_await write_bytes(*stream, *bytes)) co_return;
    queue->recycle(std::move(*bytes));
  }
}

}  // namespace

namespace node_detail {

std::expected<std::shared_ptr<asio::ip::tcp::acceptor>, std::string> bind_listener(const NodeRuntime& rt,
                                                                                   const asio::ip::tcp::endpoint& at) {
  auto acc = std::make_shared<asio::ip::tcp::acceptor>(rt.executor);
  boost::system::error_code ec;
  auto fail = [&](const boost::system::error_code& e) {
    return std::unexpected("the mesh listener could not bind " + endpoint_text(at.address(), at.port()) + ": " +
                           e.message());
  };
  acc->open(at.protocol(), ec);
  if (ec) return fail(ec);
  acc->set_option(asio::socket_base::reuse_address(true), ec);
  acc->bind(at, ec);
  if (ec) return fail(ec);
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  acc->non_blocking(true, ec);
  if (ec) return std::unexpected(ec.message());
  return acc;
}

}  // namespace node_detail

asio::awaitable<void> NodeInternals::accept_loop(std::shared_ptr<Node> node,
                                                 std::shared_ptr<asio::ip::tcp::acceptor> acc) {
  // The close runs on the loop's own strand, never beside an accept it has in hand.
  const Strand own = strand_of(co_await asio::this_coro::executor);
  StopWatch watch(node->stop_signal_, [acc, own] {
    asio::post(own, [acc] {
      boost::system::error_code ignored;
      acc->close(ignored);
    });
  });
  while (!node->stopped_.load()) {
    // The socket is made on the context its connection will run on: its reads then complete
    // on that connection's own thread, not on the listener's with a hand-over after each.
    auto strand = connection_strand(*node);
    auto [ec, socket] = co_await acc->async_accept(strand.get_inner_executor(), use_tuple);
    if (node->stopped_.load() || !acc->is_open()) break;
    if (ec) continue;
    // Over the cap, a caller is closed before it costs a handshake.
    const std::size_t max = node->settings_.limits.max_unbound_connections;
    const auto remote = socket.remote_endpoint(ec);
    std::string address = ec ? std::string() : remote.address().to_string();
    if (ec || !take_address_share(node->unbound_by_address_mu_, node->unbound_by_address_, address,
                                  node->settings_.limits.max_unbound_per_address)) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    if (node->unbound_connections_.fetch_add(1) >= max) {
      // The slot gives back both counts as it goes.
      UnboundSlot refused(node->unbound_connections_, node->unbound_by_address_mu_, node->unbound_by_address_,
                          std::move(address));
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    tune_mesh_socket(socket);
    spawn(strand, serve_connection(node, std::move(socket), std::move(address)));
  }
  boost::system::error_code ignored;
  acc->close(ignored);
}

asio::awaitable<void> NodeInternals::serve_connection(std::shared_ptr<Node> node, asio::ip::tcp::socket socket,
                                                     std::string address) {
  UnboundSlot unbound(node->unbound_connections_, node->unbound_by_address_mu_, node->unbound_by_address_,
                      std::move(address));
  const MeshLimits& limits = node->settings_.limits;
  auto strand = strand_of(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  auto stream = std::make_shared<TlsStream>(std::move(socket), *node->server_tls_);
  Deadline deadline(strand, stream);

  deadline.arm(limits.handshake_timeout);
  std::tie(ec) = co_await stream->async_handshake(asio::ssl::stream_base::server, use_tuple);
  deadline.disarm();
  if (ec) co_return;

  Node::Inbound inbound{std::make_shared<FrameQueue>(strand, limits.frame_limit), remote, peer_fingerprint(*stream)};
  spawn(strand, write_replies(inbound.replies, stream));
  StopWatch watch(node->stop_signal_, [strand, stream] {
    asio::post(strand, [stream] {
      boost::system::error_code ignored;
      stream->lowest_layer().close(ignored);
    });
  });
  auto close = [&] {
    inbound.replies->close();
    boost::system::error_code ignored;
    stream->lowest_layer().close(ignored);
  };

  std::optional<MemberId> peer;
  bool joined = false;
  FrameReader reader;
  for (;;) {
    if (!peer) deadline.arm(joined ? limits.join_answer_deadline : limits.unbound_read_deadline);
    auto frame = co_await reader.next(*stream, peer ? limits.frame_limit : limits.unbound_frame_limit);
    deadline.disarm();
    if (!frame) break;

    bool revoked = false;
    if (inbound.fingerprint) {
      std::shared_lock lock(node->view_mu_);
      revoked = node->view_.state.revoked.contains(*inbound.fingerprint);
    }
    if (revoked) {
      inbound.replies->push(frames::Removed{});
      asio::steady_timer pause(strand, std::chrono::milliseconds(200));
      co_await pause.async_wait(use_tuple);
      break;
    }

    if (auto* hello = std::get_if<frames::Hello>(&*frame)) {
      if (!inbound.fingerprint) break;
      bool accept = false;
      {
        std::shared_lock lock(node->view_mu_);
        const ClusterState& s = node->view_.state;
        if (const Member* m = s.member_by_cert(*inbound.fingerprint)) accept = m->id == hello->from;
        else accept = !s.revoked.contains(*inbound.fingerprint) && !s.members.contains(hello->from);
      }
      if (!accept) break;
      peer = hello->from;
      unbound.release();
      continue;
    }
    if (std::holds_alternative<frames::Join>(*frame)) {
      // One join per connection: its answer is the last thing this caller waits for.
      if (joined) break;
      joined = true;
    }
    node->handle_frame(peer, std::move(*frame), &inbound);
  }
  close();
}

asio::awaitable<void> NodeInternals::broadcast_health(std::shared_ptr<Node> node) {
  // The timer is made on the strand's inner executor, so that the watcher's copy, which may be
  // the last, holds no copy of the task's own executor; its waits still resume on the strand.
  const Strand own = strand_of(co_await asio::this_coro::executor);
  auto timer = std::make_shared<asio::steady_timer>(own.get_inner_executor());
  StopWatch watch(node->stop_signal_, [timer, own] { asio::post(own, [timer] { timer->cancel(); }); });
  while (!node->stopped_.load()) {
    Health sample = node->health_source_ ? node->health_source_() : Health{};
    store_health(*node, node->identity_.nodeId, sample, now_ms());
    std::vector<MemberId> ids = node->member_ids();
    for (MemberId id : ids) node->send(id, frames::Health{node->identity_.nodeId, now_ms(), sample});
    timer->expires_after(std::chrono::seconds(2));
    co_await timer->async_wait(use_tuple);
  }
}

void NodeInternals::store_health(Node& n, MemberId id, Health h, std::uint64_t sent_ms) {
  const std::uint64_t up = h.uptimeSeconds * 1000;
  std::unique_lock lock(n.health_mu_);
  // When the member's process started, on its own clock, so that late delivery does not move
  // it: uptime in whole seconds leaves it a second or so uncertain, so the earliest reading of
  // one process is kept and a restart shows as a much later one. A report without an uptime
  // (a sampler that failed) says nothing of it.
  if (up > 0 && sent_ms > up) {
    const std::uint64_t started = sent_ms - up;
    auto [it, fresh] = n.started_.try_emplace(id, started);
    if (!fresh && (started < it->second || started > it->second + kRestartedAfterMs)) it->second = started;
  }
  const std::uint64_t now = now_ms();
  auto [at, first] = n.health_.try_emplace(id, now, Health{});
  // Back from being out of reach: the idle channels to it lived through that, and one its
  // member dropped meanwhile looks fit until a call is written into it, which then gets no
  // answer. They go, and the calls from now on open new ones.
  const bool returned = !first && id != n.identity_.nodeId && !fresh(at->second.first, now);
  at->second = {now, std::move(h)};
  lock.unlock();
  if (!returned) return;
  std::vector<std::shared_ptr<CallChannel>> stale;
  {
    std::lock_guard channels(n.channels_mu_);
    if (auto it = n.channels_.find(id); it != n.channels_.end()) stale.swap(it->second.idle);
  }
}

}  // namespace tarvik::mesh
