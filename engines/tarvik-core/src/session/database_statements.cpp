// How a local database runs its statements: queries at once on a snapshot, EXPLAIN on a
// snapshot (or, with ANALYZE, in a write transaction that is always rolled back), and every
// other statement through the database's commit queue.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>

#include "tarvik-base/sqlstate.hpp"
#include "tarvik-core/session/commit_queue.hpp"
#include "tarvik-core/session/exec_context.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-storage/internal_fault.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-text/bytes.hpp"

namespace tarvik::core {

namespace {

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SqlError commit_lost() { return SqlError{sqlstate::internal_error, "the commit was lost"}; }

// The one statement's result out of its commit's answer.
std::expected<StatementResult, SqlError> only_result(std::expected<std::vector<StatementResult>, SqlError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->empty()) return std::unexpected(commit_lost());
  return std::move(r->back());
}

// Waits for an answer handed to a one-shot callback; a callback dropped unanswered is a lost
// commit.
template <class T>
std::expected<T, SqlError> wait_answer(std::future<std::expected<T, SqlError>>& f) {
  try {
    return f.get();
  } catch (const std::future_error&) {
    return std::unexpected(commit_lost());
  }
}

std::string format_ms(double ms) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, ms, std::chars_format::fixed, 3);
  return std::string(buf, r.ptr);
}

}  // namespace

static void run_parsed(Database& db, const Principal& principal, const std::string& sql,
                       const std::vector<Value>& params, const ParsedStatement& st,
                       Database::ResultCallback callback);
static std::expected<StatementResult, SqlError> write_and_wait(Database& db, const Principal& principal,
                                                              const std::string& sql,
                                                              const std::vector<Value>& params,
                                                              const ParsedStatement& st);

static void run_write_path(Database& db, const Principal& principal, const std::string& sql,
                              const std::vector<Value>& params, const ParsedStatement& st,
                              Database::ResultCallback callback) {
  // The callback is wrapped into the commit's only when the write has to queue.
  auto answer = CommitQueue::commit_alone(db.parts(), principal, sql, params, st, [&]() -> QueuedAnswer {
    return {[cb = std::move(callback)](CommitAnswer r) mutable { cb(only_result(std::move(r))); }, nullptr};
  });
  if (answer) callback(only_result(std::move(*answer)));
}

static bool runs_on_snapshot(Database& db, const ParsedStatement& st) {
  // SET, SHOW and the other statements that change nothing stored run on a snapshot: through
  // the commit thread they would wait, however long, for an open transaction's writer slot,
  // only to change nothing. A replica commits nothing of its own: a query whose functions try
  // to change data fails there on its snapshot, as any write would.
  if (st.kind == StatementKind::Other && !st.writes) return true;
  return st.kind == StatementKind::Query && (!st.writes || db.parts().store.is_replica());
}

static std::expected<StatementResult, SqlError> run_query_now(Database& db, const Principal& principal, const std::string& sql,
                                                                 const std::vector<Value>& params,
                                                                 const ParsedStatement& st) {
  auto r = contain_faults([&]() -> std::expected<StatementResult, SqlError> {
    // db.begin_snapshot() without its answer's wrapping, which would move the reader twice more.
    StorageTx tx = StorageTx::snapshot(db.parts().store.begin_read(), db.parts().cipher);
    tx.set_database_serial(db.serial());
    ExecContext ctx(tx, principal, params, now_us());
    // Every transaction of a replica is read-only, whatever the session's default.
    if (db.parts().store.is_replica()) ctx.transaction_read_only = true;
    return db.parts().statements->execute_statement(ctx, st);
  });
  if (!r) return r;
  // The answer does not wait for the audit entry's own commit: the commit thread writes it
  // with the entries of other callers, and it stays on the pending list until it is written.
  // SET and SHOW leave no entry, as they leave none when a transaction runs them.
  if (principal.admin && !db.parts().store.is_replica() && st.kind == StatementKind::Query)
    CommitQueue::queue_audit(db.parts(), principal, {admin_query_audit_detail(sql, *r)});
  return r;
}

