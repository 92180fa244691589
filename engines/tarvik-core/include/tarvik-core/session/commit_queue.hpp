#pragma once

// Group commit. Every write transaction of a local database that is not an interactive
// BEGIN ... COMMIT goes through the database's CommitQueue: one "tarvik-commit" thread per
// database takes up to 512 queued transactions, runs each in a savepoint of its own inside one
// page-store write transaction (a failing transaction is undone alone), commits the store once,
// wakes the database's listeners and only then answers every caller (pool workers answer a
// larger batch, four callers each, so the thread can begin the next one meanwhile).
//
// A transaction submitted while nothing is queued, nobody commits or is still being answered
// and the writer slot is free is committed the same way as a batch of one on the submitting
// thread. Transactions submitted
// meanwhile queue, and the commit thread takes them together once it is done: commits stay in
// submission order and concurrent writers still share them.
//
// A transaction that has to queue is first run by its caller on a snapshot of the store (see
// pre_execution.hpp), while the batch ahead of it is still being written and synced; the
// commit thread then only checks what it read and applies what it wrote. Transactions that
// queue while a batch is being applied join that batch, up to the moment its commit begins,
// and while the callers of the batch before are still being answered that moment waits for
// the last answer to go out (callers answered first are often back by then).
//
// Callers of a batch come back one round trip after their answer, and the one that comes back
// first would otherwise find the queue idle, or the next batch closing, and commit alone or
// with a few: the callers split into groups that take turns at the disk. So once a batch of
// two or more is answered, the next one waits for its callers to come back, closing once as
// many jobs have queued since the answers as the batch answered, and at the latest half the
// last commit's time (at most 1 ms) after it began to wait; once that long has passed since
// the last answer went out, it does not begin to wait. The first caller back queues
// rather than commit by itself. A lone caller never waits (the batch before held only
// itself), and a caller that went away holds up one batch only: the next one waits for those
// who came back.
//
// The thread lingers 2 seconds after the queue empties and the next submission starts a new
// one. While its queue is empty it also writes the database's waiting audit entries; a write
// of them that fails leaves them waiting and is tried again 100 ms later. Before each batch it lets writers that already wait for the writer slot (an interactive
// BEGIN, say) go first for up to 20 ms.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarvik-storage/database.hpp"
#include "tarvik-storage/replica_wait.hpp"
#include "tarvik-core/session/exec_context.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"
#include "tarvik-storage/storage_tx.hpp"

namespace tarvik::core {

struct PreExecution;
struct BatchCommit;

using CommitAnswer = std::expected<std::vector<StatementResult>, SqlError>;
using CommitCallback = std::move_only_function<void(CommitAnswer)>;

// Who settles a queued job first: the commit thread, as it takes the job up in a batch, or its
// caller, who stops waiting (a cancel, the statement's time limit, its client gone) while the
// job still waits, for the writer slot behind an open transaction, say. A job withdrawn so runs
// nothing and writes nothing; once taken up it runs as any other, under the caller's interrupt.
class JobClaim {
 public:
  // The commit thread's: false when the caller withdrew the job.
  bool take() { return settle(kTaken); }
  // The caller's: false when the commit thread has taken the job up.
  bool withdraw() { return settle(kWithdrawn); }
  bool withdrawn() const { return state_.load(std::memory_order_acquire) == kWithdrawn; }

 private:
  static constexpr std::uint8_t kQueued = 0;
  static constexpr std::uint8_t kTaken = 1;
  static constexpr std::uint8_t kWithdrawn = 2;
  bool settle(std::uint8_t to) {
    std::uint8_t seen = kQueued;
    return state_.compare_exchange_strong(seen, to, std::memory_order_acq_rel) || seen == to;
  }
  std::atomic<std::uint8_t> state_{kQueued};
};

struct CommitJob {
  Principal principal;
  std::vector<StatementInput> inputs;
  std::vector<ParsedStatement> parsed;
  CommitCallback callback;
  // The run on a snapshot made before the job was queued, if any.
  std::shared_ptr<PreExecution> pre;
  // The caller's cancel and time limit, installed wherever the job's statements run; the
  // caller waits for the job's answer, so it outlives the job. None: nothing stops it.
  StatementInterrupt* interrupt = nullptr;
  // Set when the caller may stop waiting for the job; the interrupt is then only touched once
  // the job was taken up.
  std::shared_ptr<JobClaim> claim;

