#pragma once

// SpreadDatabase: the engine's handle of a database whose keys live on several cluster members.
// It offers the calls of a local Database, but runs them in overlay transactions over the
// members' current data. Concurrency is optimistic: a run reads through its overlay, which logs
// what it saw, and hands writes and reads to the distributed commit, which refuses it when
// anything read has changed; the run is then tried again, up to 40 times in all.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tarvik-values/catalog/records.hpp"
#include "tarvik-storage/value_cipher.hpp"
#include "tarvik-storage/shard.hpp"
#include "tarvik-json/value.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-storage/db_gate.hpp"
#include "tarvik-storage/sequence_blocks.hpp"
#include "tarvik-storage/statements.hpp"

namespace tarvik::core {

class InteractiveTx;
class SpreadAuditAppender;

// Told about each distributed commit attempt, for the cluster's statistics.
class CommitObserver {
 public:
  virtual ~CommitObserver() = default;
  virtual void on_commit(const std::vector<MemberId>& members, double elapsed_ms, bool committed) = 0;
};

class SpreadDatabase : public std::enable_shared_from_this<SpreadDatabase> {
 public:
  static constexpr int max_attempts = 40;

  static std::shared_ptr<SpreadDatabase> make(std::shared_ptr<const ShardReader> reader,
                                              std::shared_ptr<const ValueCipher> cipher,
                                              std::shared_ptr<StatementEngine> statements);
  // Writes the queued audit entries first (waiting up to 10 s for them).
  ~SpreadDatabase();
  SpreadDatabase(const SpreadDatabase&) = delete;
  SpreadDatabase& operator=(const SpreadDatabase&) = delete;

  void set_reader(std::shared_ptr<const ShardReader> reader);
  void set_observer(std::shared_ptr<CommitObserver> observer);
  std::shared_ptr<const ShardReader> reader() const;
  const std::shared_ptr<DbGate>& gate() const { return gate_; }
  const std::shared_ptr<SequenceBlockCache>& sequence_cache() const { return sequences_; }
  const std::shared_ptr<const ValueCipher>& cipher() const { return cipher_; }

  // Waits up to 30 s for the layout to be servable; never fails.
  void wait_ready() const;
  // The member that serves "changes" (and so "audit").
  std::shared_ptr<Participant> home_participant() const;

  // Queues the entries for the audit log, which the database's appender writes with those of
  // concurrent callers, in one transaction for many; returns once they are queued, as one
  // server answers a read before its entry's commit. Fails only when the queue stayed full.
  // A transaction that writes appends its entries itself, in its own commit.
  std::expected<void, SqlError> append_audit(const Principal& principal, std::vector<AuditNote> notes);
  // Waits, for up to `limit`, until every entry queued before the call is in the log; false
  // when some are not.
  bool flush_audit(std::chrono::milliseconds limit);

  std::expected<std::vector<StatementResult>, SqlError> run_statements(const Principal& principal,
                                                                       const std::vector<StatementInput>& entries);
  std::expected<StatementResult, SqlError> run_sql(const Principal& principal, const std::string& sql,
                                                   const std::vector<Value>& params = {});
  std::expected<InteractiveTx, SqlError> begin_interactive(const Principal& principal,
                                                           std::chrono::nanoseconds timeout);

  std::expected<std::vector<std::pair<std::string, std::uint64_t>>, SqlError> table_stats();
  std::expected<JsonValue, SqlError> describe_schema();

  std::expected<std::uint64_t, SqlError> latest_change_seq();
  std::expected<std::vector<Change>, SqlError> read_changes(std::uint64_t after, std::size_t limit);
  // The newest entries, after those queued here before the call are written (waiting up to 5 s).
  std::expected<std::vector<AuditEntry>, SqlError> audit_entries(std::size_t limit);
  std::expected<std::uint64_t, SqlError> trim_changes(std::uint64_t keep);

 private:
  SpreadDatabase(std::shared_ptr<const ShardReader> reader, std::shared_ptr<const ValueCipher> cipher,
                 std::shared_ptr<StatementEngine> statements);
  std::shared_ptr<CommitObserver> observer() const;

  std::shared_ptr<SequenceBlockCache> sequences_;
  std::shared_ptr<DbGate> gate_;
  mutable std::shared_mutex reader_mutex_;
  std::shared_ptr<const ShardReader> reader_;
  mutable std::mutex observer_mutex_;
  std::shared_ptr<CommitObserver> observer_;
  std::shared_ptr<const ValueCipher> cipher_;
  std::shared_ptr<StatementEngine> statements_;
  std::unique_ptr<SpreadAuditAppender> audit_;
};

// The background trim of a database's change log, local or spread.
inline std::expected<std::uint64_t, SqlError> trim_change_log(Database& db, std::uint64_t keep) {
  return db.trim_changes(keep);
}
inline std::expected<std::uint64_t, SqlError> trim_change_log(SpreadDatabase& db, std::uint64_t keep) {
  return db.trim_changes(keep);
}

// A record read back from a member: sealed with the spread label when a spread transaction
// appended it, with its key otherwise.
std::expected<std::string, SqlError> open_spread_record(const ValueCipher* cipher, const std::string& key,
                                                        const std::string& value);

}  // namespace tarvik::core
