/*
 * Runs SQL on a database spread over several members as transactions that are checked only at
 * commit. run_statements parses everything first, executes over the current reader while an
 * overlay collects reads and writes, then commits a plan made from both and starts over on a
 * collision. The gate limits the repeats: writers share it until one collides, then take it alone,
 * and readers ask for it only after repeated collisions. Audit entries of runs that write nothing
 * else go to the appender's queue, while writing runs append their own. The change and audit logs
 * are read directly from the home participant.
 */
#include "tarvik-core/session/spread_database.hpp"

#include <algorithm>
#include <thread>

#include "tarvik-values/datetime.hpp"
#include "tarvik-storage/changes.hpp"
#include "tarvik-core/session/commit_queue.hpp"
#include "tarvik-core/session/interactive_tx.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"
#include "tarvik-core/session/statement_memory.hpp"
#include "session/spread_audit_appender.hpp"
#include "session/spread_back_off.hpp"
#include "tarvik-storage/internal_fault.hpp"
#include "vellistor/try.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-text/bytes.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

using namespace std::chrono_literals;

// Limits each wait for the gate within a run; an interactive transaction brings its own timeout.
constexpr auto kGateWait = 10s;

// A caller that is stopped while it waits for the gate (its cancel, its time limit, its client
// gone) leaves the queue at once, having run nothing, instead of waiting out the gate's limit
// and then running for nobody.
std::expected<GateHold, SqlError> take_gate(DbGate& gate, GateKind kind, std::chrono::nanoseconds timeout) {
  // With no interrupt set for this thread, `stop` stays empty and only the timeout ends the wait.
  const StatementInterrupt* interrupt = current_interrupt();
  std::function<bool()> stop;
  if (interrupt) stop = [interrupt] { return interrupt->due(); };
  auto hold = kind == GateKind::Exclusive ? gate.acquire_exclusive(timeout, stop) : gate.acquire_shared(timeout, stop);
  if (!hold && interrupt && hold.error().code == sqlstate::query_canceled)
    return std::unexpected(interrupt->stopped_before_running());
  return hold;
}
// How long a writing run waits for the audit entries queued before it.
constexpr auto kAuditSettle = 5s;

// Wall-clock time, for comparison with the gate's exclusive_until. A clock set before 1970 gives 0
// rather than a huge unsigned number.
std::uint64_t now_ms_since_epoch() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool audited(const ParsedStatement& st) {
  return st.is_standard() && (st.kind == StatementKind::Query || st.kind == StatementKind::Insert ||
                              st.kind == StatementKind::Update || st.kind == StatementKind::Delete);
}

// Takes a position counted from 1: the second of three fails with "statement 2 of 3: ...". A lone
// statement keeps its message unchanged.
SqlError numbered(SqlError e, std::size_t i, std::size_t n) {
  if (n > 1) e.message = "statement " + std::to_string(i) + " of " + std::to_string(n) + ": " + e.message;
  return e;
}

// Log keys are sequence numbers in 8 big-endian bytes, so byte order is number order: a key ending
// in 01 02 after six zero bytes is 258. A key of any other length counts as 0.
std::uint64_t key_seq(const std::string& key) { return key.size() == 8 ? read_be64(key) : 0; }

