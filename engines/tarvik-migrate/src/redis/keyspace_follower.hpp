#pragma once

// Collects the keys that change at the source while a job follows: one thread per primary
// subscribed to every keyspace channel, each adding (database, key) to one shared set that
// the runner drains.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "redis/redis_conn.hpp"

namespace tarvik::inline migrate {

using ChangedKey = std::pair<std::uint32_t, RedisBytes>;

struct FollowerShared {
  std::mutex mutex;
  std::set<ChangedKey> changed;  // under `mutex`
  std::atomic<bool> lost{false};
  std::atomic<bool> stopping{false};
};

class KeyspaceFollower {
 public:
  static std::expected<std::unique_ptr<KeyspaceFollower>, std::string> start(const std::vector<RedisUrl>& targets);
  ~KeyspaceFollower();
  // Shuts every connection down and joins every thread.
  void stop();
  bool lost() const { return shared_->lost; }
  // Everything collected since the last take.
  std::set<ChangedKey> take();

 private:
  KeyspaceFollower() : shared_(std::make_shared<FollowerShared>()) {}
  std::shared_ptr<FollowerShared> shared_;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
};

// The (database, key) of a keyspace channel "__keyspace@<db>__:<key>", when it is one.
std::optional<ChangedKey> keyspace_channel_key(std::string_view channel);

}  // namespace tarvik::migrate
