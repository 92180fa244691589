/*
 * Passes a spread commit to whichever function set_spread_commit installed last, and fails with a
 * connection error while none is installed.
 */
#include <mutex>

#include "tarvik-storage/shard.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::inline storage {

namespace {
std::mutex commit_mutex;
SpreadCommitFn& commit_slot() {
  static SpreadCommitFn fn;
  return fn;
}
}  // namespace

// Each thread has its own id, so it must be read on the thread that set it.
std::optional<Hash16>& last_spread_transaction_id() {
  thread_local std::optional<Hash16> id;
  return id;
}

void set_spread_commit(SpreadCommitFn fn) {
  std::lock_guard lock(commit_mutex);
  commit_slot() = std::move(fn);
}

std::expected<SpreadCommit, SqlError> commit_spread_transaction(const ShardReader& reader,
                                                                const CommitPlan& plan) {
  SpreadCommitFn fn;
  {
    std::lock_guard lock(commit_mutex);
    // Copied out so that the commit itself runs without the lock.
    fn = commit_slot();
  }
  if (!fn) return std::unexpected(SqlError{sqlstate::connection_failure, "the cluster is not running on this server"});
  return fn(reader, plan);
}

}  // namespace tarvik::storage
