/*
 * Each caller queues its write, and one caller at a time runs the queue while the others sleep on
 * `cv_`. `mu_` guards the queue and the flags but is released during the store's work, so further
 * writes can queue meanwhile.
 */
#include "group_write.hpp"

#include <algorithm>

#include "tarvik-storage/storage_tx.hpp"

namespace tarvik::spread {

using tarvik::from_store;

SqlResult<void> GroupWrite::write(const Fill& fill, bool flush) {
  // The queue points into this stack frame, so write must not return before `done` is set.
  Waiting me;
  me.fill = &fill;
  me.flush = flush;
  std::unique_lock lock(mu_);
  queue_.push_back(&me);
  while (!me.done) {
    if (running_) {
      cv_.wait(lock);
      continue;
    }
    running_ = true;
    lock.unlock();
    run();
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
  return std::move(*me.result);
}

std::size_t GroupWrite::waiting() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void GroupWrite::run() {
  // The group is taken once the writer slot is ours: writes that came while it was busy join.
  auto txn = from_store(store_.begin_write());
  std::vector<Waiting*> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(queue_);
  }
  if (!txn) {
    for (Waiting* w : batch) w->result = std::unexpected(txn.error());
  } else {
    bool filled = true;
    for (Waiting* w : batch)
      if (!(*w->fill)(*txn)) {
        filled = false;
        break;
      }
    if (filled) {
      const bool flush = std::any_of(batch.begin(), batch.end(), [](const Waiting* w) { return w->flush; });
      auto committed = from_store(flush ? txn->commit() : txn->commit_unflushed());
      for (Waiting* w : batch) w->result = committed;
    } else {
      // The abort undoes the fills that had succeeded and must precede the single writes, which
      // begin write transactions of their own.
      txn->abort();
      for (Waiting* w : batch) {
        w->result = [&]() -> SqlResult<void> {
          vellistor::WriteTxn own = TARVIK_TRY(from_store(store_.begin_write()));
          TARVIK_TRY((*w->fill)(own));
          return from_store(w->flush ? own.commit() : own.commit_unflushed());
        }();
      }
    }
  }
  std::lock_guard lock(mu_);
  // Set under the lock and after the results, so a caller that sees `done` also finds its result.
  for (Waiting* w : batch) w->done = true;
}

}  // namespace tarvik::spread
