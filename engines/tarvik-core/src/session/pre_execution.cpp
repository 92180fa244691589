/*
 * Runs the statements of commit jobs ahead of their commit, each job on a read snapshot of its
 * own, and later replays the outcome into the real transaction if nothing it read has been written
 * since. run_on_snapshot gathers reads, writes, sequence raises and log tails in a PreExecution
 * and aborts its own transaction. run_batch_in_parallel shares a batch between the calling thread
 * and the pool, and returns once the jobs it picked have their result. apply_pre_execution must
 * come after that: it checks the read log, then asks for a rerun, reports the statements' error or
 * writes the result.
 */
#include "tarvik-core/session/pre_execution.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "tarvik-storage/changes.hpp"
#include "tarvik-storage/internal_fault.hpp"
#include "tarvik-storage/log_tails.hpp"

namespace tarvik::core {

namespace {

// The process-wide pool of "tarvik-exec-N" threads, shared by every database.
class ExecPool {
 public:
  static ExecPool& get() {
    static ExecPool* pool = new ExecPool();  // lives until the process ends
    return *pool;
  }

  std::size_t workers() const { return workers_; }

  // Queues `copies` runs of `job` under one lock and wakes the workers with one call when
  // it would wake them all anyway. Sent one at a time, each wake-up let a worker take the
  // lock (or the sender's core) before the next send, and a batch of ten small statements
  // spent longer handing out its work than running it.
  void send(std::size_t copies, const std::function<void()>& job) {
    if (copies == 0) return;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < copies; ++i) jobs_.push_back(job);
    }
    if (copies >= workers_) {
      ready_.notify_all();
    } else {
      for (std::size_t i = 0; i < copies; ++i) ready_.notify_one();
    }
  }

  // Queues different jobs under one lock and wakes as many workers, for the same reason.
  void send_each(std::vector<std::function<void()>> jobs) {
    if (jobs.empty()) return;
    const std::size_t n = jobs.size();
    {
      std::lock_guard lock(mutex_);
      for (auto& j : jobs) jobs_.push_back(std::move(j));
    }
    if (n >= workers_) {
      ready_.notify_all();
    } else {
      for (std::size_t i = 0; i < n; ++i) ready_.notify_one();
    }
  }

 private:
  ExecPool() {
    unsigned procs = std::thread::hardware_concurrency();
    unsigned n = std::min(procs, 8u);
    // The thread that hands out a batch works too, so one thread fewer than the cap is started: 4
    // cores give 3 workers, 16 give 7. One core, or a count of 0 when it is unknown, gives none.
    for (unsigned i = 0; n > 1 && i + 1 < n; ++i) {
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, 16u << 20);
      pthread_t t;
      auto* self = this;
      int rc = pthread_create(
          &t, &attr,
          [](void* p) -> void* {
            static_cast<ExecPool*>(p)->run();
            return nullptr;
          },
          self);
      pthread_attr_destroy(&attr);
      // A thread that could not be started is left out of workers_, so the count stays true and
      // the names have no gaps.
      if (rc != 0) continue;
      std::string name = "tarvik-exec-" + std::to_string(workers_);
      pthread_setname_np(t, name.c_str());
      pthread_detach(t);
      ++workers_;
    }
  }

  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // The job runs with the lock released, so other workers can take jobs and a job may itself
      // queue more.
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t workers_ = 0;
};

// A failure of the statements still fills the read log, so that the caller can tell whether the
// error came from stale data. Only a snapshot that cannot be opened returns early, with the error
// alone.
PreExecution run_on_snapshot(const DatabaseParts& db, const std::shared_ptr<SequenceCounters>& counters,
                             const CommitJob& job) {
  // On an exec pool worker the statements stop as they would on their caller's thread.
  InterruptScope interrupt(job.interrupt);
  PreExecution slot;
  auto reader = contain_faults([&]() -> std::expected<vellistor::ReadTxn, SqlError> {
    return db.store.begin_read();
  });
  if (!reader) {
    slot.outcome = std::unexpected(reader.error());
    return slot;
  }
  slot.generation = reader->generation();
  StorageTx tx = StorageTx::pre_exec(std::move(*reader), db.cipher, counters);
  slot.outcome = contain_faults(
      [&] { return execute_transaction_statements(*db.statements, tx, job.principal, job.inputs, job.parsed); });
  if (slot.outcome && !tx.is_spread()) {
    slot.audit_tails = audit_note_tails(slot.outcome->audit_notes);
    slot.change_tails = change_record_tails(slot.outcome->changes);
  }
  // The overlay belongs to the transaction, so what it gathered is taken out before the abort.
  PreExecOverlay& o = *tx.overlay();
  slot.read_log = o.read_log();
  slot.writes = std::move(o.write_set());
  slot.raises = std::move(o.sequence_raises());
  std::move(tx).abort();
  return slot;
}

struct BatchState {
  const DatabaseParts* db = nullptr;
  std::shared_ptr<SequenceCounters> counters;
  std::vector<CommitJob>* jobs;
  std::vector<std::size_t> todo;
  std::atomic<std::size_t> next{0};
  std::mutex done_mutex;
  std::condition_variable done_cv;
  std::size_t done = 0;
};

void run_parallel_statements(BatchState& s) {
  for (;;) {
    const std::size_t n = s.next.fetch_add(1);
    if (n >= s.todo.size()) return;
    CommitJob& job = (*s.jobs)[s.todo[n]];
    // each job is taken by exactly one thread
    job.pre = std::make_shared<PreExecution>(run_on_snapshot(*s.db, s.counters, job));
    {
      std::lock_guard lock(s.done_mutex);
      ++s.done;
    }
    s.done_cv.notify_all();
  }
}