  bool withdrawn() const { return claim && claim->withdrawn(); }
};

// What a caller of commit_alone hands over when its transaction has to queue.
struct QueuedAnswer {
  CommitCallback callback;
  std::shared_ptr<JobClaim> claim;
};

struct TransactionOutcome {
  std::vector<StatementResult> results;
  std::vector<AuditNote> audit_notes;
  std::vector<ChangeItem> changes;
};

// The keys a committed batch wrote and the generation it began from: a transaction run on
// that generation saw everything but these writes.
struct CommittedWrites {
  std::uint64_t from = 0;
  WrittenKeys keys;
};

// What a committed batch's transaction learnt of the store that the next batch would otherwise
// read again: the meta value it kept (the catalog's generation) and where the audit and change
// logs end. It holds while the store stays at the generation that commit left, since every
// other writer of the logs commits a transaction of its own and so moves the generation.
struct KeptAtCommit {
  std::optional<StorageTx::KeptMeta> meta;
  LogEnds ends;
};

class CommitQueue final : public StatementRunner {
 public:
  // How a database with this queue runs its statements (database_statements.cpp).
  void run_sql_transaction(Database& db, const Principal& principal, const std::string& sql,
                           const std::vector<Value>& params, ResultCallback callback) override;
  std::expected<StatementResult, SqlError> run_statement(Database& db, const Principal& principal,
                                                         const ParsedStatement& st, const std::string& sql,
                                                         const std::vector<Value>& params) override;
  std::expected<std::vector<StatementResult>, SqlError> apply_statements(
      Database& db, const Principal& principal, const std::vector<StatementInput>& statements) override;
  std::expected<std::optional<std::vector<StatementColumn>>, SqlError> describe_columns(
      Database& db, const Principal& principal, const ParsedStatement& st) override;
  std::expected<std::vector<std::string>, SqlError> explain(Database& db, const Principal& principal,
                                                            const std::string& sql,
                                                            const std::vector<Value>& params) override;
  std::expected<VerifyReport, SqlError> verify(Database& db) override;
  void queue_audit_notes(const DatabaseParts& db, Principal principal, std::vector<AuditNote> notes) override;
  void refuse_writes() override;

  static constexpr std::size_t kBatchLimit = 512;
  // How many callers of a batch one thread answers; a larger batch's answers are shared out
  // among as many exec pool workers as that takes. Handing a part to a worker costs a wake-up
  // of its own before any of that part's callers is woken, more than the few microseconds the
  // commit thread spends on each answer, so a batch of the usual size is answered by the
  // commit thread alone.
  static constexpr std::size_t kAnswersPerWorker = 16;

  // The outcome always arrives through the callback: on this thread for refusals and for a
  // transaction it committed itself (the queue was idle), otherwise after the group commit, on
  // the commit thread, helped by exec pool workers for a large batch.
  // With `claim`, the caller may withdraw the job while it still waits to be taken up.
  static void submit(const DatabaseParts& db, const Principal& principal,
                     std::vector<StatementInput> statements, CommitCallback callback,
                     std::shared_ptr<JobClaim> claim = nullptr);
  // A transaction of one statement, `st` being `sql` parsed, committed on this thread from the
  // caller's own principal, text, parameters and statement when the queue is idle, as submit
  // would commit it: its answer. Otherwise it goes the way submit sends a transaction, in a
  // job made then with the callback (and the claim, if any) `make_callback` gives, and there
  // is no answer here. Only a job that has to queue needs copies of what the caller holds.
  static std::optional<CommitAnswer> commit_alone(const DatabaseParts& db, const Principal& principal,
                                                  const std::string& sql, const std::vector<Value>& params,
                                                  const ParsedStatement& st,
                                                  const std::function<QueuedAnswer()>& make_callback);
  // Puts audit notes on the database's pending list and makes sure a commit thread will write
  // them: with its next batch, or in a transaction of its own once its queue is empty. The
  // caller does not wait for that commit, so many callers share one.
  static void queue_audit(const DatabaseParts& db, Principal principal, std::vector<AuditNote> notes);
  // Returns when no committer runs; jobs and audit entries still pending are committed first.
  void wait_idle() override;
  // Whether a commit thread runs now (it may be lingering with an empty queue).
  bool running();

