#pragma once

// The cluster slot of serve: this server's mesh settings (none on a read replica), the member
// once the server is in a cluster, and how the member reaches the server's runtime. The slot's
// lock is held only to read or replace the member; a cluster is started under a lock of its
// own, held across the whole check-create-install step, so that first invitations arriving
// together make one cluster and every one of them then invites into it.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/app_state.hpp"
#include "tarvik-mesh/node/node.hpp"
#include "tarvik-mesh/node/spread_hooks.hpp"
#include "tarvik-spread/forwarding.hpp"
#include "tarvik-spread/spread_stores.hpp"
#include "runtime/runtime.hpp"
#include "tarvik-values/sql_error.hpp"

namespace tarvik::server {

struct PassedRouter;  // spread/forward_layer.hpp
class SpreadMover;   // spread/spread_mover.hpp
class MoveIns;       // spread/spread_move_in.hpp

// Drops a database's local record and lets its other engines go, as the endpoint that drops
// databases does: the file it was moved to, or why it could not be.
using LocalDrop = std::function<SqlResult<std::filesystem::path>(AppState& state, const std::string& name)>;

class ClusterSlot {
 public:
  // The mover and the move-ins are made by whoever opens the member, which knows them; so is
  // the local drop, which the cluster finishes for a drop it recorded after its request ended.
  ClusterSlot(std::optional<mesh::MeshSettings> settings, mesh::NodeRuntime runtime, std::shared_ptr<SpreadMover> mover,
              std::shared_ptr<MoveIns> move_ins, LocalDrop drop_local)
      : settings_(std::move(settings)),
        runtime_(std::move(runtime)),
        mover_(std::move(mover)),
        move_ins_(std::move(move_ins)),
        drop_local_(std::move(drop_local)) {}

  // None on a read replica.
  const std::optional<mesh::MeshSettings>& settings() const { return settings_; }
  const mesh::NodeRuntime& runtime() const { return runtime_; }

  // The member, unless it was removed from its cluster: a removed member counts as none.
  std::shared_ptr<mesh::Node> node() const;
  void put(std::shared_ptr<mesh::Node> node);
  // Empties the slot (server shutdown); the member as it was, removed or not.
  std::shared_ptr<mesh::Node> take();

  // Held, on a blocking thread, across starting a cluster.
  std::mutex& creation() { return creation_mu_; }

  mesh::SpreadStores& spread_stores() { return spread_stores_; }
  // This server's shares of spread databases.
  spread::SpreadStores& spread_shares() { return spread_shares_; }
  // The moves and copies of the spread databases homed here, and what each is doing.
  SpreadMover& spread_mover() { return *mover_; }
  // Move-ins of local databases, and drops of spread databases, whose outcome is not known yet.
  MoveIns& move_ins() { return *move_ins_; }
  const LocalDrop& drop_local() const { return drop_local_; }
  // Interactive transactions begun on another member through a pass.
  spread::ForwardedTransactions& forwarded_transactions() { return forwarded_; }
  // The server's router with its layers, once start-up has built it; requests passed from
  // other members run through it. Set once; none lets it go at the end (it holds the state
  // that holds this slot).
  void set_passed_router(std::shared_ptr<const PassedRouter> router);
  std::shared_ptr<const PassedRouter> passed_router() const;

 private:
  const std::optional<mesh::MeshSettings> settings_;
  const mesh::NodeRuntime runtime_;
  mutable std::mutex mu_;
  std::shared_ptr<mesh::Node> node_;
  std::mutex creation_mu_;
  mesh::SpreadStores spread_stores_;
  spread::SpreadStores spread_shares_;
  spread::ForwardedTransactions forwarded_;
  const std::shared_ptr<SpreadMover> mover_;
  const std::shared_ptr<MoveIns> move_ins_;
  const LocalDrop drop_local_;
  std::shared_ptr<const PassedRouter> passed_router_;
};

// The state's member, or none (not in a cluster, removed, or no slot at all).
std::shared_ptr<mesh::Node> cluster_node(const AppState& state);

// The node's way into the server's runtime: tasks on `executor`, blocking work on the pool,
// and its connections dealt over `connections` like the listeners' (none: all on `executor`).
mesh::NodeRuntime node_runtime(asio::any_io_executor executor, BlockingPool& pool,
                               const ConnectionContexts* connections = nullptr);

}  // namespace tarvik::server
