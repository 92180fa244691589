#pragma once

// A BEGIN ... COMMIT transaction. On a local database it holds the store's writer slot from
// BEGIN to its end and runs its statements straight in the store's write transaction, so it
// sees its own changes at once and nobody else writes meanwhile (snapshot readers are not
// affected). Audit notes and captured changes stay in memory and are written once, at COMMIT.
// On a spread database it holds the database's gate alone and runs in an overlay over the
// members; COMMIT hands the overlay to the distributed commit and lets the gate go once every
// write is held on its member, so that the next transaction runs while the decision is written.
//
// One holder uses a transaction at a time; commit and rollback consume it, and dropping it
// without either rolls it back.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvik-storage/shard.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-storage/db_gate.hpp"
#include "tarvik-storage/principal.hpp"
#include "tarvik-storage/storage_tx.hpp"

namespace tarvik::core {

// What a committed interactive transaction leaves for its client.
struct InteractiveCommit {
  // The sequence of the last change record written, if any.
  std::optional<std::uint64_t> change_seq;
  // As a statement's: e.g. that the commit went ahead without its synchronous replicas.
  std::vector<std::string> warnings;
};

// What a read-only transaction answers `st` with before it runs: 25006 for a statement that
// changes data or definitions. None for one that runs: a query, CALL and DO only meet the
// refusal if a write of theirs is made.
std::optional<SqlError> read_only_refusal(const ParsedStatement& st);

// The session's settings across one transaction, as in PostgreSQL: at its end what SET LOCAL
// changed goes back, and a rollback, of the whole or to a savepoint, takes back every SET made
// since. Dropped without end(), it rolls back.
class TransactionSettings {
 public:
  // The settings at a savepoint: those in force and those COMMIT would leave.
  struct Mark {
    std::map<std::string, std::string> values, at_commit;
  };

  TransactionSettings() = default;
  explicit TransactionSettings(std::shared_ptr<Principal::SessionState> session);
  TransactionSettings(TransactionSettings&& other) noexcept;
  TransactionSettings& operator=(TransactionSettings&& other) noexcept;
  ~TransactionSettings() { end(false); }

  Mark mark() const;
  void back_to(const Mark& mark);
  // COMMIT keeps the plain SETs; a rollback or a failed commit leaves the settings as at BEGIN.
  void end(bool committed);

 private:
  std::shared_ptr<Principal::SessionState> session_;
  std::map<std::string, std::string> at_begin_;
};

class InteractiveTx {
 public:
  // Waits for the writer slot up to `wait` (the front ends give 10 seconds), then 55P03.
  static std::expected<InteractiveTx, SqlError> begin(std::shared_ptr<Database> db, const Principal& principal,
                                                      std::chrono::milliseconds wait);

  // The spread form, made by SpreadDatabase::begin_interactive with its gate held alone.
  // `settle_audit` writes the database's queued audit entries before this transaction's own
  // entry is appended at COMMIT.
  static InteractiveTx begin_spread(std::shared_ptr<const ShardReader> reader, StorageTx storage,
                                    const Principal& principal, GateHold hold,
                                    std::shared_ptr<StatementEngine> statements,
                                    std::function<void()> settle_audit = {});

  InteractiveTx(InteractiveTx&&) noexcept = default;
  InteractiveTx& operator=(InteractiveTx&&) noexcept = default;

  std::expected<StatementResult, SqlError> execute(const std::string& sql,
                                                   const std::vector<Value>& params = {});
  // The same for a statement the database's engine parsed already; `sql` is its text.
  std::expected<StatementResult, SqlError> execute(const ParsedStatement& st, const std::string& sql,
                                                   const std::vector<Value>& params = {});
  // The columns of `st`'s rows as this transaction sees the catalog, without running it; none
  // when only a run tells them, or the transaction failed (a run then says so).
  std::expected<std::optional<std::vector<StatementColumn>>, SqlError> describe_columns(const ParsedStatement& st);
  std::expected<InteractiveCommit, SqlError> commit() &&;
  std::expected<void, SqlError> rollback() &&;

  bool failed() const { return failed_; }
  // BEGIN READ ONLY (or SET TRANSACTION READ ONLY): from here on a statement that changes data
  // or definitions fails with 25006 before it runs, and any write a query, routine or trigger
  // makes fails with 25006 in the storage transaction; either fails the transaction as any
  // error does.
  void set_read_only() { set_access_mode(true); }
  // An error the session met before the engine saw the statement fails the transaction too.
  void fail() { failed_ = true; }
  bool is_spread() const { return shard_reader_ != nullptr; }
  std::int64_t statement_time() const { return statement_time_; }
  const std::vector<std::string>& statement_texts() const { return texts_; }

 private:
  struct SavepointMark {
    std::string name;
    std::size_t index;
    std::size_t audit_notes;
    std::size_t changes;
    bool read_only;  // the access mode, which rolling back to the savepoint restores
    TransactionSettings::Mark settings;
  };

  InteractiveTx(std::shared_ptr<Database> db, StorageTx storage, Principal principal,
                std::shared_ptr<PendingAuditList> audit, std::shared_ptr<NotifyHub> notify, std::int64_t now,
                std::shared_ptr<StatementEngine> statements)
      : db_(std::move(db)),
        statements_(std::move(statements)),
        storage_(std::move(storage)),
        principal_(std::move(principal)),
        pending_audit_(std::move(audit)),
        notify_(std::move(notify)),
        statement_time_(now),
        settings_(principal_.session) {}

  std::expected<StatementResult, SqlError> run(const ParsedStatement& st, const std::string& sql,
                                               const std::vector<Value>& params);
  std::optional<std::size_t> find_mark(const std::string& name) const;
  void set_access_mode(bool read_only) {
    read_only_ = read_only;
    storage_.set_read_only(read_only);
  }
  // SET TRANSACTION READ ONLY or READ WRITE.
  std::expected<void, SqlError> change_access_mode(bool read_only);
  std::expected<std::optional<std::uint64_t>, SqlError> commit_spread();

  // The handle stays held while the transaction is open, so the database is not dropped under it.
  std::shared_ptr<Database> db_;
  std::shared_ptr<StatementEngine> statements_;
  StorageTx storage_;
  Principal principal_;
  std::vector<AuditNote> audit_notes_;
  std::vector<ChangeItem> changes_;
  std::vector<std::string> texts_;
  std::vector<SavepointMark> savepoints_;
  std::shared_ptr<PendingAuditList> pending_audit_;
  std::shared_ptr<NotifyHub> notify_;
  std::int64_t statement_time_;
  bool failed_ = false;
  bool read_only_ = false;
  // Whether a statement other than SET and SHOW ran: READ WRITE can no longer be asked.
  bool queried_ = false;
  // Spread databases only: the members' view, which selects the spread commit, and the gate.
  std::shared_ptr<const ShardReader> shard_reader_;
  GateHold gate_hold_;
  std::function<void()> settle_audit_;
  TransactionSettings settings_;
};

}  // namespace tarvik::core
