/*
 * Entering adds one connection to both the database's entry and its context's load, and leaving
 * takes both back under the same mutex, so the two counts agree.
 */
#include "redis/database_homes.hpp"

#include <algorithm>

namespace tarvik::server {

DatabaseHomes::Stay DatabaseHomes::enter(const std::shared_ptr<DatabaseHomes>& homes, const std::string& database,
                                         std::size_t current) {
  DatabaseHomes& h = *homes;
  std::lock_guard lock(h.mu_);
  auto [it, fresh] = h.homes_.try_emplace(database);
  if (fresh) {
    // With loads {2, 1, 1}, a first connection on context 2 stays there, while one on context 0
    // goes to 1, the first with the fewest.
    const std::size_t fewest = *std::min_element(h.load_.begin(), h.load_.end());
    std::size_t index = current < h.load_.size() && h.load_[current] == fewest
                            ? current
                            : static_cast<std::size_t>(std::find(h.load_.begin(), h.load_.end(), fewest) -
                                                       h.load_.begin());
    it->second.index = index;
  }
  ++it->second.connections;
  ++h.load_[it->second.index];
  return Stay(homes, database, it->second.index);
}

void DatabaseHomes::Stay::leave() {
  // A default-made, moved-from or already left Stay holds no pointer, so no connection is
  // subtracted twice.
  if (!homes_) return;
  DatabaseHomes& h = *homes_;
  {
    std::lock_guard lock(h.mu_);
    --h.load_[index_];
    auto it = h.homes_.find(database_);
    if (it != h.homes_.end() && --it->second.connections == 0) h.homes_.erase(it);
  }
  // Done after the lock is released: this may be the last owner, and would destroy the mutex while
  // held.
  homes_.reset();
}

}  // namespace tarvik::server
