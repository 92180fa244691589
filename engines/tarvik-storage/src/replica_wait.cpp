#include "tarvik-storage/replica_wait.hpp"

#include <atomic>
#include <mutex>

namespace tarvik::inline storage {

namespace {

std::mutex replica_wait_mutex;
// Whether a wait is installed: most databases have no synchronous replica, and their every
// commit would otherwise take the lock and copy an empty function to learn that.
std::atomic<bool> replica_wait_installed{false};

std::function<ReplicaWait()>& replica_wait_slot() {
  static std::function<ReplicaWait()> f;
  return f;
}

}  // namespace

void set_replica_wait(std::function<ReplicaWait()> take) {
  std::lock_guard lock(replica_wait_mutex);
  replica_wait_installed.store(static_cast<bool>(take));
  replica_wait_slot() = std::move(take);
}

ReplicaWait take_replica_wait() {
  if (!replica_wait_installed.load()) return {};
  std::function<ReplicaWait()> f;
  {
    std::lock_guard lock(replica_wait_mutex);
    f = replica_wait_slot();
  }
  return f ? f() : ReplicaWait();
}

std::optional<std::string> wait_for_replicas() {
  auto wait = take_replica_wait();
  return wait ? wait() : std::nullopt;
}

}  // namespace tarvik::storage
