#pragma once

// The MySQL and MariaDB source: the schema from information_schema, rows page by page in key
// order over prepared statements, changes from the binary log read as a replica, the fence by
// the server's global read_only, and write-back in one transaction.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mysql/binlog_rows.hpp"
#include "mysql/mysql_connection.hpp"
#include "mysql/mysql_url.hpp"
#include "tarvik-migrate/sql_source.hpp"

namespace tarvik::inline migrate {

class MysqlSource final : public SqlSource {
 public:
  static SourceResult<std::unique_ptr<MysqlSource>> open(std::string_view url);

  SourceResult<SourceSchema> read_schema() override;
  SourceResult<std::vector<std::vector<Value>>> read_rows(const SourceTable& table,
                                                          const std::optional<std::vector<Value>>& last_key,
                                                          std::uint64_t copied, std::size_t page) override;
  SourceResult<std::uint64_t> count_rows(const std::string& table) override;
  SourceResult<std::string> start_capture() override;
  SourceResult<ChangeBatch> read_changes(const std::vector<SourceTable>& tables, const std::string& position) override;
  SourceResult<std::string> set_read_only(bool read_only) override;
  bool lost_source() const override { return lost_; }
  SourceResult<std::uint64_t> write_back(const std::vector<SourceTable>& tables,
                                         const std::vector<SourceChange>& changes) override;
  SourceResult<std::vector<SequenceValue>> read_sequences(const std::vector<SourceTable>& tables) override;
  SourceResult<std::optional<std::vector<std::vector<Value>>>> read_keys(
      const SourceTable& table, const std::vector<std::vector<Value>>& keys) override;

  std::uint32_t server_id() const { return server_id_; }

  // At most this many changes are read by one call of read_changes (a transaction is never
  // split, so one large transaction may exceed it).
  static constexpr std::size_t kChangesPerBatch = 10000;

 private:
  // What inspection learns of a table beyond its SourceTable.
  struct TableExtra {
    std::vector<MysqlCharset> charsets;  // per column
    std::vector<bool> generated;         // per column: computed by the server, never written
  };

  MysqlSource(MysqlUrl url, MysqlConnection conn) : url_(std::move(url)), conn_(std::move(conn)) {}
  // Makes sure inspection has recorded what it learns beyond the SourceTables (character
  // sets, generated columns) for these tables, inspecting again when a job resumed with a
  // stored schema on a fresh source.
  SourceResult<void> know_tables(const std::vector<SourceTable>& tables);
  std::vector<BinlogColumn> binlog_columns(const SourceTable& table) const;
  bool generated(const std::string& table, std::size_t column) const;

  MysqlUrl url_;
  MysqlConnection conn_;
  bool mariadb_ = false;
  std::uint32_t server_id_ = 0;
  std::map<std::string, TableExtra> extra_;
  // The copy's snapshot transaction is open on conn_ (from start_capture to the first read
  // of changes, the fence or a write-back).
  bool snapshot_open_ = false;
  void end_snapshot();
  // Outside the copy's snapshot, opens the connection of queries afresh when the server
  // ended it while it stood idle: a job that follows leaves it idle for as long as it
  // follows (past wait_timeout, eight hours by default), and then verifies through it.
  SourceResult<void> keep_session();
  bool lost_ = false;    // the last failure of read_changes was the source's loss
  bool reopen_ = false;  // the source was lost: its connection is opened afresh
};

}  // namespace tarvik::migrate
