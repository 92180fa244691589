/*
 * Runs a transaction that a client drives statement by statement, either on a local database whose
 * writer slot it holds or spread over the members of a cluster. Each statement passes through
 * execute(), which handles savepoints, the access mode and refusals before run() executes it and
 * gathers its audit notes and changes. These stay in memory until commit() writes them in the same
 * storage transaction as the data. An error in run() sets failed_, after which only ROLLBACK TO a
 * savepoint or the end of the transaction gets through. Session settings follow the same course
 * through TransactionSettings, which marks, restores and ends them beside the storage.
 */
#include "tarvik-core/session/interactive_tx.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "tarvik-values/datetime.hpp"
#include "tarvik-storage/changes.hpp"
#include "tarvik-core/session/commit_queue.hpp"
#include "tarvik-storage/internal_fault.hpp"
#include "tarvik-storage/sequence_blocks.hpp"
#include "tarvik-text/bytes.hpp"
#include "tarvik-text/text_util.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

constexpr char kActiveSqlTransaction[] = "25001";

SqlError aborted() {
  return SqlError{sqlstate::in_failed_sql_transaction, "current transaction is aborted, commands ignored until end of transaction block"};
}

// Stands in for a connection failure in a spread transaction, so that the client gets the code
// that means "run it again".
SqlError member_gone() {
  return SqlError{sqlstate::serialization_failure, "a server holding part of the database stopped answering; run the transaction again"};
}

// What a read-only transaction names when it refuses `st`: its command, as PostgreSQL's tags
// name it (INSERT, CREATE TABLE, ...).
std::string write_command(const ParsedStatement& st) {
  switch (st.kind) {
    case StatementKind::Insert: return "INSERT";
    case StatementKind::Update: return "UPDATE";
    case StatementKind::Delete: return "DELETE";
    default: break;
  }
  // The other kinds are named from their text: upper-cased runs of letters and underscores, four
  // at most, which is enough for CREATE OR REPLACE VIEW.
  std::vector<std::string> words;
  std::string word;
  for (char c : st.sql) {
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      continue;
    }
    if (!word.empty()) words.push_back(std::move(word));
    // A moved-from string has no promised content, so it is cleared before the next word is
    // gathered.
    word.clear();
    if (words.size() == 4) break;
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty()) return "this statement";
  std::string out = words[0];
  if (out == "TRUNCATE") return "TRUNCATE TABLE";
  if (out != "CREATE" && out != "DROP" && out != "ALTER") return out;
  // "create or replace view v" steps k from 1 to 3 and gives CREATE VIEW; "create unique index i"
  // gives CREATE UNIQUE INDEX.
  std::size_t k = 1;
  if (k + 1 < words.size() && words[k] == "OR" && words[k + 1] == "REPLACE") k += 2;
  if (k < words.size() && (words[k] == "UNIQUE" || words[k] == "TEMP" || words[k] == "TEMPORARY" ||
                           words[k] == "MATERIALIZED" || words[k] == "UNLOGGED"))
    out += " " + words[k++];
  if (k < words.size()) out += " " + words[k];
  return out;
}

// The id as one 128-bit number in lower-case hexadecimal.
std::string hex_id(const Hash16& id) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : id) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  // Leading zeros are dropped, so an id ending in the bytes 0a 1f after zeros prints as a1f, and
  // an id of zeros alone prints as 0.
  const auto first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

// Writes to stderr only when the environment variable is set to valid UTF-8; the id is printed as
// 0 when there is no last spread transaction.
void note_refused_commit() {
  const char* flag = std::getenv("TARVIK_DEBUG_CONFLICTS");
  if (!flag || !valid_utf8(flag)) return;
  const auto& id = last_spread_transaction_id();
  std::fprintf(stderr, "dist: interactive commit refused, tx %s\n", id ? hex_id(*id).c_str() : "0");
}

SqlError no_savepoint(const std::string& name) {
  return SqlError{sqlstate::invalid_savepoint_specification, "savepoint \"" + name + "\" does not exist"};
}