// Sorted first, because unique drops only neighbours: a member that is both read and written is
// listed once.
std::vector<MemberId> members_of(const CommitPlan& plan) {
  std::vector<MemberId> out;
  for (const auto& [m, _] : plan.reads) out.push_back(m);
  for (const auto& [m, _] : plan.writes) out.push_back(m);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

// Tries the label common to spread records, then the record's own key as the label. If both fail,
// the error is that of the second try. Without a cipher the value is returned as stored.
std::expected<std::string, SqlError> open_spread_record(const ValueCipher* cipher, const std::string& key,
                                                        const std::string& value) {
  if (!cipher) return value;
  if (auto v = cipher->open(value, spread_record_label)) return v;
  return cipher->open(value, key);
}

// The appender only keeps the reference here and starts its thread at the first append, so handing
// it `*this` this early is fine. A null engine is replaced, so statements_ can be called without a
// check.
SpreadDatabase::SpreadDatabase(std::shared_ptr<const ShardReader> reader, std::shared_ptr<const ValueCipher> cipher,
                               std::shared_ptr<StatementEngine> statements)
    : sequences_(std::make_shared<SequenceBlockCache>()),
      gate_(DbGate::make()),
      reader_(std::move(reader)),
      cipher_(std::move(cipher)),
      statements_(statements ? std::move(statements) : no_statement_engine()),
      audit_(std::make_unique<SpreadAuditAppender>(*this)) {}

// The appender's writer uses the members below it: it ends before they go.
SpreadDatabase::~SpreadDatabase() { audit_.reset(); }

std::expected<void, SqlError> SpreadDatabase::append_audit(const Principal& principal, std::vector<AuditNote> notes) {
  return audit_->append(principal, std::move(notes));
}

bool SpreadDatabase::flush_audit(std::chrono::milliseconds limit) { return audit_->flush(limit); }

// The object must be owned by a shared_ptr, since begin_interactive relies on weak_from_this.
std::shared_ptr<SpreadDatabase> SpreadDatabase::make(std::shared_ptr<const ShardReader> reader,
                                                     std::shared_ptr<const ValueCipher> cipher,
                                                     std::shared_ptr<StatementEngine> statements) {
  return std::shared_ptr<SpreadDatabase>(
      new SpreadDatabase(std::move(reader), std::move(cipher), std::move(statements)));
}

void SpreadDatabase::set_reader(std::shared_ptr<const ShardReader> reader) {
  // Holds the replaced reader until the lock is released, so that destroying it cannot hold up
  // callers of reader(). Runs that already took it keep it alive.
  std::shared_ptr<const ShardReader> old;
  {
    std::unique_lock lock(reader_mutex_);
    old = std::exchange(reader_, std::move(reader));
  }
}

// Hands out a shared copy. Code that needs one layout throughout must take it once, as a second
// call may return another reader.
std::shared_ptr<const ShardReader> SpreadDatabase::reader() const {
  std::shared_lock lock(reader_mutex_);
  return reader_;
}

void SpreadDatabase::set_observer(std::shared_ptr<CommitObserver> observer) {
  std::lock_guard lock(observer_mutex_);
  observer_ = std::move(observer);
}

std::shared_ptr<CommitObserver> SpreadDatabase::observer() const {
  std::lock_guard lock(observer_mutex_);
  return observer_;
}

// Returns after 30 seconds even if the reader is still not ready, without saying so. The reader is
// fetched anew each time, so one set meanwhile ends the wait.
void SpreadDatabase::wait_ready() const {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!reader()->ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(100ms);
  }
}

// The owner of the empty key in "changes" is the home; the audit log is read from the same
// participant.
std::shared_ptr<Participant> SpreadDatabase::home_participant() const {
  auto r = reader();
  return r->participant(r->owner("changes", ""));
}

