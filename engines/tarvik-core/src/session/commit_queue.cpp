#include "tarvik-core/session/commit_queue.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "tarvik-json/writer.hpp"
#include "tarvik-storage/changes.hpp"
#include "tarvik-storage/internal_fault.hpp"
#include "tarvik-core/session/statement_memory.hpp"
#include "tarvik-core/session/pre_execution.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for synchronous replicas on one thread of its own, batch after batch in the order they
// committed, and answers each batch's callers after its wait: the commit thread meanwhile goes
// on with the next batches. Replicas confirm in LSN order, so when one batch's wait ends, those
// after it mostly have little left to wait for; each still waits until its own deadline.
class ReplicaWaiter {
 public:
  static ReplicaWaiter& get() {
    // Never destroyed: its thread may still be waiting as the process ends.
    static ReplicaWaiter* w = new ReplicaWaiter();
    return *w;
  }
  // False when no thread could be started; `work` is left as it was then.
  bool run(std::move_only_function<void()>& work) {
    std::lock_guard lock(mu_);
    if (!started_) {
      try {
        std::thread t([this] { loop(); });
        pthread_setname_np(t.native_handle(), "tarvik-replicas");
        t.detach();
      } catch (const std::system_error&) {
        return false;
      }
      started_ = true;
    }
    work_.push_back(std::move(work));
    ready_.notify_one();
    return true;
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [&] { return !work_.empty(); });
      auto work = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> work_;
  bool started_ = false;
};

void warn_all(std::vector<CommitAnswer>& answers, const std::optional<std::string>& warning) {
  if (!warning) return;
  for (auto& a : answers)
    if (a && !a->empty()) a->back().warnings.push_back(*warning);
}

SqlError positioned(const SqlError& e, std::size_t pos, std::size_t count) {
  return SqlError{e.code, "statement " + std::to_string(pos) + " of " + std::to_string(count) +
                              ": " + e.message};
}

bool audited_kind(const ParsedStatement& st) {
  switch (st.kind) {
    case StatementKind::Query:
    case StatementKind::Insert:
    case StatementKind::Update:
    case StatementKind::Delete: return true;
    default: return false;
  }
}

// How many bytes the first `n` characters of UTF-8 text take: all of them when it has no more.
std::size_t first_chars(std::string_view s, std::size_t n) {
  // A character takes at least a byte: a text of no more bytes is whole, without the walk.
  if (s.size() <= n) return s.size();
  std::size_t i = 0, chars = 0;
  while (i < s.size() && chars < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  return std::min(i, s.size());
}

// Appends what `from` holds to `to`; the first statement's list is taken whole, as a
// transaction of one statement always has it, rather than moved over item by item.
template <class T>
void take_all(std::vector<T>& to, std::vector<T>& from) {
  if (to.empty()) {
    to.swap(from);
    return;
  }
  for (auto& x : from) to.push_back(std::move(x));
}

std::vector<CommitAnswer> fail_all(std::size_t n, const SqlError& error) {
  return std::vector<CommitAnswer>(n, std::unexpected(error));
}

void deliver(std::vector<CommitJob>& jobs, std::vector<CommitAnswer>& answers) {
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    CommitCallback cb = std::move(jobs[i].callback);
    cb(std::move(answers[i]));
  }
}

constexpr auto audit_retry_pause = std::chrono::milliseconds(100);

bool audit_waiting(const DatabaseParts& db) {
  std::lock_guard lock(db.pending_audit->mutex);
  return !db.pending_audit->entries.empty();
}

// Writes the waiting audit entries in a transaction of their own. The list is taken only once
// the slot is held, so a writer that held it meanwhile has written them first, in their order.
bool write_waiting_audit(const DatabaseParts& db) {
  TakenAudit taken(*db.pending_audit);
  auto written = contain_faults([&]() -> std::expected<void, SqlError> {
    auto w = db.store.begin_write();
    if (!w) return std::unexpected(sql_error_from_store(w.error()));
    StorageTx tx = StorageTx::direct(std::move(*w), db.cipher);
    LogEnds ends;
    TARVIK_TRY(taken.write_into(tx, ends));
    if (taken.empty()) {
      std::move(tx).abort();
      return {};
    }
    TARVIK_TRY(std::move(tx).commit());
    taken.committed();
    return {};
  });
  return written.has_value();
}

}  // namespace

CommitQueue& queue_of(const DatabaseParts& db) {
  auto* q = dynamic_cast<CommitQueue*>(db.runner.get());
  if (!q) internal_fault("the database has no commit queue");
  return *q;
}

std::shared_ptr<CommitQueue> shared_queue_of(const DatabaseParts& db) {
  auto q = std::dynamic_pointer_cast<CommitQueue>(db.runner);
  if (!q) internal_fault("the database has no commit queue");
  return q;
}

SqlError moved_to_cluster_error() {
  return SqlError{sqlstate::serialization_failure, "the database moved to the cluster; run again"};
}