  std::atomic<std::uint64_t> commits{0};
  std::atomic<std::uint64_t> commit_requests{0};
  std::atomic<std::uint64_t> commit_parallel{0};
  std::atomic<std::uint64_t> commit_rerun{0};
  // Set while the database moves into the cluster: every submission and batch answers 40001.
  std::atomic<bool> moved{false};

  // How long an idle commit thread lingers (2 s in service), and whether batches pre-execute
  // in parallel (TARVIK_PARALLEL_WRITES when unset); tests and benchmarks set them.
  std::chrono::milliseconds linger{2000};
  std::optional<bool> parallel;
  // How long a batch waits for the callers of the batch before to come back; unset, half the
  // last commit's time and at most 1 ms. Tests set it.
  std::optional<std::chrono::microseconds> return_wait;

  // Batches that waited for returning callers, and those of them closed by the bound.
  std::atomic<std::uint64_t> return_waits{0};
  std::atomic<std::uint64_t> return_waits_expired{0};

 private:
  static void wake_committer(const DatabaseParts& db);
  static void answer_elsewhere(const std::shared_ptr<CommitQueue>& queue, std::vector<CommitJob> jobs,
                               std::vector<CommitAnswer> answers);
  // The same once the batch's synchronous replicas confirmed it (or the wait timed out), on the
  // replica waiter's thread: the commit thread goes on with the next batch meanwhile.
  static void answer_after_replicas(const std::shared_ptr<CommitQueue>& queue, ReplicaWait replicas,
                                    std::vector<CommitJob> jobs, std::vector<CommitAnswer> answers);
  // Commits the job on this thread or queues it.
  void enqueue(const DatabaseParts& db, CommitJob job);
  bool try_inline(const DatabaseParts& db, CommitJob& job);
  // The queue's part of enqueue: the job pre-executes and waits for the commit thread.
  void queue_job(const DatabaseParts& db, CommitJob job);
  // Whether this caller may commit inline, nobody committing, queued or expected back; it then
  // holds the turn until end_inline.
  bool take_inline_turn(const DatabaseParts& db);
  // While holding the turn: the writer slot was busy, so the job goes first in the queue.
  void queue_first(const DatabaseParts& db, CommitJob job);
  // With `answered`, the caller is about to be answered (note_answered), and `took`, if set,
  // is how long its commit took (note_commit_time): both under the one hold of `state_`.
  void end_inline(const DatabaseParts& db, bool answered = false,
                  std::optional<std::chrono::steady_clock::duration> took = std::nullopt);
  // Moves jobs queued meanwhile into the batch being applied; false when none were taken.
  bool take_late_arrivals(const DatabaseParts& db, std::vector<CommitJob>& jobs);
  // Under `state_`: the callers of a batch are about to be answered.
  void note_answered(std::size_t callers);
  // Under `state_`: the last of those callers has been answered.
  void note_answers_out();
  // Under `state_`: a job joins the queue.
  void note_queued();
  // Under `state_`: how long to wait for the callers of the last batch to come back.
  std::chrono::steady_clock::duration return_bound() const;
  // Under `state_`: whether callers of the last batch are still expected back now; the clock
  // is read only when some of them have not come back yet.
  bool expecting_returns() const;
  void note_commit_time(std::chrono::steady_clock::duration took);
  // What the last committed batch left for the next: what it kept, if that holds at
  // `generation`; the keys it wrote, if kept; and an emptied log for this batch's keys. Both
  // logs belong to the committing batch until it calls keep_for_next.
  struct FromLastBatch {
    std::optional<KeptAtCommit> kept;
    CommittedWrites* writes = nullptr;
    WrittenKeys* log = nullptr;
    // The batch's sequence counters, empty.
    std::shared_ptr<SequenceCounters> counters;
  };
  FromLastBatch take_from_last(std::uint64_t generation);
  // `log_from`, when set: the batch's log holds its writes, made from that generation.
  void keep_for_next(std::uint64_t generation, KeptAtCommit kept, std::optional<std::uint64_t> log_from);
  friend void run_commit_thread(std::unique_ptr<DatabaseParts> db);
  friend void start_committer(const DatabaseParts& db);
  friend std::vector<CommitAnswer> commit_jobs(const DatabaseParts& db, vellistor::WriteTxn w,
                                               std::vector<CommitJob>& jobs, bool take_late,
                                               ReplicaWait* replicas);
  friend struct BatchCommit;