// Only the smallest written key at or after the start matters: if it lies past the end, so do the
// others. With a range from "b" to "d" and "a" and "d" written, "d" is found, which conflicts when
// the end is included and not when it is excluded.
bool range_conflicts(const ReadRange& r, const WrittenKeys& written) {
  auto first = written.first_from(r.tree, r.start);
  if (!first) return false;
  switch (r.end.kind) {
    case Bound::Kind::Unbounded: return true;
    case Bound::Kind::Included: return *first <= std::string_view(r.end.key);
    case Bound::Kind::Excluded: return *first < std::string_view(r.end.key);
  }
  return true;
}

}  // namespace

std::size_t exec_workers() { return ExecPool::get().workers(); }

bool run_on_exec_pool(std::function<void()> work) {
  ExecPool& pool = ExecPool::get();
  // False means the work was neither queued nor run, so the caller still has it to do.
  if (pool.workers() == 0) return false;
  pool.send(1, work);
  return true;
}

bool run_each_on_exec_pool(std::vector<std::function<void()>> work) {
  ExecPool& pool = ExecPool::get();
  if (pool.workers() == 0) return false;
  pool.send_each(std::move(work));
  return true;
}

std::shared_ptr<PreExecution> pre_execute(const DatabaseParts& db, const CommitJob& job) {
  auto pre = std::make_shared<PreExecution>(run_on_snapshot(db, nullptr, job));
  // Without a read log nothing could show later that the result is still current, so it is thrown
  // away.
  if (!pre->read_log) return nullptr;
  return pre;
}

void run_batch_in_parallel(const DatabaseParts& db, const std::shared_ptr<SequenceCounters>& counters,
                           std::vector<CommitJob>& jobs, std::size_t from) {
  ExecPool& pool = ExecPool::get();
  auto state = std::make_shared<BatchState>();
  state->db = &db;
  state->counters = counters;
  state->jobs = &jobs;
  for (std::size_t i = from; i < jobs.size(); ++i)
    if (!jobs[i].pre && !jobs[i].withdrawn()) state->todo.push_back(i);
  if (state->todo.empty()) return;
  // The caller takes a share itself: 10 jobs and 7 workers give 7 helpers, 3 jobs give 2. With no
  // workers it runs them all. The empty check above keeps the subtraction from wrapping.
  const std::size_t helpers = std::min(state->todo.size() - 1, pool.workers());
  pool.send(helpers, [state] { run_parallel_statements(*state); });
  run_parallel_statements(*state);
  std::unique_lock lock(state->done_mutex);
  // Counts finished jobs, not claimed ones: the helpers write into `jobs` and read `db`, which
  // must outlive their last use.
  state->done_cv.wait(lock, [&] { return state->done == state->todo.size(); });
  // Helpers that start after this point find no index left and touch nothing but `next`.
}

bool conflicts(const std::vector<ReadCheck>& read_log, const WrittenKeys& written) {
  if (written.empty()) return false;
  for (const auto& c : read_log) {
    if (auto* k = std::get_if<ReadKey>(&c)) {
      if (written.contains(k->tree, k->key)) return true;
    } else if (range_conflicts(std::get<ReadRange>(c), written)) {
      return true;
    }
  }
  return false;
}

PreExecApply apply_pre_execution(StorageTx& tx, CommitQueue& queue, const CommitJob& job,
                                 PreExecution& pre, const WrittenKeys& written,
                                 const WrittenKeys* earlier, LogEnds& ends,
                                 std::optional<std::uint64_t>& notify_seq) {
  // Checked before anything is written to `tx`, so a rerun starts with none of this job's writes
  // in it. `earlier` is a second set of written keys and may be null.
  if (pre.read_log && (conflicts(*pre.read_log, written) || (earlier && conflicts(*pre.read_log, *earlier)))) {
    queue.commit_rerun.fetch_add(1);
    return {PreExecApply::Kind::Rerun};
  }
  // Reported only after the conflict check, since an error computed from stale data calls for a
  // rerun instead.
  if (!pre.outcome) return {PreExecApply::Kind::Done, std::unexpected(pre.outcome.error())};
  auto applied = contain_faults([&]() -> std::expected<std::optional<std::uint64_t>, SqlError> {
    for (auto& [tree, keys] : pre.writes)
      for (auto& [key, entry] : keys) {
        // An entry without a value stands for a deleted key.
        if (entry)
          TARVIK_TRY(tx.put(tree, key, *entry));
        else
          TARVIK_TRY(tx.del(tree, key));
      }
    for (auto& [name, value] : pre.raises) TARVIK_TRY(tx.raise_sequence(name, value));
    TARVIK_TRY(append_audit(tx, job.principal, pre.outcome->audit_notes, ends, pre.audit_tails));
    return append_changes(tx, pre.outcome->changes, ends, pre.change_tails);
  });
  // Some of this job's writes may already be in `tx`, which other jobs share, so the failure is
  // the batch's and not this job's alone.
  if (!applied) return {PreExecApply::Kind::FailBatch, std::unexpected(applied.error())};
  queue.commit_parallel.fetch_add(1);
  // A job that yields no sequence leaves the value set by an earlier one.
  if (*applied) notify_seq = *applied;
  return {PreExecApply::Kind::Done, std::move(pre.outcome->results)};
}

}  // namespace tarvik::core
