#include "tarvik-core/storage/database.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>

#include "tarvik-values/catalog/schema_description.hpp"
#include "tarvik-core/session/commit_queue.hpp"
#include "tarvik-core/session/exec_context.hpp"
#include "tarvik-core/storage/data_keys.hpp"
#include "tarvik-core/storage/internal_fault.hpp"
#include "tarvik-core/storage/storage_tx.hpp"
#include "tarvik-text/bytes.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint64_t next_database_serial() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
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

Database::Database(vellistor::Store store, std::shared_ptr<const ValueCipher> cipher,
                   std::shared_ptr<StatementEngine> statements)
    : parts_{std::move(store), std::make_shared<PendingAuditList>(), std::make_shared<NotifyHub>(),
             std::make_shared<CommitQueue>(), std::move(cipher),
             statements ? std::move(statements) : no_statement_engine()},
      serial_(next_database_serial()) {}

std::shared_ptr<Database> Database::make(vellistor::Store store, std::shared_ptr<const ValueCipher> cipher,
                                         std::shared_ptr<StatementEngine> statements) {
  return std::shared_ptr<Database>(new Database(std::move(store), std::move(cipher), std::move(statements)));
}

Database::~Database() { parts_.queue->wait_idle(); }

std::expected<StorageTx, SqlError> Database::begin_snapshot() {
  StorageTx tx = StorageTx::snapshot(parts_.store.begin_read(), parts_.cipher);
  tx.set_database_serial(serial_);
  return tx;
}

void Database::run_write_path(const Principal& principal, const std::string& sql,
                              const std::vector<Value>& params, const ParsedStatement& st,
                              ResultCallback callback) {
  // The callback is wrapped into the commit's only when the write has to queue.
  auto answer = CommitQueue::commit_alone(parts_, principal, sql, params, st, [&]() -> CommitCallback {
    return [cb = std::move(callback)](CommitAnswer r) mutable { cb(only_result(std::move(r))); };
  });
  if (answer) callback(only_result(std::move(*answer)));
}

bool Database::runs_on_snapshot(const ParsedStatement& st) const {
  // A replica commits nothing of its own: a query whose functions try to change data fails
  // there on its snapshot, as any write would.
  return st.kind == StatementKind::Query && (!st.writes || parts_.store.is_replica());
}

std::expected<StatementResult, SqlError> Database::run_query_now(const Principal& principal, const std::string& sql,
                                                                 const std::vector<Value>& params,
                                                                 const ParsedStatement& st) {
  auto r = contain_faults([&]() -> std::expected<StatementResult, SqlError> {
    // begin_snapshot() without its answer's wrapping, which would move the reader twice more.
    StorageTx tx = StorageTx::snapshot(parts_.store.begin_read(), parts_.cipher);
    tx.set_database_serial(serial_);
    ExecContext ctx(tx, principal, params, now_us());
    return parts_.statements->execute_statement(ctx, st);
  });
  if (!r) return r;
  // The answer does not wait for the audit entry's own commit: the commit thread writes it
  // with the entries of other callers, and it stays on the pending list until it is written.
  if (principal.admin && !parts_.store.is_replica())
    CommitQueue::queue_audit(parts_, principal, {admin_query_audit_detail(sql, *r)});
  return r;
}

void Database::run_sql_transaction(const Principal& principal, const std::string& sql,
                                   const std::vector<Value>& params, ResultCallback callback) {
  auto parsed = contain_faults([&] { return parts_.statements->parse_one_statement_shared(sql); });
  if (!parsed) return callback(std::unexpected(parsed.error()));
  run_parsed(principal, sql, params, **parsed, std::move(callback));
}

