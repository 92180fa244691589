#pragma once

// A SQLite connection and its prepared statements, owned and closed here. Every failure comes
// back as the library's own error text, so that the operator reads what SQLite said.

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tarvik-migrate/sql_source.hpp"

namespace tarvik::inline migrate {

struct SqliteBlob {
  std::string bytes;
  friend bool operator==(const SqliteBlob&, const SqliteBlob&) = default;
};
// A value bound to a statement: NULL, INTEGER, REAL, TEXT or BLOB.
using SqliteParam = std::variant<std::monostate, std::int64_t, double, std::string, SqliteBlob>;

class SqliteStatement {
 public:
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqliteStatement(SqliteStatement&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  SqliteStatement& operator=(SqliteStatement&&) = delete;
  ~SqliteStatement() { sqlite3_finalize(stmt_); }

  // Binds every parameter in order. SQLite would read a placeholder left unbound as NULL, so
  // a count that differs from the statement's placeholders is refused instead.
  SourceResult<void> bind_all(std::span<const SqliteParam> params);
  // true while a row is there, false when the statement is done.
  SourceResult<bool> step();
  // Steps to the end, for statements that give no rows.
  SourceResult<void> run();

  int column_count() const { return sqlite3_column_count(stmt_); }
  int column_type(int i) const { return sqlite3_column_type(stmt_, i); }
  std::int64_t column_int(int i) const { return sqlite3_column_int64(stmt_, i); }
  double column_double(int i) const { return sqlite3_column_double(stmt_, i); }
  std::string_view column_text(int i) const;
  std::string_view column_blob(int i) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class SqliteDb {
 public:
  enum class Access : std::uint8_t { ReadOnly, ReadWrite };

  // Opens an existing file (never creates one), without the library's connection mutex, with
  // a busy timeout of 5000 ms for locks held by other processes. The error is the library's.
  static SourceResult<SqliteDb> open(const std::string& path, Access access);

  SqliteDb(SqliteDb&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  SqliteDb& operator=(SqliteDb&& o) noexcept {
    std::swap(db_, o.db_);
    return *this;
  }
  SqliteDb(const SqliteDb&) = delete;
  ~SqliteDb() { sqlite3_close_v2(db_); }

  SourceResult<SqliteStatement> prepare(std::string_view sql);
  // Prepares and runs a statement that gives no rows.
  SourceResult<void> exec(std::string_view sql, std::span<const SqliteParam> params = {});
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
  std::string error_text() const { return sqlite3_errmsg(db_); }
  sqlite3* handle() const { return db_; }

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace tarvik::migrate
