// Group commit of the object store's records: writers that arrive while a commit is being
// synced queue, and the next commit holds all of their writes, so concurrent uploads share
// one flush of the store instead of taking turns at it. A writer's blob is flushed while its
// write waits in line, so the two syncs overlap instead of following one another.

#include <vector>

#include "internal.hpp"

namespace tarvik::objects {

using namespace detail;

namespace {

// A blob up to this size settles alongside its batch; the flush of a larger one can take long
// enough to hold up every other writer's commit, so its write joins a batch once it lasts.
constexpr std::uint64_t kSettleAlongside = 1024 * 1024;

// Runs each job's write in a savepoint of one write transaction and commits once, after every
// blob of the batch lasts; every job gets its own write's error, its blob's, or the commit's
// outcome. A blob that fails after its write ran has the batch written again without it.
std::vector<ObjectResult<void>> commit_batch(vellistor::Store& store, RecordCommits& q,
                                             const std::vector<RecordJob*>& batch) {
  std::vector<bool> refused(batch.size(), false);
  auto note_refusals = [&] {
    std::lock_guard lock(q.mu);
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (batch[i]->settle_error) refused[i] = true;
  };
  note_refusals();
  for (int pass = 0;; ++pass) {
    std::vector<ObjectResult<void>> out;
    auto all_fail = [&](const ObjectError& e) {
      out.assign(batch.size(), std::unexpected(e));
      return out;
    };
    auto txn = begin_write(store);
    if (!txn) return all_fail(txn.error());
    bool wrote = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (refused[i]) {
        out.push_back(std::unexpected(*batch[i]->settle_error));
        continue;
      }
      const std::size_t mark = txn->savepoint();
      ObjectResult<void> r = [&]() -> ObjectResult<void> {
        try {
          return (*batch[i]->write)(*txn);
        } catch (const std::exception& e) {
          return std::unexpected(ObjectError::internal(e.what()));
        }
      }();
      if (r) {
        txn->release_savepoint(mark);
        wrote = true;
      } else if (auto undone = txn->rollback_to_savepoint(mark); !undone) {
        // The transaction is in no known state: nothing of it may be committed.
        return all_fail(ObjectError::metadata(undone.error().message));
      }
      out.push_back(std::move(r));
    }
    if (!wrote) return out;
    {
      // The records name these blobs: they must last before the commit does.
      std::unique_lock lock(q.mu);
      q.answered.wait(lock, [&] {
        for (RecordJob* job : batch)
          if (!job->settled) return false;
        return true;
      });
    }
    bool newly_refused = false;
    {
      std::lock_guard lock(q.mu);
      for (std::size_t i = 0; i < batch.size(); ++i)
        if (batch[i]->settle_error && !refused[i] && out[i]) newly_refused = refused[i] = true;
    }
    if (newly_refused && pass == 0) {
      txn->abort();
      continue;
    }
    if (auto committed = txn->commit(); !committed) {
      const ObjectError e = ObjectError::metadata(committed.error().message);
      for (auto& r : out)
        if (r) r = std::unexpected(e);
    }
    return out;
  }
}

}  // namespace

ObjectResult<void> ObjectStore::write_records(const std::function<ObjectResult<void>(vellistor::WriteTxn&)>& write,
                                              FinishedBlob* settle) {
  RecordCommits& q = *commits_;
  RecordJob job;
  job.write = &write;
  job.settled = settle == nullptr || !settle->unsettled;
  if (!job.settled) job.settling_bytes = settle->size;
  std::unique_lock lock(q.mu);
  q.queued.push_back(&job);
  if (!job.settled) {
    lock.unlock();
    auto settled = settle_blob(*settle);
    lock.lock();
    if (!settled) job.settle_error = std::move(settled.error());
    job.settled = true;
    // A batch that took this write may be waiting for its blob.
    q.answered.notify_all();
  }
  q.answered.wait(lock, [&] { return job.result || !q.committing; });
  if (job.result) return std::move(*job.result);
  q.committing = true;
  std::vector<RecordJob*> batch;
  std::deque<RecordJob*> later;
  for (RecordJob* queued : q.queued) {
    if (queued->settled || queued->settling_bytes <= kSettleAlongside) batch.push_back(queued);
    else later.push_back(queued);
  }
  q.queued = std::move(later);
  lock.unlock();
  std::vector<ObjectResult<void>> results = commit_batch(store_, q, batch);
  lock.lock();
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->result = std::move(results[i]);
  q.committing = false;
  q.answered.notify_all();
  return std::move(*job.result);
}

}  // namespace tarvik::objects
