#pragma once

// The PostgreSQL source: a database read through libpq. Tables of the schema "public" keep
// their plain names; tables of other schemas are named "schema.table". Changes are followed
// through logical decoding (the test_decoding plug-in) from a replication slot the capture
// creates; a position is "<slot>@<LSN>", so a job that restarts finds its slot again.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "postgres/postgres_connection.hpp"
#include "tarvik-migrate/sql_source.hpp"

namespace tarvik::inline migrate::pg {

// What inspection learns of a table beyond the shared model: where it lives and which
// columns a write may not name.
struct TableFacts {
  std::string schema;
  std::string relation;
  std::vector<bool> generated;        // GENERATED ALWAYS AS (...) STORED: never written
  bool identity_always = false;       // GENERATED ALWAYS AS IDENTITY: writes override it
  bool full_identity = false;         // REPLICA IDENTITY FULL: the whole old row is logged
  bool partitioned = false;           // its rows are its partitions' rows
};

// The table's own rows in a FROM or DELETE: without the rows of the tables that inherit from
// it, which are copied, followed and written back as tables of their own. A partitioned
// table holds no rows but its partitions'.
std::string own_rows_of(const TableFacts& f);

// An LSN written "X/Y" in hexadecimal.
std::optional<std::uint64_t> parse_lsn_text(std::string_view text);

// The local name of a source table: plain in "public", "schema.table" elsewhere.
std::string source_table_name(std::string_view schema, std::string_view relation);

class PostgresSource final : public SqlSource {
 public:
  PostgresSource(ConnectInfo info, Connection conn) : info_(std::move(info)), conn_(std::move(conn)) {}
  ~PostgresSource() override;

  SourceResult<SourceSchema> read_schema() override;
  SourceResult<std::vector<std::vector<Value>>> read_rows(const SourceTable& table,
                                                          const std::optional<std::vector<Value>>& last_key,
                                                          std::uint64_t copied, std::size_t page) override;
  SourceResult<std::uint64_t> count_rows(const std::string& table) override;
  SourceResult<std::string> start_capture() override;
  SourceResult<ChangeBatch> read_changes(const std::vector<SourceTable>& tables, const std::string& position) override;
  void acknowledge(const std::string& position) override;
  void resume_capture(const std::string& position) override;
  void release() override;
  std::optional<std::string> left_at_source() const override { return left_; }
  bool lost_source() const override { return lost_; }
  SourceResult<std::string> set_read_only(bool read_only) override;
  bool written_after_fence() const override { return written_after_fence_; }
  SourceResult<std::uint64_t> write_back(const std::vector<SourceTable>& tables,
                                         const std::vector<SourceChange>& changes) override;
  SourceResult<std::vector<SequenceValue>> read_sequences(const std::vector<SourceTable>& tables) override;
  SourceResult<std::optional<std::vector<std::vector<Value>>>> read_keys(
      const SourceTable& table, const std::vector<std::vector<Value>>& keys) override;

 private:
  // The facts of a table by its source name; a name inspection has not seen is split at its
  // first "." (or taken as a table of "public").
  TableFacts facts_of(const std::string& name) const;
  // A source opened for a job that was inspected before (a resumed run, a rollback) reads the
  // catalogs once: partitions, generated columns and replica identities are not in the job.
  SourceResult<void> know_tables();
  // Ends the copy's snapshot transaction, if one is open.
  void end_snapshot();
  // Outside the copy's snapshot, opens the session of queries afresh when the source ended it
  // while it stood idle: restarted, an idle time-out, or sessions ended by a fence. A job
  // that follows leaves it idle for as long as it follows, and then verifies through it.
  SourceResult<void> keep_session();
  // Leaves the snapshot's transaction after a statement in it failed.
  void snapshot_failed();
  // Opens the replication stream at `lsn` of `slot` (closing one that stands elsewhere).
  SourceResult<void> open_stream(const std::string& slot, std::uint64_t lsn);
  void close_stream();
  // Tells the server how far changes are received and applied.
  void send_status();

  ConnectInfo info_;
  Connection conn_;
  std::map<std::string, TableFacts> facts_;
  bool facts_read_ = false;
  // A partition's changes arrive under its own name: they belong to its root table.
  std::map<std::pair<std::string, std::string>, std::string> partition_root_;
  // Relations met in the changes that the job does not follow, once looked up.
  std::set<std::pair<std::string, std::string>> other_relations_;
  // Tables without a key: the rows copied so far and the ctid of the last one.
  std::map<std::string, std::pair<std::uint64_t, std::string>> keyless_at_;

  // Capture.
  bool snapshot_open_ = false;
  std::string slot_;
  Connection repl_;
  bool streaming_ = false;
  std::uint64_t stream_at_ = 0;  // the position handed out last on this stream
  std::uint64_t received_ = 0;   // the furthest WAL position seen on the stream
  std::uint64_t flushed_ = 0;    // acknowledged
  std::vector<SourceChange> open_txn_;  // the changes of a transaction whose commit is still to come
  bool in_txn_ = false;
  // The WAL insert position when the fence was set (0: no fence), and whether a followed
  // table's change committed after it: default_transaction_read_only is a default any
  // session may set off for itself, so the fence is proved by the changes that follow it.
  std::uint64_t fence_lsn_ = 0;
  bool written_after_fence_ = false;
  bool lost_ = false;    // the last failure of read_changes was the source's loss
  bool reopen_ = false;  // the source was lost: the session of queries is opened afresh
  std::optional<std::string> left_;  // what release could not give back
};

}  // namespace tarvik::migrate::pg
