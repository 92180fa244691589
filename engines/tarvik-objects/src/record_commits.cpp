// Group commit of the object store's records: writers that arrive while a commit is being
// synced queue, and the next commit holds all of their writes, so concurrent uploads share
// one flush of the store instead of taking turns at it.

#include <vector>

#include "internal.hpp"

namespace tarvik::objects {

using namespace detail;

namespace {

// Runs each job's write in a savepoint of one write transaction and commits once; every job
// gets its own write's error or the commit's outcome.
std::vector<ObjectResult<void>> commit_batch(vellistor::Store& store, const std::vector<RecordJob*>& batch) {
  std::vector<ObjectResult<void>> out;
  auto all_fail = [&](const ObjectError& e) {
    out.assign(batch.size(), std::unexpected(e));
    return out;
  };
  auto txn = begin_write(store);
  if (!txn) return all_fail(txn.error());
  bool wrote = false;
  for (RecordJob* job : batch) {
    const std::size_t mark = txn->savepoint();
    ObjectResult<void> r = [&]() -> ObjectResult<void> {
      try {
        return (*job->write)(*txn);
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
  if (auto committed = txn->commit(); !committed) {
    const ObjectError e = ObjectError::metadata(committed.error().message);
    for (auto& r : out)
      if (r) r = std::unexpected(e);
  }
  return out;
}

}  // namespace

ObjectResult<void> ObjectStore::write_records(const std::function<ObjectResult<void>(vellistor::WriteTxn&)>& write) {
  RecordCommits& q = *commits_;
  RecordJob job{&write, std::nullopt};
  std::unique_lock lock(q.mu);
  q.queued.push_back(&job);
  q.answered.wait(lock, [&] { return job.result || !q.committing; });
  if (job.result) return std::move(*job.result);
  q.committing = true;
  std::vector<RecordJob*> batch(q.queued.begin(), q.queued.end());
  q.queued.clear();
  lock.unlock();
  std::vector<ObjectResult<void>> results = commit_batch(store_, batch);
  lock.lock();
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->result = std::move(results[i]);
  q.committing = false;
  q.answered.notify_all();
  return std::move(*job.result);
}

}  // namespace tarvik::objects