void CommitQueue::run_sql_transaction(Database& db, const Principal& principal, const std::string& sql,
                                   const std::vector<Value>& params, Database::ResultCallback callback) {
  auto parsed = contain_faults([&] { return db.parts().statements->parse_one_statement_shared(sql); });
  if (!parsed) return callback(std::unexpected(parsed.error()));
  run_parsed(db, principal, sql, params, **parsed, std::move(callback));
}

static void run_parsed(Database& db, const Principal& principal, const std::string& sql, const std::vector<Value>& params,
                          const ParsedStatement& st, Database::ResultCallback callback) {
  if (runs_on_snapshot(db, st)) return callback(run_query_now(db, principal, sql, params, st));

  if (st.kind == StatementKind::Explain && st.inner) {
    auto r = contain_faults([&]() -> std::expected<StatementResult, SqlError> {
      const std::int64_t now = now_us();
      std::vector<std::string> lines;
      {
        StorageTx tx = TARVIK_TRY(db.begin_snapshot());
        ExecContext ctx(tx, principal, params, now);
        lines = TARVIK_TRY(db.parts().statements->explain_statement(ctx, *st.inner));
      }
      if (st.analyze) {
        const auto started = std::chrono::steady_clock::now();
        auto w = db.parts().store.begin_write();
        if (!w) return std::unexpected(sql_error_from_store(w.error()));
        StorageTx tx = StorageTx::direct(std::move(*w), db.parts().cipher);
        std::expected<StatementResult, SqlError> ran;
        {
          ExecContext ctx(tx, principal, params, now);
          ran = db.parts().statements->execute_sql_statement(ctx, *st.inner);
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        // Whatever the statement changed is discarded, always.
        std::move(tx).abort();
        if (!ran) return std::unexpected(ran.error());
        std::string line = "Execution: " + std::to_string(ran->row_count) + " rows in " + format_ms(ms) + " ms";
        if (!st.inner->is_query()) line += "; changes rolled back";
        lines.push_back(std::move(line));
      }
      return StatementResult::single_text_column("EXPLAIN", "QUERY PLAN", lines);
    });
    return callback(std::move(r));
  }

  run_write_path(db, principal, sql, params, st, std::move(callback));
}

namespace {

// Where run_sql waits for its one answer. A query answers on the caller's own thread before
// run_sql_transaction returns, so it needs neither a shared state on the heap nor a wake-up;
// a write answers from the commit thread, which wakes the waiter, or from this thread when it
// committed inline. The waiter sleeps on a futex word of the slot's own rather than on a
// condition variable: a thread woken from a condition variable takes the mutex back marked as
// wanted by others, so letting it go costs one more wake-up call for every answer although no
// one else ever waits on the slot.
struct AnswerSlot {
  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::uint32_t kSleeping = 1;
  static constexpr std::uint32_t kGiven = 2;
  std::atomic<std::uint32_t> state{kEmpty};
  // Written once, before `state` becomes kGiven; read only after the waiter sees kGiven.
  std::optional<std::expected<StatementResult, SqlError>> answer;

  // Only a waiter that went to sleep is woken: an answer given before the caller waits (a
  // commit made inline, or one that came back quickly) costs no call at all. The giver holds
  // the slot, so the word it wakes on outlives the waiter's return.
  void give(std::optional<std::expected<StatementResult, SqlError>> r) {
    answer = std::move(r);
    if (state.exchange(kGiven, std::memory_order_acq_rel) == kSleeping)
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  std::expected<StatementResult, SqlError> take() { return take_unless(nullptr); }

  // The same, for the caller of a queued write: while the job waits to be taken up, its
  // interrupt is looked at every few milliseconds, and once it is due the job is withdrawn and
  // the statement answered 57014 without having run. A job already taken up is waited for.
  std::expected<StatementResult, SqlError> take_unless(const StatementInterrupt* interrupt) {
    std::uint32_t seen = kEmpty;
    if (state.compare_exchange_strong(seen, kSleeping, std::memory_order_acquire)) seen = kSleeping;
    const timespec look_every{0, 10'000'000};
    while (seen != kGiven) {
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state), FUTEX_WAIT_PRIVATE, kSleeping,
                interrupt ? &look_every : nullptr, nullptr, 0);
      seen = state.load(std::memory_order_acquire);
      if (seen == kGiven || !interrupt || !interrupt->due()) continue;
      if (claim.withdraw()) return std::unexpected(interrupt->stopped_before_running());
      interrupt = nullptr;  // taken up: it runs under the interrupt, and its answer comes
    }
    if (!answer) return std::unexpected(commit_lost());
    return std::move(*answer);
  }

  // Whether the caller stopped waiting before the commit thread took the job up.
  JobClaim claim;
};

// The callback handed out for an AnswerSlot. Dropped without being called, it answers
// "the commit was lost", so the waiter never waits for ever.
class AnswerCallback {
 public:
  explicit AnswerCallback(std::shared_ptr<AnswerSlot> slot) : slot_(std::move(slot)) {}
  AnswerCallback(AnswerCallback&& o) noexcept : slot_(std::move(o.slot_)) {}
  AnswerCallback& operator=(AnswerCallback&&) = delete;
  ~AnswerCallback() {
    if (slot_) slot_->give(std::nullopt);
  }
  void operator()(std::expected<StatementResult, SqlError> r) {
    std::shared_ptr<AnswerSlot> slot = std::move(slot_);
    if (slot) slot->give(std::move(r));
  }

 private:
  std::shared_ptr<AnswerSlot> slot_;
};

// The same, answered with the commit's own answer: its one statement's result. It is small
// enough to be held inside the commit's callback, where a result callback wrapped once more
// would take an allocation of its own and a further call for every write.
class CommitAnswerCallback {
 public:
  explicit CommitAnswerCallback(std::shared_ptr<AnswerSlot> slot) : answer_(std::move(slot)) {}
  void operator()(std::expected<std::vector<StatementResult>, SqlError> r) { answer_(only_result(std::move(r))); }

 private:
  AnswerCallback answer_;
};

}  // namespace