void Database::run_parsed(const Principal& principal, const std::string& sql, const std::vector<Value>& params,
                          const ParsedStatement& st, ResultCallback callback) {
  if (runs_on_snapshot(st)) return callback(run_query_now(principal, sql, params, st));

  if (st.kind == StatementKind::Explain && st.inner) {
    auto r = contain_faults([&]() -> std::expected<StatementResult, SqlError> {
      const std::int64_t now = now_us();
      std::vector<std::string> lines;
      {
        StorageTx tx = TARVIK_TRY(begin_snapshot());
        ExecContext ctx(tx, principal, params, now);
        lines = TARVIK_TRY(parts_.statements->explain_statement(ctx, *st.inner));
      }
      if (st.analyze) {
        const auto started = std::chrono::steady_clock::now();
        auto w = parts_.store.begin_write();
        if (!w) return std::unexpected(sql_error_from_store(w.error()));
        StorageTx tx = StorageTx::direct(std::move(*w), parts_.cipher);
        std::expected<StatementResult, SqlError> ran;
        {
          ExecContext ctx(tx, principal, params, now);
          ran = parts_.statements->execute_sql_statement(ctx, *st.inner);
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

  run_write_path(principal, sql, params, st, std::move(callback));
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
  std::expected<StatementResult, SqlError> take() {
    std::uint32_t seen = kEmpty;
    if (state.compare_exchange_strong(seen, kSleeping, std::memory_order_acquire)) seen = kSleeping;
    while (seen != kGiven) {
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state), FUTEX_WAIT_PRIVATE, kSleeping, nullptr,
                nullptr, 0);
      seen = state.load(std::memory_order_acquire);
    }
    if (!answer) return std::unexpected(commit_lost());
    return std::move(*answer);
  }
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

std::expected<StatementResult, SqlError> Database::run_sql(const Principal& principal,
                                                           const std::string& sql,
                                                           const std::vector<Value>& params) {
  auto parsed = contain_faults([&] { return parts_.statements->parse_one_statement_shared(sql); });
  if (!parsed) return std::unexpected(parsed.error());
  return run_statement(principal, **parsed, sql, params);
}

std::expected<StatementResult, SqlError> Database::run_statement(const Principal& principal, const ParsedStatement& st,
                                                                 const std::string& sql,
                                                                 const std::vector<Value>& params) {
  // A query answers on this thread: nothing needs to be handed over or waited for.
  if (runs_on_snapshot(st)) return run_query_now(principal, sql, params, st);
  if (st.kind != StatementKind::Explain) return write_and_wait(principal, sql, params, st);
  auto slot = std::make_shared<AnswerSlot>();
  run_parsed(principal, sql, params, st, AnswerCallback(slot));
  return slot->take();
}

std::expected<StatementResult, SqlError> Database::write_and_wait(const Principal& principal, const std::string& sql,
                                                                  const std::vector<Value>& params,
                                                                  const ParsedStatement& st) {
  // A write committed on this thread answers here; only one that queues needs a slot to be
  // answered in.
  std::shared_ptr<AnswerSlot> slot;
  auto answer = CommitQueue::commit_alone(parts_, principal, sql, params, st, [&]() -> CommitCallback {
    slot = std::make_shared<AnswerSlot>();
    return CommitAnswerCallback(slot);
  });
  if (answer) return only_result(std::move(*answer));
  return slot->take();
}

std::expected<std::vector<StatementResult>, SqlError> Database::apply_statements(
    const Principal& principal, const std::vector<StatementInput>& statements) {
  std::promise<std::expected<std::vector<StatementResult>, SqlError>> p;
  auto f = p.get_future();
  CommitQueue::submit(parts_, principal, statements,
                      [p = std::move(p)](std::expected<std::vector<StatementResult>, SqlError> r) mutable {
                        p.set_value(std::move(r));
                      });
  return wait_answer(f);
}

std::expected<std::optional<std::vector<StatementColumn>>, SqlError> Database::describe_columns(
    const Principal& principal, const ParsedStatement& st) {
  return contain_faults([&]() -> std::expected<std::optional<std::vector<StatementColumn>>, SqlError> {
    StorageTx tx = StorageTx::snapshot(parts_.store.begin_read(), parts_.cipher);
    tx.set_database_serial(serial_);
    ExecContext ctx(tx, principal, {}, now_us());
    return parts_.statements->describe_columns(ctx, st);
  });
}

std::expected<std::vector<std::string>, SqlError> Database::explain(const Principal& principal,
                                                                    const std::string& sql,
                                                                    const std::vector<Value>& params) {
  return contain_faults([&]() -> std::expected<std::vector<std::string>, SqlError> {
    ParsedStatement st = TARVIK_TRY(parts_.statements->parse_one_statement(sql));
    if (st.is_standard()) {
      StorageTx tx = TARVIK_TRY(begin_snapshot());
      ExecContext ctx(tx, principal, params, now_us());
      return parts_.statements->explain_statement(ctx, st);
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

std::expected<VerifyReport, SqlError> Database::verify() {
  return contain_faults([&]() -> std::expected<VerifyReport, SqlError> {
    auto check = TARVIK_TRY(from_store(parts_.store.check()));
    StorageTx tx = TARVIK_TRY(begin_snapshot());
    Principal internal;
    internal.role = "admin";
    internal.admin = true;
    ExecContext ctx(tx, internal, {}, now_us());
    VerifyReport report = TARVIK_TRY(parts_.statements->verify_database(ctx));
    std::vector<Issue> issues;
    for (auto& p : check.problems) issues.push_back(Issue{"", "storage", p});
    for (auto& i : report.issues) issues.push_back(std::move(i));
    report.issues = std::move(issues);
    return report;
  });
}

std::expected<std::vector<TableDef>, SqlError> list_table_defs(StorageTx& tx) {
  auto pairs = TARVIK_TRY(tx.scan_tree("catalog"));
  std::vector<TableDef> out;
  out.reserve(pairs.size());
  for (auto& [k, v] : pairs) {
    auto t = decode_table_def(v);
    if (!t) return std::unexpected(SqlError::from_json(t.error()));
    out.push_back(std::move(*t));
  }
  return out;
}

std::expected<std::vector<std::pair<std::string, std::uint64_t>>, SqlError> table_row_counts(StorageTx& tx) {
  auto defs = TARVIK_TRY(list_table_defs(tx));
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (auto& t : defs) out.emplace_back(t.name, TARVIK_TRY(tx.count_data_prefix(table_rows_prefix(t.id))));
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<JsonValue, SqlError> schema_listing(StorageTx& tx) {
  auto tables = TARVIK_TRY(list_table_defs(tx));
  std::sort(tables.begin(), tables.end(), [](const TableDef& a, const TableDef& b) { return a.name < b.name; });
  std::vector<ViewDef> views;
  std::vector<RoutineDef> routines;
  for (auto& [k, v] : TARVIK_TRY(tx.scan_tree("meta"))) {
    if (k.starts_with("view/")) {
      auto d = decode_view_def(v);
      if (!d) return std::unexpected(SqlError::from_json(d.error()));
      views.push_back(std::move(*d));
    } else if (k.starts_with("routine/")) {
      auto d = decode_routine_def(v);
      if (!d) return std::unexpected(SqlError::from_json(d.error()));
      routines.push_back(std::move(*d));
    }
  }
  return describe_schema(std::move(tables), std::move(views), std::move(routines));
}

std::expected<JsonValue, SqlError> Database::describe_schema() {
  return contain_faults([&]() -> std::expected<JsonValue, SqlError> {
    StorageTx tx = TARVIK_TRY(begin_snapshot());
    return schema_listing(tx);
  });
}

std::expected<std::vector<std::pair<std::string, std::uint64_t>>, SqlError> Database::table_stats() {
  return contain_faults([&]() -> std::expected<std::vector<std::pair<std::string, std::uint64_t>>, SqlError> {
    StorageTx tx = TARVIK_TRY(begin_snapshot());
    return table_row_counts(tx);
  });
}

std::expected<std::uint64_t, SqlError> Database::latest_change_seq() {
  return contain_faults([&]() -> std::expected<std::uint64_t, SqlError> {
    StorageTx tx = TARVIK_TRY(begin_snapshot());
    return latest_change_seq_in(tx);
  });
}

std::expected<std::vector<Change>, SqlError> Database::read_changes(std::uint64_t after,
                                                                    std::size_t limit) {
  return contain_faults([&]() -> std::expected<std::vector<Change>, SqlError> {
    const std::size_t n = std::clamp<std::size_t>(limit, 1, 1000);
    const std::uint64_t start = after == UINT64_MAX ? UINT64_MAX : after + 1;
    StorageTx tx = TARVIK_TRY(begin_snapshot());
    auto pairs = TARVIK_TRY(tx.scan_changes_from(be64(start), n));
    std::vector<Change> out;
    out.reserve(pairs.size());
    for (auto& [k, v] : pairs) {
      if (k.size() == 8 && read_be64(k) <= after) continue;  // only when after is 2^64 - 1
      std::string text = parts_.cipher ? TARVIK_TRY(parts_.cipher->open(v, k)) : std::move(v);
      out.push_back(TARVIK_TRY(Change::from_json(text)));
    }
    return out;
  });
}

std::expected<std::uint64_t, SqlError> Database::trim_changes(std::uint64_t keep, std::chrono::milliseconds turn,
                                                              std::chrono::milliseconds budget) {
  return contain_faults([&]() -> std::expected<std::uint64_t, SqlError> {
    const std::uint64_t newest = TARVIK_TRY(latest_change_seq());
    if (newest <= keep) return std::uint64_t{0};
    const std::uint64_t cutoff = newest - keep;
    // Batches keep each write short, so that writers wait for the trim no longer than for
    // one another; the trim in turn waits for its own turn rather than skipping it, or a busy
    // server would grow its change log for good.
    constexpr std::size_t kBatch = 10000;
    const auto until = std::chrono::steady_clock::now() + budget;
    std::uint64_t deleted = 0;
    for (;;) {
      auto w = parts_.store.begin_write_until(turn);
      if (!w) return std::unexpected(sql_error_from_store(w.error()));
      if (!*w) return deleted;  // the writer stayed busy: the rest next time
      StorageTx tx = StorageTx::direct(std::move(**w), parts_.cipher);
      auto pairs = TARVIK_TRY(tx.scan_changes_from(be64(1), kBatch));
      std::size_t batch = 0;
      bool reached = pairs.size() < kBatch;
      for (auto& [k, v] : pairs) {
        if (k.size() == 8 && read_be64(k) > cutoff) {
          reached = true;
          break;
        }
        TARVIK_TRY(tx.del("changes", k));
        ++batch;
      }
      TARVIK_TRY(std::move(tx).commit());
      deleted += batch;
      if (reached || batch == 0 || std::chrono::steady_clock::now() >= until) return deleted;
    }
  });
}

std::expected<void, SqlError> Database::freeze_and_copy(const std::string& target) {
  return contain_faults([&]() -> std::expected<void, SqlError> {
    parts_.queue->moved.exchange(true);
    auto w = parts_.store.begin_write();
    if (!w) return std::unexpected(sql_error_from_store(w.error()));
    auto copied = from_store(parts_.store.copy_to_file(target));
    w->abort();
    return copied;
  });
}

}  // namespace tarvik::core
