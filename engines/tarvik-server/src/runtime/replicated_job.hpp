#pragma once

// Blocking jobs whose writes reach the replicas (keys, the database registry, console
// accounts and sessions) answer as a SQL commit does: only once the synchronous replicas have
// confirmed what the job committed, or their timeout has passed. Without the wait, a key
// revoked on the primary and answered could still work on a replica promoted right after.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/runtime.hpp"
#include "tarvik-storage/replica_wait.hpp"

namespace tarvik::server {

// A job's result, and what its client is told when the synchronous replicas did not confirm
// the job's commits in time (they stand all the same, as an unconfirmed SQL commit does).
template <class R>
struct Replicated {
  R result;
  std::optional<std::string> unconfirmed;
};

// Runs `work` on the blocking pool (as on_blocking_pool does) and then, on the thread that
// committed, waits for the synchronous replicas to acknowledge the newest record its commits
// appended. A job that committed nothing waits for nobody.
template <class F>
auto on_blocking_pool_replicated(BlockingPool& pool, F work)
    -> asio::awaitable<Replicated<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  auto job = [work = std::move(work)]() mutable -> Replicated<R> {
    // A commit left on this thread by a job that answers nobody (an upkeep pass) is not this
    // job's to wait for: the wait that follows is for this job's own commits only.
    (void)storage::take_replica_wait();
    R result = work();
    return Replicated<R>{std::move(result), storage::wait_for_replicas()};
  };
  co_return co_await on_blocking_pool(pool, std::move(job));
}

}  // namespace tarvik::server