bool debug_conflicts() {
  static const bool on = std::getenv("TARVIK_DEBUG_CONFLICTS") != nullptr;
  return on;
}

bool parallel_writes_enabled() {
  static const bool on = [] {
    const char* v = std::getenv("TARVIK_PARALLEL_WRITES");
    return !(v && std::string(v) == "0");
  }();
  return on;
}

AuditNote admin_query_audit_detail(const std::string& sql, const StatementResult& result) {
  const std::size_t kept = first_chars(sql, 2000);
  // Written as the object of these members would be, names in order: an admin's every
  // statement makes one of these on the commit thread, and it is only ever written out.
  JsonWriter w(64 + kept);
  // The names and the fixed member are written as the text they always are.
  w.raw_open("{\"command\":");
  w.string(result.command);
  w.raw_open("\"rowLevelSecurity\":\"bypassed\",\"rows\":");
  w.u64(result.row_count);
  w.raw_open("\"sql\":");
  if (kept < sql.size())
    w.string(sql.substr(0, kept) + "\u2026");
  else
    w.string(sql);
  w.end_object();
  AuditNote note{"admin.query", JsonValue(), std::move(w).take()};
  return note;
}

namespace {

std::int64_t transaction_now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs statement `i` of the transaction's `n`, `sql` with `params`, and adds what it gave to `out`.
std::expected<void, SqlError> run_transaction_statement(StatementEngine& engine, StorageTx& tx,
                                                        const Principal& principal,
                                                        const ParsedStatement& st, const std::string& sql,
                                                        const std::vector<Value>& params, std::int64_t now,
                                                        std::size_t i, std::size_t n, TransactionOutcome& out) {
  ExecContext ctx(tx, principal, params, now);
  auto r = engine.execute_statement(ctx, st);
  if (!r) {
    if (n > 1) return std::unexpected(positioned(r.error(), i + 1, n));
    return std::unexpected(r.error());
  }
  take_all(out.audit_notes, ctx.audit_notes);
  take_all(out.changes, ctx.changes);
  if (principal.admin && st.is_standard() && audited_kind(st))
    out.audit_notes.push_back(admin_query_audit_detail(sql, *r));
  out.results.push_back(std::move(*r));
  return {};
}

// execute_transaction_statements for a transaction of one statement, from where the caller
// holds it.
std::expected<TransactionOutcome, SqlError> execute_one_statement(StatementEngine& engine, StorageTx& tx,
                                                                  const Principal& principal,
                                                                  const std::string& sql,
                                                                  const std::vector<Value>& params,
                                                                  const ParsedStatement& st) {
  TransactionOutcome out;
  TARVIK_TRY(run_transaction_statement(engine, tx, principal, st, sql, params, transaction_now(), 0, 1, out));
  return out;
}

}  // namespace

std::expected<TransactionOutcome, SqlError> execute_transaction_statements(
    StatementEngine& engine, StorageTx& tx, const Principal& principal, const std::vector<StatementInput>& inputs,
    const std::vector<ParsedStatement>& parsed) {
  if (parsed.empty())
    return std::unexpected(SqlError{sqlstate::syntax_error, "a transaction needs at least one statement"});
  const std::int64_t now = transaction_now();
  TransactionOutcome out;
  const std::vector<Value> no_params;
  // Every statement's answer is kept until the transaction's whole answer is sent: the
  // statements share one memory budget and the answers already made stay charged to it, so
  // statements that each keep within the bound cannot together hold what the machine has.
  StatementMemoryScope memory;
  MemoryCharge answers;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    TARVIK_TRY(run_transaction_statement(engine, tx, principal, parsed[i], i < inputs.size() ? inputs[i].sql : parsed[i].sql,
                                         i < inputs.size() ? inputs[i].params : no_params, now, i, parsed.size(),
                                         out));
    if (i + 1 < parsed.size())
      if (auto kept = answers.add(rows_bytes(out.results.back().rows)); !kept)
        return std::unexpected(positioned(kept.error(), i + 1, parsed.size()));
  }
  return out;
}

void CommitQueue::submit(const DatabaseParts& db, const Principal& principal,
                         std::vector<StatementInput> statements, CommitCallback callback,
                         std::shared_ptr<JobClaim> claim) {
  CommitQueue& q = queue_of(db);
  if (q.moved.load()) return callback(std::unexpected(moved_to_cluster_error()));
  if (statements.empty())
    return callback(std::unexpected(SqlError{sqlstate::syntax_error, "a transaction needs at least one statement"}));
  std::vector<ParsedStatement> parsed;
  parsed.reserve(statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i) {
    auto p = contain_faults([&] { return db.statements->parse_one_statement(statements[i].sql); });
    if (!p) {
      if (statements.size() > 1)
        return callback(std::unexpected(positioned(p.error(), i + 1, statements.size())));
      return callback(std::unexpected(p.error()));
    }
    parsed.push_back(std::move(*p));
  }
  q.enqueue(db, CommitJob{principal, std::move(statements), std::move(parsed), std::move(callback), nullptr,
                          current_interrupt(), std::move(claim)});
}

