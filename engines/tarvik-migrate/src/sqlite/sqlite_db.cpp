/*
 * Opens a SQLite file and runs SQL on it: a connection prepares a statement, which takes its
 * parameters and is then stepped row by row or straight to the end. A failed SQLite call becomes
 * the error side of a SourceResult, its message copied at once because a later call on the
 * connection may replace it. Text and blob views point into the statement's current row, so they
 * must be copied before the next step.
 */
#include "sqlite/sqlite_db.hpp"

#include <utility>

namespace tarvik::inline migrate {

SourceResult<void> SqliteStatement::bind_all(std::span<const SqliteParam> params) {
  const int wanted = sqlite3_bind_parameter_count(stmt_);
  if (std::cmp_not_equal(params.size(), wanted))
    return std::unexpected(
        "wrong number of parameters: " + std::to_string(params.size()) + " given, the statement holds " +
        std::to_string(wanted));
  // SQLite numbers placeholders from 1: three parameters go to indexes 1, 2 and 3.
  int i = 1;
  for (const SqliteParam& p : params) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(p)) {
      rc = sqlite3_bind_null(stmt_, i);
    } else if (const auto* n = std::get_if<std::int64_t>(&p)) {
      rc = sqlite3_bind_int64(stmt_, i, *n);
    } else if (const auto* d = std::get_if<double>(&p)) {
      rc = sqlite3_bind_double(stmt_, i, *d);
    } else if (const auto* s = std::get_if<std::string>(&p)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the parameters need not outlive this
      // call.
      rc = sqlite3_bind_text64(stmt_, i, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      const std::string& b = std::get<SqliteBlob>(p).bytes;
      rc = sqlite3_bind_blob64(stmt_, i, b.data(), b.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return std::unexpected(std::string(sqlite3_errmsg(db_)));
    ++i;
  }
  return {};
}

SourceResult<bool> SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(std::string(sqlite3_errmsg(db_)));
}

SourceResult<void> SqliteStatement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

std::string_view SqliteStatement::column_text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  // Asked after the text, since fetching the text may convert the cell and change its byte count.
  const int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

std::string_view SqliteStatement::column_blob(int i) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
  const int n = sqlite3_column_bytes(stmt_, i);
  // A zero-length blob and NULL both give an empty view; column_type tells them apart.
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

SourceResult<SqliteDb> SqliteDb::open(const std::string& path, Access access) {
  // Without SQLITE_OPEN_CREATE a missing file is an error, never a new empty database; a
  // path that starts with "file:" is made relative explicitly so that it is never read as a
  // URI, whatever the library's build defaults.
  const std::string name = path.starts_with("file:") ? "./" + path : path;
  const int flags = (access == Access::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  // Takes ownership before the check, because a failed open usually still yields a handle that
  // must be closed.
  SqliteDb owner(db);
  if (rc != SQLITE_OK) return std::unexpected(db ? std::string(sqlite3_errmsg(db)) : std::string(sqlite3_errstr(rc)));
  sqlite3_busy_timeout(db, 5000);
  return owner;
}

SourceResult<SqliteStatement> SqliteDb::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // With no tail pointer passed, SQL after the first statement is ignored.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_text());
  }
  return SqliteStatement(db_, stmt);
}

// The statement is finalized on every return, including after a failed bind or step.
SourceResult<void> SqliteDb::exec(std::string_view sql, std::span<const SqliteParam> params) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = stmt->bind_all(params); !b) return b;
  return stmt->run();
}

}  // namespace tarvik::migrate