std::expected<std::vector<StatementResult>, SqlError> SpreadDatabase::run_statements(
    const Principal& principal, const std::vector<StatementInput>& entries) {
  return contain_faults([&]() -> std::expected<std::vector<StatementResult>, SqlError> {
    if (entries.empty()) return std::unexpected(SqlError{sqlstate::syntax_error, "a transaction needs at least one statement"});
    const std::size_t n = entries.size();
    // The engine keeps the parse of a text it has seen: a prepared statement run again is not
    // parsed again.
    std::vector<std::shared_ptr<const ParsedStatement>> parsed;
    // Everything is parsed before the gate is taken or a statement runs, so a syntax error in the
    // last one leaves nothing done.
    for (std::size_t i = 0; i < n; ++i) {
      auto p = statements_->parse_one_statement_shared(entries[i].sql);
      if (!p) return std::unexpected(numbered(p.error(), i + 1, n));
      parsed.push_back(std::move(*p));
    }
    const bool read_only = std::all_of(parsed.begin(), parsed.end(), [](const auto& s) { return s->reads_only(); });

    GateHold hold;
    std::optional<SqlError> last_error;
    for (int attempt = 0;;) {
      // The gate is given up before a wait that can last 30 seconds, so others are not blocked by
      // it. A writer takes it again below.
      if (!reader()->ready()) {
        hold.release();
        wait_ready();
      }
      auto shard = reader();
      if (!read_only && !hold) {
        // A collision makes writers go one at a time for a second: one at 5000 ms sets the mark to
        // 6000, so a run starting at 5400 takes the gate alone and one at 6000 shares it again.
        const bool alone = now_ms_since_epoch() < gate_->exclusive_until();
        hold = TARVIK_TRY(take_gate(*gate_, alone ? GateKind::Exclusive : GateKind::Shared, kGateWait));
      }

      // Each attempt gets a new transaction, time, results and notes, so nothing of a refused
      // attempt reaches the next. All statements of one attempt see the same time.
      StorageTx tx = StorageTx::over_reader(shard, cipher_, sequences_);
      const std::int64_t time = now_micros();
      std::vector<StatementResult> results;
      std::vector<AuditNote> notes;
      std::vector<ChangeItem> changes;
      std::optional<SqlError> failure;
      // As in a transaction of a local database: the statements share one memory budget and
      // the answers made already stay charged to it, so statements that each keep within the
      // bound cannot together hold what the machine has before the run's answer is handed back.
      StatementMemoryScope memory;
      MemoryCharge answers;
      for (std::size_t i = 0; i < n && !failure; ++i) {
        ExecContext ctx(tx, principal, entries[i].params, time);
        auto r = contain_faults([&] { return statements_->execute_statement(ctx, *parsed[i]); });
        if (!r) {
          failure = numbered(r.error(), i + 1, n);
          break;
        }
        for (auto& a : ctx.audit_notes) notes.push_back(std::move(a));
        for (auto& c : ctx.changes) changes.push_back(std::move(c));
        // Reads the answer, so it must come before the move on the next line.
        if (principal.admin && audited(*parsed[i])) notes.push_back(admin_query_audit_detail(entries[i].sql, *r));
        results.push_back(std::move(*r));
        // The last answer is not charged, as no statement runs after it.
        if (i + 1 < n)
          if (auto kept = answers.add(rows_bytes(results.back().rows)); !kept) failure = numbered(kept.error(), i + 1, n);
      }
      // Entries of a run that writes nothing else are queued once its reads are confirmed, for
      // the appender that writes those of concurrent runs together; a writing run appends its own.
      const bool audit_after = read_only && changes.empty();
      // Entries still queued (this session's earlier reads among them) are written first, as
      // before an interactive commit: they stand before this run's in the log, and the
      // appender's commit does not take the log's end from under this one, which would run
      // the statements again for nothing, drawing new serial values.
      if (!failure && !audit_after && !notes.empty()) (void)flush_audit(kAuditSettle);
      if (!failure) {
        if (auto a = audit_after ? std::expected<void, SqlError>() : tarvik::append_audit(tx, principal, notes); !a)
          failure = a.error();
        else if (auto c = append_changes(tx, changes); !c)
          failure = c.error();
      }
      // Ends the transaction and hands over its reads and writes, also after a failure, whose
      // reads still have to be confirmed.
      auto taken = std::move(tx).take_spread_writes();
      if (!taken) internal_fault("a spread run lost its overlay");

      bool conflict = false;
      // Raised while the statements ran, this already means stale data, so there is nothing to
      // commit.
      if (failure && failure->code == sqlstate::serialization_failure) {
        conflict = true;
      } else if (failure && failure->code == sqlstate::connection_failure) {
        // Remembered for the end: if the attempts run out, this error is returned rather than the
        // general message about collisions.
        last_error = failure;
        conflict = true;
      } else {
        // A statement failure is only reported once its reads are known to be current: a
        // failure computed from stale data is a conflict like any other.
        if (failure) taken->writes.clear();
        // After a failure the plan holds reads only, so committing it just confirms that they are
        // current.
        CommitPlan plan = build_spread_commit_plan(*shard, taken->reads, taken->writes);
        const auto members = members_of(plan);
        const auto t0 = std::chrono::steady_clock::now();
        auto c = commit_spread_transaction(*shard, plan);
        // Any other error is not a matter of timing: it is neither reported to the observer nor
        // tried again. The time measured covers the commit alone, not the statements.
        const bool observed = c || c.error().code == sqlstate::serialization_failure || c.error().code == sqlstate::connection_failure;
        if (observed)
          if (auto obs = observer())
            obs->on_commit(members,
                           std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(),
                           c && *c == SpreadCommit::Committed);
        if (c && *c == SpreadCommit::Committed) {
          // The sequence cache is shared with other runs, so it learns of the writes only once
          // they are committed.
          forget_restarted_sequences(*sequences_, taken->writes);
          // Released before the entries are queued, because a full audit queue can hold the caller
          // for many seconds.
          hold.release();
          // The reads are confirmed, so the failure is real and goes to the caller.
          if (failure) return std::unexpected(*failure);
          // If the entries cannot be queued, the run fails and its answers are withheld.
          if (audit_after) TARVIK_TRY(append_audit(principal, std::move(notes)));
          return results;
        }
        if (!c && c.error().code == sqlstate::connection_failure) last_error = c.error();
        if (!observed) return std::unexpected(c.error());
        conflict = true;
      }

      if (conflict) {
        if (!read_only) {
          if (!hold || hold.kind() != GateKind::Exclusive) {
            gate_->set_exclusive_until(now_ms_since_epoch() + 1000);
            // The shared hold has to go first: waiting for the exclusive gate while holding a
            // share of it would be waiting for oneself.
            hold.release();
            hold = TARVIK_TRY(take_gate(*gate_, GateKind::Exclusive, kGateWait));
          } else {
            back_off(attempt);
          }
        } else if (attempt < 2 || hold) {
          // A reader's first two collisions cost only a short pause, 0.5 to 1.5 ms and then 1 to 2
          // ms. The third takes the exclusive gate, and collisions after that pause with the gate
          // kept.
          back_off(attempt);
        } else {
          hold = TARVIK_TRY(take_gate(*gate_, GateKind::Exclusive, kGateWait));
        }
      }
      // Counts attempts already made, so the statements run at most max_attempts times.
      if (++attempt >= max_attempts) {
        if (last_error) return std::unexpected(*last_error);
        return std::unexpected(SqlError{sqlstate::serialization_failure, "the transaction kept colliding with others; try again"});
      }
    }
  });
}