void CommitQueue::enqueue(const DatabaseParts& db, CommitJob job) {
  if (try_inline(db, job)) return;
  queue_job(db, std::move(job));
}

void CommitQueue::queue_job(const DatabaseParts& db, CommitJob job) {
  // The job waits for the batch ahead of it anyway: running it now on this thread, over the
  // store as that batch found it, leaves the commit thread only checking and applying it.
  if (parallel.value_or(parallel_writes_enabled())) job.pre = pre_execute(db, job);
  {
    std::lock_guard lock(state_);
    pending_.push_back(std::move(job));
    note_queued();
  }
  wake_committer(db);
}

// A caller that finds nobody committing and nobody queued commits its transaction itself: the
// hand-off to the commit thread and back would cost more than the commit. Callers arriving
// meanwhile queue as usual and the commit thread takes them as one batch once this commit is
// done, so concurrent writers still share commits. A writer already waiting for the writer slot
// (an interactive BEGIN, say) goes first, as it would before a batch; and a slot that is busy
// right now sends the job to the commit thread rather than make this caller wait on it.
bool CommitQueue::take_inline_turn(const DatabaseParts& db) {
  std::lock_guard lock(state_);
  // While a batch's callers are being answered or are on their way back, the first one back
  // committing alone would hold the turn while the others queue behind it.
  if (committing_ || answering_ > 0 || !pending_.empty() || db.store.waiting_writers() > 0 ||
      expecting_returns())
    return false;
  committing_ = true;
  ++committers_;
  return true;
}

void CommitQueue::queue_first(const DatabaseParts& db, CommitJob job) {
  // Those who queued while this caller held the turn came later: this job stays ahead.
  {
    std::lock_guard lock(state_);
    pending_.push_front(std::move(job));
    note_queued();
  }
  end_inline(db);
}

bool CommitQueue::try_inline(const DatabaseParts& db, CommitJob& job) {
  if (!take_inline_turn(db)) return false;
  auto w = db.store.begin_write_until(std::chrono::milliseconds(0));
  if (w && !*w) {
    queue_first(db, std::move(job));
    return true;
  }
  std::vector<CommitJob> jobs;
  jobs.push_back(std::move(job));
  ReplicaWait replicas;
  auto answers =
      w ? commit_jobs(db, std::move(**w), jobs, false, &replicas) : fail_all(1, sql_error_from_store(w.error()));
  end_inline(db, true);
  // The turn is given back first: later writers commit while this caller waits for its replicas.
  if (replicas) warn_all(answers, replicas());
  deliver(jobs, answers);
  return true;
}

namespace {
CommitAnswer commit_statement(const DatabaseParts& db, vellistor::WriteTxn w, const Principal& principal,
                              const std::string& sql, const std::vector<Value>& params, const ParsedStatement& st,
                              std::optional<Clock::duration>& took, ReplicaWait& replicas);
}  // namespace

std::optional<CommitAnswer> CommitQueue::commit_alone(const DatabaseParts& db, const Principal& principal,
                                                      const std::string& sql, const std::vector<Value>& params,
                                                      const ParsedStatement& st,
                                                      const std::function<QueuedAnswer()>& make_callback) {
  CommitQueue& q = queue_of(db);
  if (q.moved.load()) return CommitAnswer(std::unexpected(moved_to_cluster_error()));
  auto make_job = [&] {
    // Built in place: a list initialiser would copy the text, the parameters and the statement
    // once more each.
    std::vector<StatementInput> inputs;
    inputs.reserve(1);
    inputs.push_back(StatementInput{sql, params});
    std::vector<ParsedStatement> parsed;
    parsed.reserve(1);
    parsed.push_back(st);
    QueuedAnswer queued = make_callback();
    return CommitJob{principal,         std::move(inputs),   std::move(parsed), std::move(queued.callback),
                     nullptr,           current_interrupt(), std::move(queued.claim)};
  };
  if (!q.take_inline_turn(db)) {
    q.queue_job(db, make_job());
    return std::nullopt;
  }
  auto w = db.store.begin_write_until(std::chrono::milliseconds(0));
  if (w && !*w) {
    q.queue_first(db, make_job());
    return std::nullopt;
  }
  std::optional<Clock::duration> took;
  ReplicaWait replicas;
  CommitAnswer answer = w ? commit_statement(db, std::move(**w), principal, sql, params, st, took, replicas)
                          : CommitAnswer(std::unexpected(sql_error_from_store(w.error())));
  q.end_inline(db, true, took);
  // As in try_inline: the wait for replicas comes after the turn is given back.
  if (replicas)
    if (auto warning = replicas(); warning && answer && !answer->empty()) answer->back().warnings.push_back(*warning);
  return answer;
}