std::expected<StatementResult, SqlError> CommitQueue::run_statement(Database& db, const Principal& principal, const ParsedStatement& st,
                                                                 const std::string& sql,
                                                                 const std::vector<Value>& params) {
  // A query answers on this thread: nothing needs to be handed over or waited for.
  if (runs_on_snapshot(db, st)) return run_query_now(db, principal, sql, params, st);
  if (st.kind != StatementKind::Explain) return write_and_wait(db, principal, sql, params, st);
  auto slot = std::make_shared<AnswerSlot>();
  run_parsed(db, principal, sql, params, st, AnswerCallback(slot));
  return slot->take();
}

static std::expected<StatementResult, SqlError> write_and_wait(Database& db, const Principal& principal, const std::string& sql,
                                                                  const std::vector<Value>& params,
                                                                  const ParsedStatement& st) {
  // A write committed on this thread answers here; only one that queues needs a slot to be
  // answered in.
  std::shared_ptr<AnswerSlot> slot;
  // A caller that can be stopped (a client's cancel, its time limit) stops waiting when it is,
  // as long as the job has not been taken up: a write queued behind an open transaction, which
  // holds the writer slot, would otherwise wait for that transaction whatever its client asks.
  const StatementInterrupt* interrupt = current_interrupt();
  auto answer = CommitQueue::commit_alone(db.parts(), principal, sql, params, st, [&]() -> QueuedAnswer {
    slot = std::make_shared<AnswerSlot>();
    std::shared_ptr<JobClaim> claim;
    if (interrupt) claim = std::shared_ptr<JobClaim>(slot, &slot->claim);
    return {CommitAnswerCallback(slot), std::move(claim)};
  });
  if (answer) return only_result(std::move(*answer));
  return slot->take_unless(interrupt);
}