// Unquoted SP1 and sp1 name the same savepoint, while quoted "SP1" keeps its case and matches
// neither.
std::string folded(const SavepointName& n) { return n.quoted ? n.text : unicode_lower(n.text); }

StatementResult tag(std::string command) {
  StatementResult r;
  r.command = std::move(command);
  return r;
}

// Counts UTF-8 characters, not bytes, by the length each lead byte announces: 200 two-byte
// characters keep 400 bytes. A text that ends inside a character can carry i past its end, hence
// the min.
std::string first_200(const std::string& s) {
  std::size_t i = 0, chars = 0;
  while (i < s.size() && chars < 200) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  return s.substr(0, std::min(i, s.size()));
}

// SET and SHOW, the statements that neither read nor change data: the only ones after which
// a transaction may still turn READ WRITE.
bool settings_only(const ParsedStatement& st) { return st.kind == StatementKind::Other && !st.writes; }

// CALL and DO run routines, which may as well only read: they run, and a write they make meets
// the storage transaction's refusal, as a write of a query's function does.
bool runs_routine(const ParsedStatement& st) {
  // CALL has no kind of its own here, so it is recognised by the first word of its text.
  return st.kind == StatementKind::Do || (st.kind == StatementKind::Other && write_command(st) == "CALL");
}

bool audited(const ParsedStatement& st) {
  return st.kind == StatementKind::Query || st.kind == StatementKind::Insert ||
         st.kind == StatementKind::Update || st.kind == StatementKind::Delete;
}

}  // namespace

// Keeps two ways back: at_begin_ for a rollback, and the session's at_commit for what a commit
// leaves in place. Both start as the current values. Without a session every method does nothing.
TransactionSettings::TransactionSettings(std::shared_ptr<Principal::SessionState> session) : session_(std::move(session)) {
  if (!session_) return;
  std::lock_guard lock(session_->mutex);
  at_begin_ = session_->values;
  session_->at_commit = session_->values;
}

// The moved-from object is left without a session, so its end() does nothing and the settings are
// ended by one holder alone.
TransactionSettings::TransactionSettings(TransactionSettings&& other) noexcept
    : session_(std::move(other.session_)), at_begin_(std::move(other.at_begin_)) {}

TransactionSettings& TransactionSettings::operator=(TransactionSettings&& other) noexcept {
  if (this != &other) {
    // A transaction still held by the target is ended as rolled back before the other's state
    // replaces it.
    end(false);
    session_ = std::move(other.session_);
    at_begin_ = std::move(other.at_begin_);
  }
  return *this;
}

TransactionSettings::Mark TransactionSettings::mark() const {
  if (!session_) return {};
  std::lock_guard lock(session_->mutex);
  return Mark{session_->values, session_->at_commit.value_or(session_->values)};
}

void TransactionSettings::back_to(const Mark& mark) {
  if (!session_) return;
  std::lock_guard lock(session_->mutex);
  // Both copies go back: restoring values alone would let a later commit bring in settings made
  // after the savepoint.
  session_->values = mark.values;
  session_->at_commit = mark.at_commit;
}

void TransactionSettings::end(bool committed) {
  if (!session_) return;
  {
    std::lock_guard lock(session_->mutex);
    // A commit keeps at_commit, which can differ from the values in force during the transaction;
    // a rollback returns to the values found at its start.
    if (committed && session_->at_commit) session_->values = std::move(*session_->at_commit);
    else if (!committed) session_->values = std::move(at_begin_);
    session_->at_commit.reset();
  }
  // Let go only after the lock's block has closed, since the mutex lives in the session and this
  // may be its last reference. It also makes a second end() do nothing.
  session_.reset();
}

std::optional<SqlError> read_only_refusal(const ParsedStatement& st) {
  // Queries pass even when they are marked as writing, since only a function they call would
  // write. Nothing is answered when the statement may run.
  if (!st.writes || st.is_query() || runs_routine(st)) return std::nullopt;
  return SqlError{sqlstate::read_only_sql_transaction, "cannot execute " + write_command(st) + " in a read-only transaction"};
}