void CommitQueue::note_answered(std::size_t callers) {
  answered_ = callers;
  returned_ = 0;
  // Nobody is waited for after fewer than two answers, and the time is read only while
  // somebody is: a lone caller's commit, the usual one, does without the clock.
  if (callers >= 2) answered_at_ = Clock::now();
  return_deadline_.reset();
}

// The wait for returning callers is counted from here rather than from the first answer: the
// answers go out one wake-up after another, so a bound counted from the first would run out
// before the callers answered last could have come back, and they would commit in a batch of
// their own.
void CommitQueue::note_answers_out() {
  if (answering_ == 0) answered_at_ = Clock::now();
}

void CommitQueue::note_queued() { ++returned_; }

void CommitQueue::note_commit_time(Clock::duration took) {
  std::lock_guard lock(state_);
  last_commit_ = took;
}

// Half a commit: a caller who has not come back by then has a round trip longer than the
// commit it would save, or is not coming back.
Clock::duration CommitQueue::return_bound() const {
  if (return_wait) return *return_wait;
  return std::min<Clock::duration>(last_commit_ / 2, std::chrono::milliseconds(1));
}

bool CommitQueue::expecting_returns() const {
  if (answered_ < 2 || returned_ >= answered_) return false;
  const auto now = Clock::now();
  return return_deadline_ ? now < *return_deadline_ : now < answered_at_ + return_bound();
}

// Gives the turn back; whatever queued meanwhile goes to the commit thread, which is counted
// before this caller is counted out so that wait_idle never sees a moment with jobs and no
// committer.
void CommitQueue::end_inline(const DatabaseParts& db, bool answered, std::optional<Clock::duration> took) {
  bool start = false;
  {
    std::lock_guard lock(state_);
    if (took) last_commit_ = *took;
    if (answered) note_answered(1);
    committing_ = false;
    if (!pending_.empty() && !active_) {
      active_ = true;
      ++committers_;
      start = true;
    }
    --committers_;
  }
  wakeup_.notify_all();
  if (start) start_committer(db);
}

void CommitQueue::queue_audit(const DatabaseParts& db, Principal principal, std::vector<AuditNote> notes) {
  {
    std::lock_guard lock(db.pending_audit->mutex);
    db.pending_audit->entries.push_back({std::move(principal), std::move(notes)});
  }
  wake_committer(db);
}

// A lingering commit thread is woken; without one, a new one starts.
void CommitQueue::wake_committer(const DatabaseParts& db) {
  CommitQueue& q = queue_of(db);
  std::unique_lock lock(q.state_);
  if (q.active_) {
    lock.unlock();
    q.wakeup_.notify_one();
    return;
  }
  q.active_ = true;
  ++q.committers_;
  lock.unlock();
  start_committer(db);
}

void start_committer(const DatabaseParts& db) {
  CommitQueue& q = queue_of(db);
  try {
    std::thread t([parts = std::make_unique<DatabaseParts>(db)]() mutable {
      run_commit_thread(std::move(parts));
    });
    pthread_setname_np(t.native_handle(), "tarvik-commit");
    t.detach();
  } catch (const std::system_error&) {
    // No thread: commit everything pending here, as one batch.
    std::vector<CommitJob> jobs;
    {
      std::lock_guard lock(q.state_);
      q.active_ = false;
      --q.committers_;
      for (auto& j : q.pending_) jobs.push_back(std::move(j));
      q.pending_.clear();
    }
    q.wakeup_.notify_all();
    commit_batch(db, std::move(jobs));
  }
}

// The commit is durable here. The next batch waits for this one's callers to come back, so
// answering them is on its path either way: this thread answers a batch of the usual size
// itself, and shares a larger one's answers out with pool workers. The batch counts as a
// committer until every caller is answered, so wait_idle still returns only once all are.
void CommitQueue::answer_elsewhere(const std::shared_ptr<CommitQueue>& queue,
                                   std::vector<CommitJob> jobs, std::vector<CommitAnswer> answers) {
  if (jobs.size() < 2) {
    {
      std::lock_guard lock(queue->state_);
      queue->note_answered(jobs.size());
    }
    return deliver(jobs, answers);
  }
  struct Answering {
    std::shared_ptr<CommitQueue> queue;
    std::vector<CommitJob> jobs;
    std::vector<CommitAnswer> answers;
    std::atomic<std::size_t> parts_left{0};
  };
  auto a = std::make_shared<Answering>();
  a->queue = queue;
  a->jobs = std::move(jobs);
  a->answers = std::move(answers);
  // The callers come back in the order they are woken, and the batch after waits for the last
  // of them: for a large batch, a few workers sharing the wake-ups bring the last one back
  // sooner. This thread answers the first part itself, once the others are handed out: it has
  // nothing to do until the first caller is back, and its callers are spared the hop through a
  // worker.
  const std::size_t n = a->jobs.size();
  const std::size_t parts = std::clamp<std::size_t>((n + kAnswersPerWorker - 1) / kAnswersPerWorker, 1,
                                                     exec_workers() + 1);
  a->parts_left = parts;
  {
    std::lock_guard lock(queue->state_);
    ++queue->committers_;
    ++queue->answering_;
    queue->note_answered(n);
  }
  auto answer_part = [a, parts](std::size_t part) {
    for (std::size_t i = part; i < a->jobs.size(); i += parts) {
      CommitCallback cb = std::move(a->jobs[i].callback);
      cb(std::move(a->answers[i]));
    }
    if (a->parts_left.fetch_sub(1) != 1) return;
    CommitQueue& q = *a->queue;
    {
      std::lock_guard lock(q.state_);
      --q.answering_;
      --q.committers_;
      q.note_answers_out();
    }
    q.wakeup_.notify_all();
  };
  std::vector<std::function<void()>> others;
  for (std::size_t part = 1; part < parts; ++part) others.emplace_back([answer_part, part] { answer_part(part); });
  if (!run_each_on_exec_pool(std::move(others)))
    for (std::size_t part = 1; part < parts; ++part) answer_part(part);
  answer_part(0);
}

