// What the join tests share: SQLite's answers over the same data as rows of comma-joined text
// (NULL spelled out), the form the executor's test fixture gives with ';' between rows, tables
// whose neighbours share no condition, and a fixture that puts the statement memory limits
// back after each test.
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "exec_dml_fixture.hpp"
#include "tarvik-core/session/statement_memory.hpp"

namespace tarvik::core::testing {

inline std::vector<std::string> sqlite_rows(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      auto* t = sqlite3_column_text(st, i);
      if (i) row += ',';
      row += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    out.push_back(row);
  }
  sqlite3_finalize(st);
  return out;
}

inline std::vector<std::string> sorted(std::vector<std::string> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// A DmlTest whose tests may lower the statement memory limits.
class JoinDmlTest : public DmlTest {
 protected:
  void TearDown() override {
    set_statement_memory_limits(saved_, saved_all_);
    DmlTest::TearDown();
  }
  std::size_t saved_ = statement_memory_limit();
  std::size_t saved_all_ = all_statements_memory_limit();
};

inline std::vector<std::string> split_rows(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ';') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Three tables of `n` rows where a and b share no condition and each shares one with c:
// a.x = c.x, b.y = c.y (c.y is i % 10, b.y runs down from n). Their cross product alone is
// past the rows a join may hold.
inline void make_unconnected_tables(const std::function<void(const std::string&)>& run, int n) {
  run("CREATE TABLE a (id int, x int)");
  run("CREATE TABLE b (id int, y int)");
  run("CREATE TABLE c (id int, x int, y int)");
  for (int start = 1; start <= n; start += 400) {
    std::string ia = "INSERT INTO a VALUES ", ib = "INSERT INTO b VALUES ", ic = "INSERT INTO c VALUES ";
    for (int i = start; i < start + 400 && i <= n; ++i) {
      const std::string sep = i > start ? ", " : "";
      ia += sep + "(" + std::to_string(i) + ", " + std::to_string(i) + ")";
      ib += sep + "(" + std::to_string(i) + ", " + std::to_string(n + 1 - i) + ")";
      ic += sep + "(" + std::to_string(i) + ", " + std::to_string(i) + ", " + std::to_string(i % 10) + ")";
    }
    run(ia), run(ib), run(ic);
  }
}

}  // namespace tarvik::core::testing