namespace {

// The wait for the writer slot. A caller that can be stopped waits in short turns and looks at
// its interrupt between them, so that a cancel or the statement's time limit ends the wait
// (57014) rather than the wait's own limit.
vellistor::Result<std::optional<vellistor::WriteTxn>> wait_for_writer(vellistor::Store& store,
                                                                      std::chrono::milliseconds wait,
                                                                      std::optional<SqlError>& stopped) {
  const StatementInterrupt* interrupt = current_interrupt();
  if (!interrupt) return store.begin_write_until(wait);
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds turn{20};
  const auto until = Clock::now() + wait;
  for (;;) {
    // Rounded up, so a remaining fraction of a millisecond still waits instead of becoming a zero
    // wait. A wait of 50 ms takes turns of 20, 20 and about 10 ms; a wait of zero tries once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    auto w = store.begin_write_until(std::clamp(left, std::chrono::milliseconds(0), turn));
    // Returns on a store error, on a transaction won, or after the last turn, when the empty
    // optional means the time ran out.
    if (!w || *w || left <= turn) return w;
    if (interrupt->due()) {
      // The empty optional returned next looks like a timeout; stopped is what tells the caller
      // the difference.
      stopped = interrupt->stopped_before_running();
      return std::optional<vellistor::WriteTxn>();
    }
  }
}

}  // namespace

std::expected<InteractiveTx, SqlError> InteractiveTx::begin(std::shared_ptr<Database> handle, const Principal& principal,
                                                            std::chrono::milliseconds wait) {
  return contain_faults([&]() -> std::expected<InteractiveTx, SqlError> {
    Database& db = *handle;
    // A database already moved refuses at once, without waiting for the slot.
    if (commit_queue(db).moved.load()) return std::unexpected(moved_to_cluster_error());
    std::optional<SqlError> stopped;
    auto w = wait_for_writer(db.store(), wait, stopped);
    if (!w) return std::unexpected(sql_error_from_store(w.error()));
    // Must be tested before the empty result below, or a cancelled wait would be reported as a
    // lock that was not available.
    if (stopped) return std::unexpected(std::move(*stopped));
    if (!*w)
      return std::unexpected(
          SqlError{sqlstate::lock_not_available, "another transaction is holding the database's write lock; try again"});
    // Asked again with the slot held: a move into the cluster that began while this waited has
    // copied the store already, and nothing written here from now on would reach the copy.
    if (commit_queue(db).moved.load()) return std::unexpected(moved_to_cluster_error());
    const DatabaseParts& p = db.parts();
    // The time is read after the slot is won, so a long wait does not make it stale. The pending
    // audit list and the notifier are the database's own, shared with its other writers.
    return InteractiveTx(handle, StorageTx::direct(std::move(**w), p.cipher), principal, p.pending_audit,
                         p.notify, now_micros(), p.statements);
  });
}

InteractiveTx InteractiveTx::begin_spread(std::shared_ptr<const ShardReader> reader, StorageTx storage,
                                          const Principal& principal, GateHold hold,
                                          std::shared_ptr<StatementEngine> statements,
                                          std::function<void()> settle_audit) {
  // There is no local database behind a spread transaction, so it gets a null handle and a fresh
  // audit list and notifier of its own.
  InteractiveTx tx(nullptr, std::move(storage), principal, std::make_shared<PendingAuditList>(),
                   std::make_shared<NotifyHub>(), now_micros(), std::move(statements));
  tx.shard_reader_ = std::move(reader);
  tx.gate_hold_ = std::move(hold);
  tx.settle_audit_ = std::move(settle_audit);
  return tx;
}

std::optional<std::size_t> InteractiveTx::find_mark(const std::string& name) const {
  // Searches from the newest mark back, so when a name is used twice the later savepoint hides the
  // earlier one.
  for (std::size_t k = savepoints_.size(); k-- > 0;)
    if (savepoints_[k].name == name) return k;
  return std::nullopt;
}

