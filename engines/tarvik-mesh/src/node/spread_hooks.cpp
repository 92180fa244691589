/*
 * Keeps one process-wide callback that receives a node, guarded by a mutex.
 */
#include "tarvik-mesh/node/spread_hooks.hpp"

namespace tarvik::mesh {

namespace {
std::mutex starter_mu;
SpreadStarter& starter() {
  static SpreadStarter s;
  return s;
}
}  // namespace

void set_spread_starter(SpreadStarter s) {
  std::lock_guard lock(starter_mu);
  starter() = std::move(s);
}

void start_spread_threads(const std::shared_ptr<Node>& node) {
  SpreadStarter s;
  {
    std::lock_guard lock(starter_mu);
    // Copied out so the callback runs unlocked and may itself set a new starter.
    s = starter();
  }
  if (s) s(node);
}

}  // namespace tarvik::mesh
