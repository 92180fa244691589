// Proposals to the leader: one request id kept through every attempt, so that an attempt
// repeated after a lost answer is applied once; retries while no leader can take it, only at
// the member the caller asked.

#include <boost/asio/steady_timer.hpp>

#include "node/node_detail.hpp"
#include "tarvik-mesh/node/proposal_failure.hpp"

namespace tarvik::mesh {

using namespace node_detail;

namespace {

constexpr auto kOverall = std::chrono::seconds(20);
constexpr auto kAttemptWait = std::chrono::seconds(3);
// Shorter than the forwarding member's attempt, so that an answer reaches it while it waits.
constexpr auto kForwardedWait = std::chrono::milliseconds(2500);
constexpr auto kPause = std::chrono::milliseconds(200);
constexpr std::string_view kTimedOut = "the cluster did not answer in time (is a majority of its servers up?)";

bool worth_retrying(const std::string& why) {
  return why.find("leader changed") != std::string::npos || why.find("no leader") != std::string::npos ||
         why.find("NotLeader") != std::string::npos;
}

// One attempt: the outcome the driver or the leader gave within `wait`, or none.
asio::awaitable<std::optional<Outcome>> attempt(Node& node, std::uint64_t rid, const Command& cmd,
                                                std::chrono::steady_clock::duration wait) {
  auto reply = std::make_shared<ProposeOneShot>();
  if (!NodeInternals::to_driver(node, ProposeMsg{Proposal{rid, cmd}, reply}))
    co_return Outcome(std::unexpected(std::string(kMeshStopped)));
  const auto w = co_await reply->async_wait_for(wait);
  // However the attempt ends, a forwarded copy no longer has anyone to answer.
  if (auto fwd = reply->abandon()) node.forget_forwarded(*fwd);
  if (w == ProposeOneShot::Wait::value) co_return *reply->take();
  if (w == ProposeOneShot::Wait::closed) co_return Outcome(std::unexpected(std::string(kMeshStopped)));
  co_return std::nullopt;
}

}  // namespace

bool is_not_ready(std::string_view failure) {
  return failure == kNoLeader || failure == kTimedOut || failure == kLeaderChanged || failure == kMeshStopped;
}

asio::awaitable<Outcome> Node::propose(Command cmd) { co_return co_await propose_with_rid(random_u64(), std::move(cmd)); }

asio::awaitable<Outcome> Node::propose_with_rid(std::uint64_t rid, Command cmd) {
  const auto deadline = std::chrono::steady_clock::now() + kOverall;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto left = deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero();
    std::optional<Outcome> o = co_await attempt(*this, rid, cmd, std::min<std::chrono::steady_clock::duration>(left, kAttemptWait));
    if (o && (*o || !worth_retrying(o->error()))) co_return std::move(*o);
    if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(std::string(kTimedOut));
    asio::steady_timer pause(ex, kPause);
    co_await pause.async_wait(use_tuple);
  }
}

void Node::forget_forwarded(std::uint64_t request_id) {
  std::lock_guard lock(forwarded_mu_);
  forwarded_.erase(request_id);
}

void NodeInternals::register_forwarded(Node& n, std::uint64_t id, std::shared_ptr<ProposeOneShot> reply) {
  // The slot's lock is held across, so that an attempt ending now either sees the id or
  // keeps the driver from registering at all.
  std::lock_guard lock(n.forwarded_mu_);
  if (reply->note_forwarded(id)) n.forwarded_[id] = std::move(reply);
}

void NodeInternals::release_forwarded(Node& n) {
  std::map<std::uint64_t, std::shared_ptr<ProposeOneShot>> gone;
  {
    std::lock_guard lock(n.forwarded_mu_);
    gone.swap(n.forwarded_);
  }
  for (auto& [id, reply] : gone) reply->send(std::unexpected(std::string(kLeaderChanged)));
}

asio::awaitable<void> Node::answer_proposal(MemberId from, std::uint64_t id, Proposal prop) {
  // A proposal another member forwarded gets one attempt here, answered within that member's
  // own wait or not at all: it tries again itself, and gives its caller up at its own deadline.
  // Retried here, a copy could outlive that deadline and be committed after the caller was told
  // the cluster did not answer (a cut-off leader learning of the new one after a heal).
  std::optional<Outcome> o = co_await attempt(*this, prop.rid, prop.cmd, kForwardedWait);
  if (!o) co_return;
  frames::ProposeResult result;
  if (*o) result = Unit{};
  else result = std::unexpected(o->error());
  send(from, frames::ProposeReply{id, std::move(result)});
}

}  // namespace tarvik::mesh