std::expected<StatementResult, SqlError> InteractiveTx::execute(const std::string& sql,
                                                                const std::vector<Value>& params) {
  auto parsed = contain_faults([&] { return statements_->parse_one_statement_shared(sql); });
  if (!parsed) return std::unexpected(parsed.error());
  return execute(**parsed, sql, params);
}

std::expected<StatementResult, SqlError> InteractiveTx::execute(const ParsedStatement& st, const std::string& sql,
                                                                const std::vector<Value>& params) {

  // Savepoint statements come before the general failed_ test because ROLLBACK TO is the way out
  // of a failed transaction; SAVEPOINT and RELEASE therefore test failed_ themselves.
  switch (st.kind) {
    case StatementKind::Savepoint: {
      if (failed_) return std::unexpected(aborted());
      std::size_t index = TARVIK_TRY(storage_.savepoint());
      // The mark records how many audit notes and changes exist now, which is enough to undo later
      // ones because the lists only grow in between.
      savepoints_.push_back(
          {folded(*st.savepoint), index, audit_notes_.size(), changes_.size(), read_only_, settings_.mark()});
      return tag("SAVEPOINT");
    }
    case StatementKind::ReleaseSavepoint: {
      if (failed_) return std::unexpected(aborted());
      const std::string name = folded(*st.savepoint);
      auto k = find_mark(name);
      if (!k) return std::unexpected(no_savepoint(name));
      TARVIK_TRY(storage_.release_savepoint(savepoints_[*k].index));
      // The named mark goes with all later ones: with a, b and c set, RELEASE b leaves a.
      savepoints_.resize(*k);
      return tag("RELEASE");
    }
    case StatementKind::Rollback:
      if (st.savepoint) {
        const std::string name = folded(*st.savepoint);
        auto k = find_mark(name);
        if (!k) return std::unexpected(no_savepoint(name));
        const SavepointMark m = savepoints_[*k];
        // Comes first: if the storage cannot go back, the lists, settings and failed_ stay as they
        // were.
        TARVIK_TRY(storage_.rollback_to_savepoint(m.index));
        // With 3 changes at the mark and 5 now, the last two are dropped, so commit() records
        // nothing that the storage has undone.
        audit_notes_.resize(m.audit_notes);
        changes_.resize(m.changes);
        // Set directly, because change_access_mode() would refuse a return to READ WRITE while
        // savepoints exist.
        set_access_mode(m.read_only);
        settings_.back_to(m.settings);
        // Unlike RELEASE, this keeps the named mark, so the client can roll back to it again.
        savepoints_.resize(*k + 1);
        failed_ = false;
        return tag("ROLLBACK");
      }
      break;
    default:
      break;
  }
  if (failed_) return std::unexpected(aborted());
  // Commit and rollback consume the whole object, so they are separate methods. This refusal does
  // not fail the transaction.
  if (st.kind == StatementKind::Begin || st.kind == StatementKind::Commit || st.kind == StatementKind::Rollback)
    return std::unexpected(SqlError{sqlstate::syntax_error, "use the transaction's own commit and rollback"});

  // Answered before queried_ is set, so READ ONLY followed by READ WRITE still works at the start
  // of a transaction.
  if (st.sets_transaction) {
    if (st.read_only) {
      if (auto changed = change_access_mode(*st.read_only); !changed) {
        failed_ = true;
        return std::unexpected(std::move(changed.error()));
      }
    }
    return tag("SET");
  }
  // Set before the statement runs, so one that is refused or fails counts too, and ROLLBACK TO
  // does not take it back.
  if (!settings_only(st)) queried_ = true;

  if (read_only_) {
    if (auto refused = read_only_refusal(st)) {
      failed_ = true;
      return std::unexpected(std::move(*refused));
    }
  }

  // A plain EXPLAIN only plans, so it bypasses run() and leaves no note or change to commit. With
  // ANALYZE it goes on to run() like any other statement.
  if (st.kind == StatementKind::Explain && st.inner && !st.analyze) {
    return contain_faults([&]() -> std::expected<StatementResult, SqlError> {
      ExecContext ctx(storage_, principal_, params, statement_time_);
      auto lines = TARVIK_TRY(statements_->explain_statement(ctx, *st.inner));
      return StatementResult::single_text_column("EXPLAIN", "QUERY PLAN", lines);
    });
  }

  auto r = contain_faults([&] { return run(st, sql, params); });
  if (!r) {
    failed_ = true;
    if (is_spread() && r.error().code == sqlstate::connection_failure) return std::unexpected(member_gone());
  }
  return r;
}

