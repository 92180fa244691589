/*
 * Gives a test a real database file to hand to other code by path or URL, while its own open
 * connection sets up tables and reads results back. SQL errors reported while running or preparing
 * a statement become non-fatal gtest failures, so the test carries on. Queries go through rows,
 * and scalar narrows that result to its first cell.
 */
#pragma once

// A SQLite file made by a test through the library's own C API, in a directory of its own that
// is removed with it.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvik::migrate::testing {

class SqliteTestFile {
 public:
  explicit SqliteTestFile(const std::string& schema = "") {
    static std::atomic<int> counter{0};
    // Process id and counter keep parallel test processes and several files in one test apart; a
    // directory left under a reused id is cleared first.
    dir_ = std::filesystem::temp_directory_path() /
           ("tarvik-sqlite-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "app.db").string();
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      ADD_FAILURE() << "cannot create " << path_;
    if (!schema.empty()) exec(schema);
  }
  ~SqliteTestFile() {
    sqlite3_close_v2(db_);
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy would close the same handle and remove the same directory a second time.
  SqliteTestFile(const SqliteTestFile&) = delete;

  const std::string& path() const { return path_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string url() const { return "sqlite://" + path_; }
  sqlite3* db() const { return db_; }

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) ADD_FAILURE() << sql << ": " << err;
    sqlite3_free(err);
  }

  // Every row of a query, each cell as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql) const {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        // Text is fetched before its byte count, since the fetch may convert the value; the count
        // preserves embedded zero bytes.
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row.emplace_back(t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }
  // No row gives "", while a NULL cell gives "NULL".
  std::string scalar(const std::string& sql) const {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? "" : r[0][0];
  }

 private:
  std::filesystem::path dir_;
  std::string path_;
  sqlite3* db_ = nullptr;
};

}  // namespace tarvik::migrate::testing
