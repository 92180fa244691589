#pragma once

// Database: one open SQL database (one page-store file), shared by reference count between the
// engine's registry, every running operation and the commit thread.
//
// Its statements are run by the statement layer's runner, which the database's StatementEngine
// makes for it: queries at once on a snapshot, every other statement through the database's
// commit queue, one durable page-store commit per batch of writes.

#include <chrono>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarvik-storage/value_cipher.hpp"
#include "tarvik-storage/notify_hub.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-storage/changes.hpp"
#include "tarvik-storage/statement_runner.hpp"
#include "tarvik-storage/statements.hpp"
#include "tarvik-values/catalog/table_def.hpp"
#include "vellistor/store.hpp"

namespace tarvik::inline storage {

// Audit entries that met a busy writer slot; the next write transaction writes them first.
struct PendingAudit {
  Principal principal;
  std::vector<AuditNote> notes;
};
struct PendingAuditList {
  std::mutex mutex;
  std::vector<PendingAudit> entries;
};

// What a commit job, an interactive transaction or the commit thread holds of a database: the
// shared members without the handle itself, so that dropping the last handle can wait for the
// commit thread to drain the queue.
struct DatabaseParts {
  mutable vellistor::Store store;  // a handle; its operations are thread-safe
  std::shared_ptr<PendingAuditList> pending_audit;
  std::shared_ptr<NotifyHub> notify;
  // Runs the database's statements and commits their writes; never null.
  std::shared_ptr<StatementRunner> runner;
  std::shared_ptr<const ValueCipher> cipher;
  // Parses and runs the database's statements; never null.
  std::shared_ptr<StatementEngine> statements;
};

class Database {
 public:
  // `statements` runs every statement of the database; without one (a store opened only to be
  // copied or checked), each statement fails with XX000.
  static std::shared_ptr<Database> make(vellistor::Store store, std::shared_ptr<const ValueCipher> cipher,
                                        std::shared_ptr<StatementEngine> statements);
  // Waits until the commit thread has committed every queued job and ended.
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const DatabaseParts& parts() const { return parts_; }
  vellistor::Store& store() { return parts_.store; }
  NotifyHub& notify_hub() { return *parts_.notify; }
  const std::shared_ptr<const ValueCipher>& cipher() const { return parts_.cipher; }
  void set_cipher(std::shared_ptr<const ValueCipher> c) { parts_.cipher = std::move(c); }
  StatementEngine& statements() { return *parts_.statements; }
  const std::shared_ptr<StatementEngine>& statement_engine() const { return parts_.statements; }

  using ResultCallback = StatementRunner::ResultCallback;

  // One statement as its own transaction; the callback is called exactly once, on this thread
  // or on the commit thread.
  void run_sql_transaction(const Principal& principal, const std::string& sql,
                           const std::vector<Value>& params, ResultCallback callback);
  std::expected<StatementResult, SqlError> run_sql(const Principal& principal,
                                                   const std::string& sql,
                                                   const std::vector<Value>& params = {});
  // The same for a statement already parsed by this database's engine (`sql` is its text, for
  // the audit log): a query that changes nothing runs on a snapshot, EXPLAIN as above, every
  // other statement goes to the commit queue at once. The HTTP and PostgreSQL fronts run every
  // statement outside a transaction through here.
  std::expected<StatementResult, SqlError> run_statement(const Principal& principal, const ParsedStatement& st,
                                                         const std::string& sql,
                                                         const std::vector<Value>& params = {});
  // Several statements as one write transaction through the commit queue.
  std::expected<std::vector<StatementResult>, SqlError> apply_statements(
      const Principal& principal, const std::vector<StatementInput>& statements);
  // The columns of `st`'s rows, worked out on a snapshot without running it; none when only
  // a run tells them.
  std::expected<std::optional<std::vector<StatementColumn>>, SqlError> describe_columns(const Principal& principal,
                                                                                        const ParsedStatement& st);
  std::expected<std::vector<std::string>, SqlError> explain(const Principal& principal,
                                                            const std::string& sql,
                                                            const std::vector<Value>& params = {});
  std::expected<VerifyReport, SqlError> verify();
  // Every table with its exact row count, by name.
  std::expected<std::vector<std::pair<std::string, std::uint64_t>>, SqlError> table_stats();
  // The JSON description of every table, view and routine, read on a snapshot.
  std::expected<JsonValue, SqlError> describe_schema();

  std::expected<StorageTx, SqlError> begin_snapshot();
  // Unique among the databases of the process, never reused: with a generation it names one
  // committed state of this database's store.
  std::uint64_t serial() const { return serial_; }

  // Change log.
  std::expected<std::uint64_t, SqlError> latest_change_seq();
  std::expected<std::vector<Change>, SqlError> read_changes(std::uint64_t after, std::size_t limit);
  // Removes all but the newest `keep` changes, in batches, each waiting up to `turn` for the
  // writer; gives the number removed. Stops early (the rest next time) only when the writer
  // stays busy past `turn`, the whole pass passes `budget`, or `stop` says so after a batch
  // (a server that is stopping does not wait out the budget).
  std::expected<std::uint64_t, SqlError> trim_changes(std::uint64_t keep,
                                                      std::chrono::milliseconds turn = std::chrono::seconds(2),
                                                      std::chrono::milliseconds budget = std::chrono::seconds(60),
                                                      const std::function<bool()>& stop = {});

  // The newest `limit` entries of the audit log, newest first, sealed values opened.
  std::expected<std::vector<AuditEntry>, SqlError> audit_entries(std::size_t limit);

  // First step of a move into the cluster: refuses every later write with 40001, waits for the
  // writer slot and copies the store to `target`.
  std::expected<void, SqlError> freeze_and_copy(const std::string& target);

 private:
  Database(vellistor::Store store, std::shared_ptr<const ValueCipher> cipher,
           std::shared_ptr<StatementEngine> statements);
  DatabaseParts parts_;
  std::uint64_t serial_;
};

std::expected<std::vector<TableDef>, SqlError> list_table_defs(StorageTx& tx);
std::expected<std::vector<std::pair<std::string, std::uint64_t>>, SqlError> table_row_counts(StorageTx& tx);
std::expected<JsonValue, SqlError> schema_listing(StorageTx& tx);

// The audit entries that waited for the writer slot, taken into a commit's transaction. They
// record work already done, which nobody will do again: unless the commit went through
// (`committed`), they go back to the front of the list when this ends, ahead of any that
// arrived meanwhile, so that the next writer writes them.
class TakenAudit {
 public:
  explicit TakenAudit(PendingAuditList& list) : list_(&list) {}
  ~TakenAudit();
  TakenAudit(const TakenAudit&) = delete;
  TakenAudit& operator=(const TakenAudit&) = delete;

  // Takes every waiting entry and appends it to the transaction, going on from the end `ends`
  // has for the audit log, and moving it.
  std::expected<void, SqlError> write_into(StorageTx& tx, LogEnds& ends);
  bool empty() const { return taken_.empty(); }
  void committed() { taken_.clear(); }

 private:
  PendingAuditList* list_;
  std::vector<PendingAudit> taken_;
};
// One entry of the "audit" tree per note, under the next 8-byte big-endian sequence key.
std::expected<void, SqlError> append_audit(StorageTx& tx, const Principal& principal,
                                           const std::vector<AuditNote>& notes);
// The same, going on from the end `ends` has for the log, and moving it.
std::expected<void, SqlError> append_audit(StorageTx& tx, const Principal& principal,
                                           const std::vector<AuditNote>& notes, LogEnds& ends);

}  // namespace tarvik::storage
