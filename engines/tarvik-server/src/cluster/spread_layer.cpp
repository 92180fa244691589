/*
 * Registers a starter that prepares a mesh node for the spread layer: it points the shares at
 * their directory, installs the distributed commit and gives the node a handler that answers calls
 * from members.
 */
#include "cluster/spread_layer.hpp"

#include "cluster/cluster_slot.hpp"
#include "tarvik-mesh/node/spread_hooks.hpp"
#include "tarvik-spread/distributed_commit.hpp"
#include "tarvik-spread/request_server.hpp"

namespace tarvik::server {

void register_spread_layer(const std::shared_ptr<AppState>& state) {
  // Both lambdas hold the state weakly, so neither keeps it alive; each locks it for the length of
  // one call.
  std::weak_ptr<AppState> weak = state;
  mesh::set_spread_starter([weak](const std::shared_ptr<mesh::Node>& node) {
    auto st = weak.lock();
    if (!st || !st->cluster) return;
    st->cluster->spread_shares().set_directory(st->data_dir / "spread");
    spread::install_distributed_commit();
    node->set_call_handler([weak](mesh::MemberId, std::string_view body) -> mesh::CallOutcome {
      auto app = weak.lock();
      if (!app || !app->cluster) return std::unexpected(std::string("the server is stopping"));
      auto* shares = &app->cluster->spread_shares();
      return spread::serve_spread_request(
          body, [shares](const std::string& db) { return shares->open(db); }, nullptr);
    });
  });
}

}  // namespace tarvik::server
