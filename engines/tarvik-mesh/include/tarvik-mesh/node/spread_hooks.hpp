#pragma once

// Where the layer of spread databases hangs onto a member: its background threads, its call
// handler and its change hook are installed by start_spread_threads, and SpreadStores names
// what that layer holds on this server. The layer sits above the mesh, so the server registers
// it here with set_spread_starter; a member started before that (or without it) runs without
// it, and calls to it answer "this server does not take calls yet".

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tarvik::mesh {

class Node;

using SpreadStarter = std::function<void(const std::shared_ptr<Node>&)>;
// Replaces any earlier starter.
void set_spread_starter(SpreadStarter starter);
// Runs the registered starter, if any, for a member that has just started or joined.
void start_spread_threads(const std::shared_ptr<Node>& node);

// Spread database name -> what this server's spread layer is doing with it.
class SpreadStores {
 public:
  std::map<std::string, std::string> names() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> names_;
};

}  // namespace tarvik::mesh
