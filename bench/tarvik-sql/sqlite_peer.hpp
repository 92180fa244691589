// SQLite as the SQL benchmarks' peer: a statement run to the end or refused with its message,
// and a prepared statement stepped to the end and reset for the next run.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace tarvik_bench {

inline void lite_exec(sqlite3* lite, const std::string& text) {
  char* err = nullptr;
  if (sqlite3_exec(lite, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string m = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(text + ": " + m);
  }
}

struct Prepared {
  sqlite3_stmt* st = nullptr;
  Prepared(sqlite3* lite, const char* text) {
    if (sqlite3_prepare_v2(lite, text, -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(text) + ": " + sqlite3_errmsg(lite));
  }
  ~Prepared() { sqlite3_finalize(st); }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  // The rows the statement gave. A failed step throws: a write refused (a key met twice, say)
  // returns at once and would pass for a fast one.
  std::size_t run() {
    std::size_t n = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) ++n;
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errstr(rc));
    return n;
  }
};

}  // namespace tarvik_bench