// The batch counts as a committer until its wait has ended and its callers are answered, so
// that wait_idle still returns only once all are.
void CommitQueue::answer_after_replicas(const std::shared_ptr<CommitQueue>& queue, ReplicaWait replicas,
                                        std::vector<CommitJob> jobs, std::vector<CommitAnswer> answers) {
  {
    std::lock_guard lock(queue->state_);
    ++queue->committers_;
  }
  struct Waiting {
    std::shared_ptr<CommitQueue> queue;
    ReplicaWait replicas;
    std::vector<CommitJob> jobs;
    std::vector<CommitAnswer> answers;
  };
  auto w = std::make_unique<Waiting>(Waiting{queue, std::move(replicas), std::move(jobs), std::move(answers)});
  auto work = [w = std::move(w)]() mutable {
    warn_all(w->answers, w->replicas());
    answer_elsewhere(w->queue, std::move(w->jobs), std::move(w->answers));
    CommitQueue& q = *w->queue;
    {
      std::lock_guard lock(q.state_);
      --q.committers_;
    }
    q.wakeup_.notify_all();
  };
  std::move_only_function<void()> task(std::move(work));
  if (ReplicaWaiter::get().run(task)) return;
  // No waiter thread: this one waits, as it would for a batch of its own.
  task();
}

void run_commit_thread(std::unique_ptr<DatabaseParts> held) {
  const DatabaseParts& db = *held;
  std::shared_ptr<CommitQueue> queue = shared_queue_of(db);
  CommitQueue& q = *queue;
  auto audit_retry_at = Clock::now();
  for (;;) {
    std::unique_lock lock(q.state_);
    auto idle_since = Clock::now();
    while (q.pending_.empty() || q.committing_) {
      if (!q.pending_.empty()) {
        // A caller commits inline; its end wakes this thread for what queued meanwhile.
        q.wakeup_.wait(lock);
        idle_since = Clock::now();
        continue;
      }
      const bool audit = audit_waiting(db);
      if (audit && Clock::now() >= audit_retry_at) {
        lock.unlock();
        const bool written = write_waiting_audit(db);
        lock.lock();
        if (written)
          idle_since = Clock::now();
        else
          audit_retry_at = Clock::now() + audit_retry_pause;
        continue;
      }
      auto waited = Clock::now() - idle_since;
      // Audit entries whose write keeps failing stay on the list for the next writer.
      if (waited >= q.linger || q.closing_) {
        q.active_ = false;
        lock.unlock();
        held.reset();  // the thread's hold on the database ends before it is counted out
        lock.lock();
        --q.committers_;
        lock.unlock();
        q.wakeup_.notify_all();
        return;
      }
      auto rest = std::chrono::ceil<std::chrono::milliseconds>(q.linger - waited);
      if (audit)
        rest = std::min(rest, std::chrono::ceil<std::chrono::milliseconds>(audit_retry_at - Clock::now()));
      q.wakeup_.wait_for(lock, rest);
    }
    std::vector<CommitJob> jobs;
    const std::size_t n = std::min(q.pending_.size(), CommitQueue::kBatchLimit);
    jobs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      jobs.push_back(std::move(q.pending_.front()));
      q.pending_.pop_front();
    }
    q.committing_ = true;
    lock.unlock();
    const auto taken = Clock::now();
    while (db.store.waiting_writers() > 0 && Clock::now() - taken < std::chrono::milliseconds(20))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto w = db.store.begin_write();
    ReplicaWait replicas;
    auto answers = w ? commit_jobs(db, std::move(*w), jobs, true, &replicas)
                     : fail_all(jobs.size(), sql_error_from_store(w.error()));
    if (replicas)
      CommitQueue::answer_after_replicas(queue, std::move(replicas), std::move(jobs), std::move(answers));
    else
      CommitQueue::answer_elsewhere(queue, std::move(jobs), std::move(answers));
    lock.lock();
    q.committing_ = false;
  }
}

