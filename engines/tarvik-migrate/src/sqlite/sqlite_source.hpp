#pragma once

// A SQLite database file as a migration source. SQLite keeps no log of changes, so a SQLite
// job is a one-time copy: the operator stops the application's writes, copies, verifies and
// switches; the source can neither be followed nor fenced.
//
// The file is read through a read-only connection: inspection, the copy and verification
// cannot change it, whatever a statement built from its names would do. Only write-back (the
// rollback of a cut-over) opens a second, read-write connection for the length of its one
// transaction; neither connection ever creates the file.
//
// A source and its connections serve one thread at a time (they are opened without the
// library's connection mutex): every job and every inspection opens its own.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/sqlite_db.hpp"
#include "sqlite/sqlite_sql.hpp"
#include "tarvik-migrate/sql_source.hpp"

namespace tarvik::inline migrate {

class SqliteSource final : public SqlSource {
 public:
  // "no SQLite file at {}" when the path does not exist, "cannot open {}: {}" when SQLite
  // cannot read it as a database.
  static SourceResult<std::unique_ptr<SqliteSource>> open(std::string_view url);

  SourceResult<SourceSchema> read_schema() override;
  SourceResult<std::vector<std::vector<Value>>> read_rows(const SourceTable& table,
                                                          const std::optional<std::vector<Value>>& last_key,
                                                          std::uint64_t copied, std::size_t page) override;
  SourceResult<std::uint64_t> count_rows(const std::string& table) override;
  SourceResult<std::string> start_capture() override;
  SourceResult<ChangeBatch> read_changes(const std::vector<SourceTable>& tables, const std::string& position) override;
  SourceResult<std::string> set_read_only(bool read_only) override;
  SourceResult<std::uint64_t> write_back(const std::vector<SourceTable>& tables,
                                         const std::vector<SourceChange>& changes) override;
  SourceResult<std::vector<SequenceValue>> read_sequences(const std::vector<SourceTable>& tables) override;

  const std::string& path() const { return path_; }
  // The connection that inspection, pages and counts use; it refuses every write.
  sqlite3* reading_connection() const { return reader_.handle(); }

  // The flags recorded by the last inspection of the table, one per column (cut or padded
  // with 0 to its column count), and those of its key columns in key order.
  std::vector<std::uint8_t> column_kinds(const SourceTable& table) const;
  std::vector<std::uint8_t> key_kinds(const SourceTable& table) const;

 private:
  SqliteSource(std::string path, SqliteDb reader) : path_(std::move(path)), reader_(std::move(reader)) {}

  // For each column of the table whose values are times, how the file spells them; none for
  // the other columns.
  std::vector<std::optional<TimeSpelling>> time_spellings(const SourceTable& table);

  SourceResult<SourceTable> inspect_table(const std::string& name, const std::string& create_sql,
                                          std::vector<Issue>& issues);

  // The key of the last row a page gave, as the local values handed out and as SQLite holds
  // it. The next page's condition compares against the stored form when the caller asks for
  // the rows after that key: a time or a number kept as text in the file's own spelling
  // ("2024-05-01 12:30:00") sorts by that spelling, not by the local text of the value.
  struct PageEnd {
    std::string table;
    std::vector<Value> key;
    std::vector<SqliteParam> stored;
  };

  std::string path_;
  SqliteDb reader_;
  std::optional<PageEnd> page_end_;
  // Per source table, one flag per column in table order: kHexBlobColumn or 0. Filled by
  // inspection, which callers run before pages and write-back on the same object.
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> column_flags_;
};

}  // namespace tarvik::migrate
