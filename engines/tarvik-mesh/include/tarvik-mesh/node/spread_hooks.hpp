#pragma once

// Where the layer of spread databases hangs onto a member: its background threads, its call
// handler and its change hook are installed by start_spread_threads, and SpreadStores names
// what that layer holds on this server. Until that layer exists a member runs without them:
// calls to it answer "this server does not take calls yet".

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tarvik::mesh {

class Node;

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