namespace {

// Runs one transaction inside its own savepoint of the batch transaction: `execute` runs its
// statements in the transaction it is given.
template <class Execute>
CommitAnswer run_serial(StorageTx& tx, const Principal& principal, const Execute& execute, LogEnds& ends,
                        std::optional<std::uint64_t>& notify_seq) {
  auto sp = tx.savepoint();
  if (!sp) return std::unexpected(sp.error());
  auto* log = tx.captured_keys();
  const std::size_t log_len = log ? log->size() : 0;
  auto body = [&]() -> std::expected<TransactionOutcome, SqlError> {
    auto out = TARVIK_TRY(execute(tx));
    TARVIK_TRY(append_audit(tx, principal, out.audit_notes, ends));
    auto seq = TARVIK_TRY(append_changes(tx, out.changes, ends));
    if (seq) notify_seq = seq;
    return out;
  };
  std::optional<std::uint64_t> seq_before = notify_seq;
  const LogEnds ends_before = ends;
  auto out = contain_faults(body);
  if (!out) {
    notify_seq = seq_before;
    ends = ends_before;
    if (auto r = tx.rollback_to_savepoint(*sp); !r) return std::unexpected(r.error());
    if (auto r = tx.release_savepoint(*sp); !r) return std::unexpected(r.error());
    if (log) log->truncate(log_len);
    return std::unexpected(out.error());
  }
  if (auto r = tx.release_savepoint(*sp); !r) return std::unexpected(r.error());
  return std::move(out->results);
}

CommitAnswer run_serial(StatementEngine& engine, StorageTx& tx, CommitJob& job, LogEnds& ends,
                        std::optional<std::uint64_t>& notify_seq) {
  // On the commit thread the statements stop as they would on their caller's.
  InterruptScope interrupt(job.interrupt);
  return run_serial(
      tx, job.principal,
      [&](StorageTx& t) { return execute_transaction_statements(engine, t, job.principal, job.inputs, job.parsed); },
      ends, notify_seq);
}

}  // namespace

// Late arrivals are taken only while nobody waits for the writer slot, so that an interactive
// writer still gets its turn between batches; each costs the batch one apply, far less than a
// commit of its own would.
bool CommitQueue::take_late_arrivals(const DatabaseParts& db, std::vector<CommitJob>& jobs) {
  if (jobs.size() >= kBatchLimit || db.store.waiting_writers() > 0) return false;
  std::unique_lock lock(state_);
  // While the batch before is still being answered, its callers come back one after another:
  // the batch stays open until the last answer is out, so that they commit together instead of
  // in two alternating halves. A callback is only meant to hand the answer on; the bound is for
  // one that would wait for a commit itself.
  while (pending_.empty() && answering_ > 0 && !closing_)
    if (wakeup_.wait_for(lock, std::chrono::milliseconds(5)) == std::cv_status::timeout) break;
  // Then for the callers answered last, until as many have queued again as were answered.
  // The bound counts from the batch's first wait, so a batch waits for it once at most.
  if (pending_.empty() && !closing_ && expecting_returns()) {
    return_waits.fetch_add(1);
    if (!return_deadline_) return_deadline_ = Clock::now() + return_bound();
    const auto until = *return_deadline_;
    while (pending_.empty() && !closing_ && returned_ < answered_)
      if (wakeup_.wait_until(lock, until) == std::cv_status::timeout) {
        if (pending_.empty()) return_waits_expired.fetch_add(1);
        break;
      }
  }
  if (pending_.empty()) return false;
  const std::size_t n = std::min(pending_.size(), kBatchLimit - jobs.size());
  for (std::size_t i = 0; i < n; ++i) {
    jobs.push_back(std::move(pending_.front()));
    pending_.pop_front();
  }
  return true;
}

CommitQueue::FromLastBatch CommitQueue::take_from_last(std::uint64_t generation) {
  FromLastBatch from;
  std::lock_guard lock(last_mutex_);
  if (generation != 0 && generation == kept_generation_) from.kept = std::exchange(kept_, std::nullopt);
  if (std::exchange(has_last_, false)) from.writes = &batches_[last_];
  from.log = &batches_[1 - last_].keys;
  from.log->clear();
  // Each batch counts from an empty set. Pool workers that helped a batch may hold its set a
  // little longer, so the last one is used again only once nobody else holds it; their last
  // touch of it comes before the release of their hold, which the fence makes this thread see.
  if (counters_ && counters_.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    counters_->values.clear();
  } else {
    counters_ = std::make_shared<SequenceCounters>();
  }
  from.counters = counters_;
  return from;
}