std::expected<void, SqlError> InteractiveTx::change_access_mode(bool read_only) {
  // Only the turn from READ ONLY to READ WRITE has conditions; turning READ ONLY is accepted at
  // any point.
  if (!read_only && read_only_) {
    // Once a query has run, or inside a savepoint (whose rollback would bring READ ONLY back),
    // a read-only transaction stays so, as in PostgreSQL.
    if (!savepoints_.empty())
      return std::unexpected(SqlError{kActiveSqlTransaction,
                                      "cannot set transaction read-write mode inside a read-only transaction"});
    if (queried_)
      return std::unexpected(
          SqlError{kActiveSqlTransaction, "transaction read-write mode must be set before any query"});
  }
  set_access_mode(read_only);
  return {};
}

std::expected<std::optional<std::vector<StatementColumn>>, SqlError> InteractiveTx::describe_columns(
    const ParsedStatement& st) {
  using Columns = std::optional<std::vector<StatementColumn>>;
  // A failed transaction answers that no columns are known instead of an error; execute() gives
  // the error when the statement is sent.
  if (failed_) return Columns{};
  return contain_faults([&]() -> std::expected<Columns, SqlError> {
    ExecContext ctx(storage_, principal_, std::vector<Value>{}, statement_time_);
    return statements_->describe_columns(ctx, st);
  });
}

std::expected<StatementResult, SqlError> InteractiveTx::run(const ParsedStatement& st,
                                                            const std::string& sql,
                                                            const std::vector<Value>& params) {
  ExecContext ctx(storage_, principal_, params, statement_time_);
  ctx.transaction_read_only = read_only_;
  StatementResult r = TARVIK_TRY(statements_->execute_statement(ctx, st));
  // Reached only when the statement succeeded, so a failed one adds neither notes nor changes.
  for (auto& n : ctx.audit_notes) audit_notes_.push_back(std::move(n));
  for (auto& c : ctx.changes) changes_.push_back(std::move(c));
  // The administrator's entry needs the result, and it follows the notes the statement itself
  // made.
  if (principal_.admin && st.is_standard() && audited(st))
    audit_notes_.push_back(admin_query_audit_detail(sql, r));
  texts_.push_back(first_200(sql));
  return r;
}