std::expected<StatementResult, SqlError> SpreadDatabase::run_sql(const Principal& principal, const std::string& sql,
                                                                 const std::vector<Value>& params) {
  auto results = TARVIK_TRY(run_statements(principal, {StatementInput{sql, params}}));
  // A successful run has one result per statement, so front() exists.
  return std::move(results.front());
}

std::expected<InteractiveTx, SqlError> SpreadDatabase::begin_interactive(const Principal& principal,
                                                                         std::chrono::nanoseconds timeout) {
  return contain_faults([&]() -> std::expected<InteractiveTx, SqlError> {
    // Waits before taking the gate, so that a layout that is not ready does not block other runs
    // for that time.
    wait_ready();
    GateHold hold = TARVIK_TRY(take_gate(*gate_, GateKind::Exclusive, timeout));
    // Fetched only once the gate is held, since the reader may have been replaced during the wait.
    // The hold moves into the transaction, which therefore keeps other writers out while it has
    // it.
    auto shard = reader();
    StorageTx tx = StorageTx::over_reader(shard, cipher_, sequences_);
    // The transaction may outlive this handle: it settles the entries only while the handle lives.
    auto settle = [weak = weak_from_this()] {
      if (auto db = weak.lock()) (void)db->flush_audit(std::chrono::seconds(5));
    };
    return InteractiveTx::begin_spread(std::move(shard), std::move(tx), principal, std::move(hold), statements_,
                                       std::move(settle));
  });
}

