#pragma once

// Pre-execution of the transactions of a commit batch. A transaction that queues is run by its
// caller in a write set over a snapshot of the store as it is then, usually while the batch
// ahead of it is being committed; 4 or more in a batch that have no such run are run at once on
// the exec pool, over a snapshot of the store as the batch began. The commit thread then goes
// through them in queue order: a transaction whose reads no earlier transaction of the batch
// wrote, nor the batch committed just before when its snapshot predates that one, has its write
// set applied as it is; any other (and one whose snapshot is older still) is run again in order.
// The result is that of the serial run (sequence values may be drawn in another order; they
// stay unique).

#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tarvik-core/session/commit_queue.hpp"
#include "tarvik-storage/write_set_overlay.hpp"

namespace tarvik::core {

struct PreExecution {
  std::expected<TransactionOutcome, SqlError> outcome = std::unexpected(SqlError{});
  // Absent when the snapshot failed to open (the outcome holds that error).
  std::optional<std::vector<ReadCheck>> read_log;
  WriteSet writes;
  std::map<std::string, std::int64_t> raises;
  // The store generation the snapshot showed.
  std::uint64_t generation = 0;
  // The outcome's audit entries and change records as far as they are known before the
  // commit (audit_note_tails, change_record_tails).
  std::vector<std::string> audit_tails;
  std::vector<std::string> change_tails;
};

// Runs the job over a snapshot of the store as it is now; null when no snapshot could be taken.
std::shared_ptr<PreExecution> pre_execute(const DatabaseParts& db, const CommitJob& job);

// Gives every job from `from` on that has no pre-execution one, all run at once.
void run_batch_in_parallel(const DatabaseParts& db, const std::shared_ptr<SequenceCounters>& counters,
                           std::vector<CommitJob>& jobs, std::size_t from);

// Whether an earlier transaction of the batch wrote something that this one read.
bool conflicts(const std::vector<ReadCheck>& read_log, const WrittenKeys& written);

struct PreExecApply {
  enum class Kind { Done, Rerun, FailBatch };
  Kind kind;
  std::expected<std::vector<StatementResult>, SqlError> result = std::vector<StatementResult>{};
};

// `earlier` is what the batch before wrote, for a pre-execution over the snapshot before it.
PreExecApply apply_pre_execution(StorageTx& tx, CommitQueue& queue, const CommitJob& job,
                                 PreExecution& pre, const WrittenKeys& written,
                                 const WrittenKeys* earlier, LogEnds& ends,
                                 std::optional<std::uint64_t>& notify_seq);

// Worker threads of the process-wide exec pool (min(processors, 8) - 1).
std::size_t exec_workers();
// Runs `work` on one of the exec pool's workers; false (and nothing run) when there are none.
bool run_on_exec_pool(std::function<void()> work);
// Runs each of `work` on a worker of its own as far as there are enough, queued at once; false
// (and nothing run) when there are no workers.
bool run_each_on_exec_pool(std::vector<std::function<void()>> work);

}  // namespace tarvik::core
