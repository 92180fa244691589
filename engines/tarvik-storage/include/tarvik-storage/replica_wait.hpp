#pragma once

// Where a commit waits for its synchronous replicas. The replication feed installs what takes
// the wait of each commit; whoever commits takes it right after the store commit and runs it
// before answering its callers.

#include <functional>
#include <optional>
#include <string>

namespace tarvik::inline storage {

// One commit's wait for its synchronous replicas, taken on the committing thread right after
// the store commit and run later, on any thread, before its callers are answered. It gives a
// warning for those callers when the replicas did not confirm the commit in time: the commit
// stands all the same. Empty when there is nothing to wait for.
using ReplicaWait = std::function<std::optional<std::string>()>;

// The replication feed installs here what takes a commit's wait.
void set_replica_wait(std::function<ReplicaWait()> take);
ReplicaWait take_replica_wait();
// Takes the wait and runs it at once.
std::optional<std::string> wait_for_replicas();

}  // namespace tarvik::storage