std::expected<InteractiveCommit, SqlError> InteractiveTx::commit() && {
  // Taking the state into a local consumes the transaction on every path out, including the
  // errors.
  InteractiveTx self = std::move(*this);
  // COMMIT of a failed transaction rolls back and answers an error, so the client cannot take it
  // for a success.
  if (self.failed_) {
    self.settings_.end(false);
    std::move(self.storage_).abort();
    self.gate_hold_.release();
    return std::unexpected(SqlError{sqlstate::in_failed_sql_transaction, "the transaction failed and was rolled back"});
  }
  if (self.is_spread()) {
    auto r = contain_faults([&] { return self.commit_spread(); });
    // Covers the ways out on which on_held never ran, such as an error while the plan is built.
    self.gate_hold_.release();
    self.settings_.end(r.has_value());
    if (!r) return std::unexpected(std::move(r.error()));
    return InteractiveCommit{*r, {}};
  }
  // What COMMIT writes itself (audit entries, change marks) is no change of the client's.
  self.storage_.set_read_only(false);
  // Entries still waiting on the database's list are written along with this commit, ahead of the
  // transaction's own.
  TakenAudit waiting(*self.pending_audit_);
  auto written = contain_faults([&]() -> std::expected<std::optional<std::uint64_t>, SqlError> {
    // The same LogEnds passes through all the appends before write_change_marks() uses it, so the
    // marks must stay last. All of it commits or fails together with the client's data.
    LogEnds ends;
    TARVIK_TRY(waiting.write_into(self.storage_, ends));
    TARVIK_TRY(append_audit(self.storage_, self.principal_, self.audit_notes_, ends));
    auto seq = TARVIK_TRY(append_changes(self.storage_, self.changes_, ends));
    TARVIK_TRY(write_change_marks(self.storage_, ends));
    TARVIK_TRY(std::move(self.storage_).commit());
    return seq;
  });
  if (!written) {
    std::move(self.storage_).abort();  // nothing of the transaction remains
    self.settings_.end(false);
    return std::unexpected(std::move(written.error()));
  }
  self.settings_.end(true);
  // Only now are the waiting entries known to be stored; calling this earlier would count them as
  // written even if the commit failed.
  waiting.committed();
  // Listeners are told after the commit, so they are not woken for changes that were rolled back.
  // Without a sequence number there is nothing to announce.
  if (*written) self.notify_->notify(**written);
  InteractiveCommit done{*written, {}};
  // The commit already stands here, so trouble with the replicas comes back as a warning and not
  // as an error.
  if (auto warning = wait_for_replicas()) done.warnings.push_back(std::move(*warning));
  return done;
}

std::expected<std::optional<std::uint64_t>, SqlError> InteractiveTx::commit_spread() {
  storage_.set_read_only(false);  // the audit and change records are no change of the client's
  // This session's earlier reads may have left their entries queued for the database's
  // appender: written first, they stand before this one in the log, and the appender's commit
  // does not take the log's end from under this one (a 40001 for nothing).
  if (!audit_notes_.empty() && settle_audit_) settle_audit_();
  // Appended before the overlay is taken, so the audit and change records become part of the plan
  // and are committed with the data.
  TARVIK_TRY(append_audit(storage_, principal_, audit_notes_));
  TARVIK_TRY(append_changes(storage_, changes_));
  auto taken = std::move(storage_).take_spread_writes();
  if (!taken) internal_fault("a spread transaction without its overlay");
  // Built from the reads as well as the writes, since the transaction may be refused over a
  // concurrent change.
  CommitPlan plan = build_spread_commit_plan(*shard_reader_, taken->reads, taken->writes);
  // Once its writes are held on every member (reads of them wait for the outcome), the next
  // transaction may run its statements while this one's decision is written.
  plan.on_held = [this] { gate_hold_.release(); };
  // The on_held callback holds this, which is the local object in commit() and outlives the call.
  // An error and a refusal are separate answers, and both must be checked before the commit counts
  // as done.
  auto c = commit_spread_transaction(*shard_reader_, plan);
  if (!c) {
    if (c.error().code == sqlstate::connection_failure) return std::unexpected(member_gone());
    return std::unexpected(c.error());
  }
  if (*c == SpreadCommit::Refused) {
    note_refused_commit();
    return std::unexpected(
        SqlError{sqlstate::serialization_failure, "could not serialize access because of a concurrent change; run the transaction again"});
  }
  // Waits for the commit's success, as a refused transaction has restarted no sequence.
  if (taken->sequences) forget_restarted_sequences(*taken->sequences, taken->writes);
  // A spread commit has no single change number to report, so success is an empty optional.
  return std::optional<std::uint64_t>();
}

std::expected<void, SqlError> InteractiveTx::rollback() && {
  InteractiveTx self = std::move(*this);
  // The storage is given up before the gate opens, so the next transaction does not start while
  // this one still holds its writes.
  std::move(self.storage_).abort();
  self.gate_hold_.release();
  self.settings_.end(false);
  // The database handle is dropped after the storage transaction that ran on it has ended.
  self.db_.reset();
  return {};
}

}  // namespace tarvik::core