void CommitQueue::keep_for_next(std::uint64_t generation, KeptAtCommit kept,
                                std::optional<std::uint64_t> log_from) {
  std::lock_guard lock(last_mutex_);
  kept_generation_ = generation;
  kept_ = std::move(kept);
  if (log_from) {
    last_ = 1 - last_;
    batches_[last_].from = *log_from;
    has_last_ = true;
  }
}

// A commit's one store transaction, in which its jobs run one after another, with what it
// takes over from the commit before and leaves for the next.
struct BatchCommit {
  BatchCommit(const DatabaseParts& parts, vellistor::WriteTxn w)
      : db(parts),
        q(queue_of(parts)),
        // Checking pre-executions needs the keys each transaction wrote, and the next batch
        // needs this one's.
        parallel(q.parallel.value_or(parallel_writes_enabled())),
        base(w.generation()),
        last(q.take_from_last(base)),
        counters(std::move(last.counters)),
        tx(StorageTx::direct(std::move(w), parts.cipher, counters)) {
    // What the batch before kept holds as long as no other commit came between. The log ends
    // are shared by every audit and change writer of the batch, so that each log's end is
    // read once, and only where no batch before left it.
    if (last.kept) {
      if (last.kept->meta) tx.keep_meta(std::move(*last.kept->meta));
      ends = last.kept->ends;
    }
    if (parallel) tx.capture_keys_into(last.log);
    // Only the batch committed right before this one, from the generation before, is known: a
    // commit that wrote nothing leaves the generation as it was, and any other writer between
    // the two moves it further.
    before = last.writes;
    if (before && (before->keys.empty() || before->from + 1 != base)) before = nullptr;
  }

  // Before the first job: a failure here fails every job, and the transaction is given up.
  std::expected<void, SqlError> open() {
    if (q.moved.load()) {
      std::move(tx).abort();
      return std::unexpected(moved_to_cluster_error());
    }
    if (auto r = contain_faults([&] { return waiting_audit.write_into(tx, ends); }); !r) {
      std::move(tx).abort();
      return std::unexpected(r.error());
    }
    return {};
  }

  // The keys the batch has written so far are the transaction's own log of them: a
  // pre-execution is checked against it before its writes are applied.
  const WrittenKeys& written() { return tx.captured_keys() ? *tx.captured_keys() : no_keys; }

  // How the batch ended when it did not commit: `every` fails every job with the error, the
  // transaction given up; otherwise the commit failed, and so did each job that had not.
  struct Failure {
    SqlError error;
    bool every = false;
  };

  // After the last job: the change marks, the commit and what it leaves for the next batch.
  // The commit's time goes to `took` when given (a caller committing inline notes it as it
  // gives back the turn), else to the queue at once.
  std::optional<Failure> finish(std::size_t requests, std::optional<Clock::duration>* took = nullptr) {
    // The keys kept for the next batch leave out the change-log marks: a pre-execution reads
    // them only to number its records, and its apply numbers them again from the log ends.
    // Nothing is checked against the batch's keys from here on, so the marks are not logged
    // at all.
    const std::size_t batch_writes = written().size();
    tx.capture_keys_into(nullptr);
    if (auto r = contain_faults([&] { return write_change_marks(tx, ends); }); !r) {
      std::move(tx).abort();
      return Failure{r.error(), true};
    }
    const auto commit_began = Clock::now();
    auto committed = contain_faults([&] { return std::move(tx).commit(); });
    if (took)
      *took = Clock::now() - commit_began;
    else
      q.note_commit_time(Clock::now() - commit_began);
    if (!committed) return Failure{committed.error(), false};
    waiting_audit.committed();
    std::optional<std::uint64_t> log_from;
    if (parallel) {
      last.log->truncate(batch_writes);
      log_from = base;
    }
    q.keep_for_next(tx.committed_generation(), {tx.take_kept_meta(), ends}, log_from);
    q.commits.fetch_add(1);
    q.commit_requests.fetch_add(requests);
    if (notify_seq) db.notify->notify(*notify_seq);
    replicas = take_replica_wait();
    return std::nullopt;
  }

  const DatabaseParts& db;
  CommitQueue& q;
  const bool parallel;
  const std::uint64_t base;
  CommitQueue::FromLastBatch last;
  std::shared_ptr<SequenceCounters> counters;
  StorageTx tx;
  LogEnds ends;
  const CommittedWrites* before = nullptr;
  std::optional<std::uint64_t> notify_seq;
  const WrittenKeys no_keys;
  // Set by finish: the wait for the synchronous replicas to confirm the commit, if any.
  ReplicaWait replicas;
  // Written by this batch, or put back for the next writer when it does not commit.
  TakenAudit waiting_audit{*db.pending_audit};
};

