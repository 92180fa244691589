// A member served with a public address other than the one its cluster holds for it, or with
// an API address other than the recorded one (a member that joined without one): it asks the
// cluster to record the new ones (an Update through the leader, keeping the member's API
// address unless the settings give one), then writes the public address into its identity
// file, so that a later start without the option is reached where this one is. An address
// another member already has is refused, as at a join.

#include <cstdio>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "node/node_detail.hpp"
#include "state/commands.hpp"

namespace tarvik::mesh {

using namespace node_detail;

namespace {

constexpr auto kRetryEvery = std::chrono::seconds(1);

}  // namespace

asio::awaitable<void> NodeInternals::announce_address(std::shared_ptr<Node> node, std::string address) {
  // The timer is made on the strand's inner executor, so that the watcher's copy, which may be
  // the last, holds no copy of the task's own executor; its waits still resume on the strand.
  const Strand own = strand_of(co_await asio::this_coro::executor);
  auto timer = std::make_shared<asio::steady_timer>(own.get_inner_executor());
  StopWatch watch(node->stop_signal_, [timer, own] { asio::post(own, [timer] { timer->cancel(); }); });
  const MemberId self = node->identity_.nodeId;
  bool recorded = false;
  while (!node->stopped_.load()) {
    std::optional<Member> mine;
    bool caught_up = false;
    {
      std::shared_lock lock(node->view_mu_);
      if (auto it = node->view_.state.members.find(self); it != node->view_.state.members.end()) mine = it->second;
      caught_up = node->view_.caught_up;
    }
    // Until the member has caught up, its state may be older than an Update it made itself.
    if (mine && caught_up) {
      recorded = mine->mesh_addr == address && (!node->settings_.api_url || mine->api_url == node->settings_.api_url);
      if (!recorded) {
        Command update{Command::Update{self, address, node->settings_.api_url ? node->settings_.api_url : mine->api_url,
                                       node->settings_.version}};
        Outcome done = co_await node->propose(std::move(update));
        if (!done && done.error() == kMeshStopped) co_return;
        // Another member has the address: asking again changes nothing until someone acts, so
        // this member goes on at the address its cluster holds for it.
        if (!done && done.error() == state::text::address_in_use(address)) {
          std::fprintf(stderr, "mesh: the address %s was refused: %s\n", address.c_str(), done.error().c_str());
          co_return;
        }
        if (!done)
          std::fprintf(stderr, "mesh: could not announce the address %s (%s); trying again\n", address.c_str(),
                       done.error().c_str());
        recorded = done.has_value();
      }
      if (recorded) break;
    }
    timer->expires_after(kRetryEvery);
    co_await timer->async_wait(use_tuple);
  }
  if (!recorded) co_return;
  std::lock_guard lock(node->identity_file_mu_);
  if (node->removed_.load()) co_return;
  Identity identity = node->identity_;
  identity.meshAddr = address;
  if (auto w = write_identity(identity, node->settings_.data_dir); !w)
    std::fprintf(stderr, "mesh: could not record the address %s in the identity file (%s)\n", address.c_str(),
                 w.error().c_str());
}

}  // namespace tarvik::mesh
