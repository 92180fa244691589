/*
 * Guards the member pointer and the router with one mutex and hands out shared pointers, so
 * callers use the member after the lock is gone. The free functions build on node() and treat a
 * missing slot, an empty slot and a removed member alike.
 */
#include "cluster/cluster_slot.hpp"

#include "runtime/runtime.hpp"

namespace tarvik::server {

std::shared_ptr<mesh::Node> ClusterSlot::node() const {
  std::lock_guard lock(mu_);
  if (!node_ || node_->is_removed()) return nullptr;
  return node_;
}

void ClusterSlot::put(std::shared_ptr<mesh::Node> node) {
  std::lock_guard lock(mu_);
  node_ = std::move(node);
}

std::shared_ptr<mesh::Node> ClusterSlot::take() {
  std::lock_guard lock(mu_);
  return std::exchange(node_, nullptr);
}

void ClusterSlot::set_passed_router(std::shared_ptr<const PassedRouter> router) {
  std::lock_guard lock(mu_);
  // The first router stays: a second one is ignored, and only a null pointer clears the slot,
  // after which a new one could be set.
  if (!passed_router_ || !router) passed_router_ = std::move(router);
}

std::shared_ptr<const PassedRouter> ClusterSlot::passed_router() const {
  std::lock_guard lock(mu_);
  return passed_router_;
}

std::shared_ptr<mesh::Node> cluster_node(const AppState& state) {
  return state.cluster ? state.cluster->node() : nullptr;
}

mesh::NodeRuntime node_runtime(asio::any_io_executor executor, BlockingPool& pool,
                               const ConnectionContexts* connections) {
  // The pool is captured by reference and must outlive the runtime, whereas `connections` is
  // copied below and need only be valid during this call.
  mesh::NodeRuntime rt{executor, [&pool](std::function<void()> job) { pool.post(std::move(job)); }};
  if (connections && !connections->contexts().empty())
    rt.connection_executor = [ring = *connections, executor] { return ring.next_or(executor); };
  return rt;
}

bool catching_up(const AppState& state) {
  auto node = cluster_node(state);
  // A server outside a cluster has nothing to catch up with, so it answers false.
  return node && !node->caught_up();
}

}  // namespace tarvik::server
