// Dialing members: one task per link, which owns the link's frame queue, connects with
// back-off, greets with Hello and writes the queued frames in order, all those waiting in one
// write; a reading task beside it takes what the listener sends back (only `Removed`).
//
// The listener proves membership of the cluster by its certificate; the fingerprint check
// below proves that it is the member this link was made for, so that one member cannot take
// the frames meant for another.

#include <boost/asio/steady_timer.hpp>

#include "node/node_detail.hpp"

namespace tarvik::mesh {

using namespace node_detail;

namespace {

// How often a resting link looks for a report from its member.
constexpr auto kRestLook = std::chrono::milliseconds(50);

}  // namespace

bool NodeInternals::heard_since(Node& n, MemberId peer, std::uint64_t since_ms) {
  std::lock_guard lock(n.health_mu_);
  auto it = n.health_.find(peer);
  return it != n.health_.end() && it->second.first > since_ms;
}

asio::awaitable<void> NodeInternals::read_member_frames(std::shared_ptr<Node> node, std::shared_ptr<TlsStream> stream,
                                                        MemberId peer) {
  FrameReader reader;
  for (;;) {
    auto frame = co_await reader.next(*stream, node->settings_.limits.frame_limit);
    if (!frame) co_return;
    node->handle_frame(peer, std::move(*frame), nullptr);
  }
}

asio::awaitable<void> NodeInternals::dial_member(std::shared_ptr<Node> node, MemberId peer, std::string address,
                                                 std::shared_ptr<FrameQueue> queue) {
  auto strand = Strand(co_await asio::this_coro::executor);
  std::chrono::milliseconds backoff(100);
  // The batch being written. After a failed write, the frames that went out whole count as
  // sent; the one the failure cut and those after it wait for the next connection, as a single
  // frame would.
  std::optional<std::string> pending;
  auto give_up = [](const std::shared_ptr<TlsStream>& s) {
    boost::system::error_code ignored;
    s->lowest_layer().close(ignored);
  };

  while (!node->stopped_.load() && !queue->is_closed()) {
    auto connected = co_await connect_member(address, *node->client_tls_);
    std::shared_ptr<TlsStream> stream;
    if (connected) {
      stream = *connected;
      // The member this link was made for, by the fingerprint the cluster state holds for it.
      std::optional<std::string> expected;
      {
        std::shared_lock lock(node->view_mu_);
        if (auto it = node->view_.state.members.find(peer); it != node->view_.state.members.end())
          expected = it->second.cert_sha256;
      }
      if (expected && peer_fingerprint(*stream) != expected) {
        give_up(stream);
        stream.reset();
      }
    }
    if (!stream) {
      std::string lost = pending ? std::move(*pending) : std::string();
      lost += queue->drop_waiting();
      pending.reset();
      end_unsent_calls(*node, peer, lost);
      // A health report from the member while the link rests shows that it is back (it came
      // over the member's own link): the rest ends then rather than at its full length.
      const std::uint64_t failed_ms = now_ms();
      const auto rest_end = std::chrono::steady_clock::now() + backoff;
      for (;;) {
        const auto left = rest_end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        asio::steady_timer pause(strand, std::min<std::chrono::steady_clock::duration>(left, kRestLook));
        co_await pause.async_wait(use_tuple);
        if (node->stopped_.load() || heard_since(*node, peer, failed_ms)) break;
      }
      backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
      if (node->mesh_addr_of(peer) != address) break;
      continue;
    }
    backoff = std::chrono::milliseconds(100);
    const Frame hello = frames::Hello{node->identity_.nodeId};
    if (!co_await write_frame(*stream, hello)) {
      give_up(stream);
      continue;
    }
    spawn(strand, read_member_frames(node, stream, peer));
    bool failed = false;
    for (;;) {
      if (!pending) pending = co_await queue->take();
      if (!pending) break;  // the queue is closed
      std::size_t written = 0;
      if (!co_await write_bytes(*stream, *pending, &written)) {
        pending->erase(0, whole_frames_within(*pending, written));
        // What waits for the next connection is what its peer can take: a frame over the limit
        // would close that link too, and every one after.
        drop_frames_over(*pending, queue->limit());
        if (pending->empty()) pending.reset();
        failed = true;
        break;
      }
      queue->recycle(std::move(*pending));
      pending.reset();
    }
    give_up(stream);
    if (!failed) break;
  }
  queue->close();
}

void NodeInternals::end_unsent_calls(Node& node, MemberId peer, std::string_view lost) {
  if (lost.empty()) return;
  for (const std::uint64_t id : call_ids_within(lost)) {
    std::shared_ptr<OneShot<CallOutcome>> waiter;
    {
      std::lock_guard lock(node.pending_calls_mu_);
      if (auto it = node.pending_calls_.find(id); it != node.pending_calls_.end()) {
        waiter = std::move(it->second);
        node.pending_calls_.erase(it);
      }
    }
    if (waiter)
      waiter->send(std::unexpected("the request never reached server " + member_text(peer) +
                                   ": its link could not connect"));
  }
}

}  // namespace tarvik::mesh