std::expected<std::vector<StatementResult>, SqlError> CommitQueue::apply_statements(Database& db, 
    const Principal& principal, const std::vector<StatementInput>& statements) {
  std::promise<std::expected<std::vector<StatementResult>, SqlError>> p;
  auto f = p.get_future();
  // As for a single write: a caller that can be stopped stops waiting while its transaction is
  // still queued (behind an open transaction holding the writer slot, say), and the withdrawn
  // transaction never runs; once taken up it runs to its answer under the caller's interrupt.
  const StatementInterrupt* interrupt = current_interrupt();
  auto claim = interrupt ? std::make_shared<JobClaim>() : nullptr;
  CommitQueue::submit(db.parts(), principal, statements,
                      [p = std::move(p)](std::expected<std::vector<StatementResult>, SqlError> r) mutable {
                        p.set_value(std::move(r));
                      },
                      claim);
  if (claim)
    while (f.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      if (!interrupt->due()) continue;
      if (claim->withdraw()) return std::unexpected(interrupt->stopped_before_running());
      break;
    }
  return wait_answer(f);
}

std::expected<std::optional<std::vector<StatementColumn>>, SqlError> CommitQueue::describe_columns(Database& db, 
    const Principal& principal, const ParsedStatement& st) {
  return contain_faults([&]() -> std::expected<std::optional<std::vector<StatementColumn>>, SqlError> {
    StorageTx tx = StorageTx::snapshot(db.parts().store.begin_read(), db.parts().cipher);
    tx.set_database_serial(db.serial());
    ExecContext ctx(tx, principal, {}, now_us());
    return db.parts().statements->describe_columns(ctx, st);
  });
}

std::expected<std::vector<std::string>, SqlError> CommitQueue::explain(Database& db, const Principal& principal,
                                                                    const std::string& sql,
                                                                    const std::vector<Value>& params) {
  return contain_faults([&]() -> std::expected<std::vector<std::string>, SqlError> {
    ParsedStatement st = TARVIK_TRY(db.parts().statements->parse_one_statement(sql));
    if (st.is_standard()) {
      StorageTx tx = TARVIK_TRY(db.begin_snapshot());
      ExecContext ctx(tx, principal, params, now_us());
      return db.parts().statements->explain_statement(ctx, st);
    }
    // The engine's own forms have no plan: their first three words and " (no plan)".
    auto words = split_unicode_space(st.to_sql());
    if (words.size() > 3) words.resize(3);
    std::string line;
    for (auto& w : words) {
      if (!line.empty()) line += " ";
      line += w;
    }
    return std::vector<std::string>{line + " (no plan)"};
  });
}

std::expected<VerifyReport, SqlError> CommitQueue::verify(Database& db) {
  return contain_faults([&]() -> std::expected<VerifyReport, SqlError> {
    auto check = TARVIK_TRY(from_store(db.parts().store.check()));
    StorageTx tx = TARVIK_TRY(db.begin_snapshot());
    Principal internal;
    internal.role = "admin";
    internal.admin = true;
    ExecContext ctx(tx, internal, {}, now_us());
    VerifyReport report = TARVIK_TRY(db.parts().statements->verify_database(ctx));
    std::vector<Issue> issues;
    for (auto& p : check.problems) issues.push_back(Issue{"", "storage", p});
    for (auto& i : report.issues) issues.push_back(std::move(i));
    report.issues = std::move(issues);
    return report;
  });
}

void CommitQueue::queue_audit_notes(const DatabaseParts& db, Principal principal, std::vector<AuditNote> notes) {
  queue_audit(db, std::move(principal), std::move(notes));
}

void CommitQueue::refuse_writes() { moved.exchange(true); }

}  // namespace tarvik::core