std::expected<std::vector<std::pair<std::string, std::uint64_t>>, SqlError> SpreadDatabase::table_stats() {
  return contain_faults([&]() -> std::expected<std::vector<std::pair<std::string, std::uint64_t>>, SqlError> {
    // No gate is taken and no commit confirms these reads, unlike those of run_statements.
    StorageTx tx = StorageTx::over_reader(reader(), cipher_, sequences_);
    return table_row_counts(tx);
  });
}

std::expected<JsonValue, SqlError> SpreadDatabase::describe_schema() {
  return contain_faults([&]() -> std::expected<JsonValue, SqlError> {
    StorageTx tx = StorageTx::over_reader(reader(), cipher_, sequences_);
    return schema_listing(tx);
  });
}

std::expected<std::uint64_t, SqlError> SpreadDatabase::latest_change_seq() {
  // A backward scan for one record finds the highest key; an empty log gives 0.
  auto page = TARVIK_TRY(home_participant()->scan("changes", Bound::unbounded(), Bound::unbounded(), true, 1));
  return page.empty() ? 0 : key_seq(page.front().first);
}

std::expected<std::vector<Change>, SqlError> SpreadDatabase::read_changes(std::uint64_t after, std::size_t limit) {
  // A limit of 0 becomes 1 and one of 5000 becomes 1000.
  limit = std::clamp<std::size_t>(limit, 1, 1000);
  // `after` itself is left out: with 41, the page starts at the next change present. A caller can
  // therefore pass the last seq it received.
  auto page = home_participant()->scan("changes", Bound::excluded(be64(after)), Bound::unbounded(), false, limit);
  if (!page) {
    // A collision is answered with an empty page, so the caller can ask again from the same
    // position.
    if (page.error().code == sqlstate::serialization_failure) return std::vector<Change>{};
    return std::unexpected(page.error());
  }
  std::vector<Change> out;
  for (const auto& [k, v] : *page) {
    std::string text = TARVIK_TRY(open_spread_record(cipher_.get(), k, v));
    auto c = decode_change(text);
    if (!c) return std::unexpected(SqlError::from_json(c.error()));
    // The sequence is taken from the key, not from the decoded text.
    c->seq = key_seq(k);
    out.push_back(std::move(*c));
  }
  return out;
}

std::expected<std::vector<AuditEntry>, SqlError> SpreadDatabase::audit_entries(std::size_t limit) {
  (void)flush_audit(5s);
  // Newest entries first. The flush above may run out of time, in which case entries still queued
  // are not in the page.
  auto page = TARVIK_TRY(home_participant()->scan("audit", Bound::unbounded(), Bound::unbounded(), true, limit));
  std::vector<AuditEntry> out;
  for (const auto& [k, v] : page) {
    std::string text = TARVIK_TRY(open_spread_record(cipher_.get(), k, v));
    auto e = decode_audit_entry(text);
    if (!e) return std::unexpected(SqlError::from_json(e.error()));
    e->seq = key_seq(k);
    out.push_back(std::move(*e));
  }
  return out;
}

// Goes straight to the home, without the gate or a commit plan.
std::expected<std::uint64_t, SqlError> SpreadDatabase::trim_changes(std::uint64_t keep) {
  return home_participant()->trim("changes", keep);
}

}  // namespace tarvik::core
