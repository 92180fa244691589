// Every received frame goes through handle_frame, which routes it by variant and never waits
// for the network or for other members. Frames that fail a check are dropped unanswered.
//
// Raft and Health are taken from the bound peer, a newcomer included (it is a learner before
// this member may have applied its Join). Proposals and calls change or read the cluster's
// data, so they are taken only from a current member, recognised by the certificate the
// cluster state holds for it.

#include "node/node_detail.hpp"

namespace tarvik::mesh {

using namespace node_detail;

namespace {

bool from_current_member(const ClusterState& s, MemberId from, const Node::Inbound* inbound) {
  auto it = s.members.find(from);
  if (it == s.members.end()) return false;
  // A dialed link checked the fingerprint when it connected.
  if (!inbound) return true;
  return inbound->fingerprint && *inbound->fingerprint == it->second.cert_sha256;
}

}  // namespace

void Node::handle_frame(std::optional<MemberId> peer, Frame frame, const Inbound* inbound) {
  auto from_peer = [&](MemberId from) { return peer && *peer == from; };
  auto member_peer = [&](MemberId from) {
    if (!from_peer(from)) return false;
    std::shared_lock lock(view_mu_);
    return from_current_member(view_.state, from, inbound);
  };

  std::visit(
      [&]<class F>(F& f) {
        if constexpr (std::is_same_v<F, frames::Raft>) {
          if (from_peer(f.value.from)) NodeInternals::to_driver(*this, std::move(f.value));
        } else if constexpr (std::is_same_v<F, frames::Health>) {
          if (from_peer(f.from)) NodeInternals::store_health(*this, f.from, std::move(f.health), f.at_ms);
        } else if constexpr (std::is_same_v<F, frames::Join>) {
          if (inbound)
            spawn(runtime_.executor, handle_join(std::move(f.value), inbound->remote, inbound->replies));
        } else if constexpr (std::is_same_v<F, frames::Propose>) {
          if (member_peer(f.from)) spawn(runtime_.executor, answer_proposal(f.from, f.id, std::move(f.prop)));
        } else if constexpr (std::is_same_v<F, frames::ProposeReply>) {
          if (!peer) return;
          std::shared_ptr<ProposeOneShot> waiter;
          {
            std::lock_guard lock(forwarded_mu_);
            if (auto it = forwarded_.find(f.id); it != forwarded_.end()) {
              waiter = std::move(it->second);
              forwarded_.erase(it);
            }
          }
          if (!waiter) return;
          if (f.result) waiter->send(Outcome{});
          else waiter->send(std::unexpected(f.result.error()));
        } else if constexpr (std::is_same_v<F, frames::Removed>) {
          if (!inbound) handle_removed();
        } else if constexpr (std::is_same_v<F, frames::Call>) {
          if (!member_peer(f.from)) {
            // A bound caller this member cannot place yet (its state, read from its own files
            // at start, is older than the caller's membership) is told so on the connection it
            // came by, rather than left waiting for an answer that never comes. Nothing ran.
            if (inbound && from_peer(f.from))
              inbound->replies->push(frames::CallReply{f.id, std::unexpected(std::string(kCallerUnknown))});
            return;
          }
          std::shared_ptr<const CallHandler> handler;
          std::shared_ptr<const AtOnceCallHandler> at_once;
          {
            std::shared_lock lock(call_handler_mu_);
            handler = call_handler_;
            at_once = at_once_handler_;
          }
          // A short read is answered here rather than handed to the pool and back, in a burst
          // too: it waits for nothing, so the frames behind it lose less than a hand-off to a
          // pool thread and a reply from there over this member's own link would cost, and
          // the answers of a burst leave together in one write.
          if (inbound && at_once && serve_call_at_once(*inbound, f.from, f.id, f.body, *at_once)) return;
          auto self = shared_from_this();
          runtime_.run_blocking([self, from = f.from, id = f.id, body = std::move(f.body), handler,
                                 replies = inbound ? inbound->replies : nullptr]() mutable {
            self->serve_call(from, id, std::move(body), std::move(handler), std::move(replies));
          });
        } else if constexpr (std::is_same_v<F, frames::CallReply>) {
          if (!peer) return;
          std::shared_ptr<OneShot<CallOutcome>> waiter;
          {
            std::lock_guard lock(pending_calls_mu_);
            if (auto it = pending_calls_.find(f.id); it != pending_calls_.end()) {
              waiter = std::move(it->second);
              pending_calls_.erase(it);
            }
          }
          // The caller decodes the answer's Base64 on its own thread.
          if (waiter) waiter->send(std::move(f.result));
        }
        // Hello is consumed by the listener; JoinReply is read by the joining server itself.
      },
      frame);
}

}  // namespace tarvik::mesh