std::vector<CommitAnswer> commit_jobs(const DatabaseParts& db, vellistor::WriteTxn w,
                                      std::vector<CommitJob>& jobs, bool take_late, ReplicaWait* replicas) {
  BatchCommit batch(db, std::move(w));
  CommitQueue& q = batch.q;
  StorageTx& tx = batch.tx;
  if (auto r = batch.open(); !r) return fail_all(jobs.size(), r.error());
  const WrittenKeys& written = batch.written();
  std::vector<CommitAnswer> results;
  results.reserve(jobs.size());
  // A pre-execution over this generation is checked against the batch's earlier writes; one
  // over the generation before, also against the batch committed before; an older one is
  // stale and runs again.
  auto earlier_for = [&](const PreExecution& pre) -> std::optional<const WrittenKeys*> {
    if (!pre.read_log || pre.generation == batch.base) return nullptr;
    if (batch.before && pre.generation == batch.before->from) return &batch.before->keys;
    return std::nullopt;
  };
  std::size_t prepared = 0;
  for (std::size_t i = 0;; ++i) {
    // The leaves the transactions before have changed go to the disk while the rest of the
    // batch runs and its last callers come back, so that the commit waits for few pages. A
    // write that fails leaves the transaction unable to commit, and the commit says so.
    if (i > 0) (void)tx.write_ahead();
    if (i == jobs.size() && !(take_late && q.take_late_arrivals(db, jobs))) break;
    if (i == prepared) {
      std::size_t missing = 0;
      std::size_t stale = 0;
      for (std::size_t j = i; j < jobs.size(); ++j) {
        auto& pre = jobs[j].pre;
        // Taken up now, before anything of it runs here or on a pool worker; a job its caller
        // gave up meanwhile is left out, what it ran on a snapshot with it.
        if (jobs[j].claim && !jobs[j].claim->take()) {
          pre.reset();
          continue;
        }
        if (pre && (!batch.parallel || !earlier_for(*pre))) {
          ++stale;
          pre.reset();
        }
        missing += pre ? 0 : 1;
      }
      // A stale run ahead counts as run again only when its job now runs in order; run ahead
      // once more here, the job is counted by how that run is used, and so only once.
      if (batch.parallel && missing >= 4)
        run_batch_in_parallel(db, batch.counters, jobs, i);
      else
        q.commit_rerun.fetch_add(stale);
      prepared = jobs.size();
    }
    CommitJob& job = jobs[i];
    if (job.withdrawn()) {
      // Nobody waits for this answer: the caller has answered its client already.
      results.push_back(std::unexpected(SqlError::make(sqlstate::query_canceled, "canceling statement due to user request")));
      continue;
    }
    if (auto pre = std::move(job.pre)) {
      auto applied =
          apply_pre_execution(tx, q, job, *pre, written, *earlier_for(*pre), batch.ends, batch.notify_seq);
      if (applied.kind == PreExecApply::Kind::Done) {
        results.push_back(std::move(applied.result));
        continue;
      }
      if (applied.kind == PreExecApply::Kind::FailBatch) {
        std::move(tx).abort();
        return fail_all(jobs.size(), applied.result.error());
      }
    }
    results.push_back(run_serial(*db.statements, tx, job, batch.ends, batch.notify_seq));
  }
  if (auto failed = batch.finish(jobs.size())) {
    if (failed->every) return fail_all(jobs.size(), failed->error);
    for (auto& r : results)
      if (r) r = std::unexpected(failed->error);
  }
  if (replicas)
    *replicas = std::move(batch.replicas);
  else if (batch.replicas)
    warn_all(results, batch.replicas());
  return results;
}

namespace {

// commit_jobs for a lone transaction of one statement, run from where its caller holds it.
CommitAnswer commit_statement(const DatabaseParts& db, vellistor::WriteTxn w, const Principal& principal,
                              const std::string& sql, const std::vector<Value>& params, const ParsedStatement& st,
                              std::optional<Clock::duration>& took, ReplicaWait& replicas) {
  BatchCommit batch(db, std::move(w));
  if (auto r = batch.open(); !r) return std::unexpected(r.error());
  CommitAnswer answer = run_serial(
      batch.tx, principal, [&](StorageTx& tx) { return execute_one_statement(*db.statements, tx, principal, sql, params, st); },
      batch.ends, batch.notify_seq);
  // As after each job of a batch.
  (void)batch.tx.write_ahead();
  if (auto failed = batch.finish(1, &took); failed && (failed->every || answer)) return std::unexpected(failed->error);
  replicas = std::move(batch.replicas);
  return answer;
}

}  // namespace

void commit_batch(const DatabaseParts& db, std::vector<CommitJob> jobs) {
  auto w = db.store.begin_write();
  auto answers = w ? commit_jobs(db, std::move(*w), jobs, false)
                   : fail_all(jobs.size(), sql_error_from_store(w.error()));
  deliver(jobs, answers);
}

bool CommitQueue::running() {
  std::lock_guard lock(state_);
  return active_;
}

void CommitQueue::wait_idle() {
  std::unique_lock lock(state_);
  closing_ = true;
  wakeup_.notify_all();
  wakeup_.wait(lock, [&] { return committers_ == 0; });
  closing_ = false;
}

}  // namespace tarvik::core