  std::mutex state_;
  std::deque<CommitJob> pending_;
  std::uint64_t committers_ = 0;
  bool active_ = false;
  // A batch is being committed, by the commit thread or inline by a caller.
  bool committing_ = false;
  // Batches whose callers pool workers are still answering.
  std::size_t answering_ = 0;
  bool closing_ = false;
  // The callers the last batch answered, the jobs queued since, when the answers began to go
  // out, and how long the last commit took.
  std::size_t answered_ = 0;
  std::size_t returned_ = 0;
  std::chrono::steady_clock::time_point answered_at_{};
  std::chrono::steady_clock::duration last_commit_{};
  // Set by the first wait for them: when the next batch stops waiting for those callers.
  std::optional<std::chrono::steady_clock::time_point> return_deadline_;
  std::condition_variable wakeup_;
  // Kept by whoever commits a batch, for the next one.
  std::mutex last_mutex_;
  // The last batch's writes and the log the next batch fills, in turn; batches_[last_] holds
  // the last one's when has_last_.
  CommittedWrites batches_[2];
  std::size_t last_ = 0;
  bool has_last_ = false;
  // What the last batch's transaction kept, with the store generation its commit left, at
  // which it still holds; guarded by last_mutex_.
  std::uint64_t kept_generation_ = 0;
  std::optional<KeptAtCommit> kept_;
  // The sequence counters the last batch used, given to the next one emptied once nobody else
  // holds them; guarded by last_mutex_.
  std::shared_ptr<SequenceCounters> counters_;
};

// The commit queue of a database whose statement engine is the statement layer's; an internal
// fault for a database made without one.
CommitQueue& queue_of(const DatabaseParts& db);
std::shared_ptr<CommitQueue> shared_queue_of(const DatabaseParts& db);
// The same, from the handle.
inline CommitQueue& commit_queue(Database& db) { return queue_of(db.parts()); }

void run_commit_thread(std::unique_ptr<DatabaseParts> db);
void start_committer(const DatabaseParts& db);
// Begins the write transaction, commits the jobs in it and answers each.
void commit_batch(const DatabaseParts& db, std::vector<CommitJob> jobs);
// Runs the jobs in `w` and commits once: one answer per job, in order, nobody answered yet.
// With `take_late`, jobs queued before the commit begins are added to `jobs` and answered too.
// With `replicas`, the wait for synchronous replicas is left there for the caller to run (and
// to add its warning to each answer); without, it is run here.
std::vector<CommitAnswer> commit_jobs(const DatabaseParts& db, vellistor::WriteTxn w,
                                      std::vector<CommitJob>& jobs, bool take_late,
                                      ReplicaWait* replicas = nullptr);

std::expected<TransactionOutcome, SqlError> execute_transaction_statements(
    StatementEngine& engine, StorageTx& tx, const Principal& principal, const std::vector<StatementInput>& inputs,
    const std::vector<ParsedStatement>& parsed);

AuditNote admin_query_audit_detail(const std::string& sql, const StatementResult& result);

SqlError moved_to_cluster_error();

// Whether TARVIK_PARALLEL_WRITES leaves parallel pre-execution on (read once).
bool parallel_writes_enabled();

// Whether TARVIK_DEBUG_CONFLICTS is present (read once): the commit path of spread databases
// then explains each refused vote on standard error.
bool debug_conflicts();

}  // namespace tarvik::core
