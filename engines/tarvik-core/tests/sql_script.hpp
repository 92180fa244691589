#pragma once

// A small runner of SQL scripts in the sqllogictest form, over SqlTest's database:
//
//   statement ok
//   CREATE TABLE t (a int)
//
//   statement error 42P13 the message, when it matters
//   CREATE FUNCTION f() LANGUAGE sql AS $$ SELECT 1 $$
//
//   query
//   SELECT a, NULL FROM t
//   ----
//   1|NULL
//
// Records are separated by blank lines; a statement runs to the blank line (or "----").
// Values print as their text form, NULL for null, joined by "|".

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sql_fixture.hpp"

namespace tarvik::core::testing {

class SqlScriptTest : public SqlTest {
 protected:
  void script(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    std::size_t i = 0;
    auto blank = [&](std::size_t k) { return lines[k].find_first_not_of(" \t\r") == std::string::npos; };
    while (i < lines.size()) {
      if (blank(i) || lines[i].starts_with("#")) {
        ++i;
        continue;
      }
      std::string head = lines[i++];
      std::size_t at = i;
      std::string sql;
      while (i < lines.size() && !blank(i) && lines[i] != "----") sql += lines[i++] + "\n";
      if (head == "statement ok") {
        run(sql, *who);
      } else if (head.starts_with("statement error ")) {
        std::string rest = head.substr(16);
        std::string code = rest.substr(0, rest.find(' '));
        std::string message = rest.size() > code.size() ? rest.substr(code.size() + 1) : "";
        auto r = db->run_sql(*who, sql, {});
        if (r) {
          ADD_FAILURE() << "line " << at << ": succeeded: " << sql;
        } else {
          EXPECT_EQ(r.error().code, code) << "line " << at << ": " << sql << "  -> " << r.error().message;
          if (!message.empty()) EXPECT_EQ(r.error().message, message) << "line " << at << ": " << sql;
        }
      } else if (head == "query") {
        std::vector<std::string> want;
        if (i < lines.size() && lines[i] == "----") {
          ++i;
          while (i < lines.size() && !blank(i)) want.push_back(lines[i++]);
        }
        auto r = db->run_sql(*who, sql, {});
        if (!r) {
          ADD_FAILURE() << "line " << at << ": " << sql << "  -> " << r.error().code << " " << r.error().message;
          continue;
        }
        std::vector<std::string> got;
        for (const auto& row : r->rows) {
          std::string out;
          for (std::size_t c = 0; c < row.size(); ++c) {
            if (c) out += "|";
            out += row[c].is_null() ? "NULL" : row[c].to_text();
          }
          got.push_back(out);
        }
        EXPECT_EQ(got, want) << "line " << at << ": " << sql;
      } else {
        ADD_FAILURE() << "line " << at << ": unknown record " << head;
      }
    }
  }

  const Principal* who = &admin;
};

}  // namespace tarvik::core::testing
