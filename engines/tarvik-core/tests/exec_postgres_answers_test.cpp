// Answers that psql users compared with PostgreSQL 15's: series over decimals, the variance
// family over exact inputs, the ordered-set aggregates, sums past 64 bits, IN over an empty
// subquery, arguments that COALESCE and comparisons with NULL never reach, identifier quoting,
// and the refusals of other dialects' statements. The expected values are PostgreSQL's.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "sql_fixture.hpp"

using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

class PostgresAnswers : public SqlTest {
 protected:
  void SetUp() override {
    SqlTest::SetUp();
    run("CREATE TABLE v (id int PRIMARY KEY, x int, f float, e int)");
    run("INSERT INTO v VALUES (1, 2, 2, NULL), (2, 4, 4, NULL), (3, 4, 4, NULL), (4, 4, 4, NULL),"
        " (5, 5, 5, NULL), (6, 5, 5, NULL), (7, 7, 7, NULL), (8, 9, 9, NULL)");
  }

  // Every value of the result, row by row, "|" between columns; NULL as an empty text, as psql -A shows it.
  std::vector<std::string> cells(const StatementResult& r) {
    std::vector<std::string> out;
    for (const auto& row : r.rows) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + (row[i].is_null() ? "" : row[i].to_text());
      out.push_back(line);
    }
    return out;
  }
};

// Numbers agree to 15 significant digits (PostgreSQL shows fewer decimals than the 18 kept
// here); everything else as text.
bool same_answer(const std::string& got, const std::string& want) {
  if (got == want) return true;
  char* end1 = nullptr;
  char* end2 = nullptr;
  double a = std::strtod(got.c_str(), &end1), b = std::strtod(want.c_str(), &end2);
  if (got.empty() || want.empty() || *end1 || *end2) return false;
  return std::fabs(a - b) <= 1e-15 * std::max(1.0, std::fabs(b));
}

bool same_rows(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  if (got.size() != want.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    auto split = [](const std::string& s) {
      std::vector<std::string> parts(1);
      for (char c : s) {
        if (c == '|')
          parts.emplace_back();
        else
          parts.back().push_back(c);
      }
      return parts;
    };
    auto g = split(got[i]), w = split(want[i]);
    if (g.size() != w.size()) return false;
    for (std::size_t k = 0; k < g.size(); ++k)
      if (!same_answer(g[k], w[k])) return false;
  }
  return true;
}

std::string joined(const std::vector<std::string>& rows) {
  std::string out;
  for (const auto& r : rows) out += "[" + r + "]";
  return out;
}

TEST_F(PostgresAnswers, Values) {
  struct Case {
    std::string sql;
    std::vector<std::string> rows;
    std::string type;  // of the first column, when it matters
  };
  const Case cases[] = {
      {"SELECT * FROM generate_series(1, 3, 0.5)", {"1", "1.5", "2", "2.5", "3"}, "numeric"},
      {"SELECT * FROM generate_series(3, 1, -0.5)", {"3", "2.5", "2", "1.5", "1"}, "numeric"},
      {"SELECT * FROM generate_series(1.5, 2)", {"1.5"}, "numeric"},
      {"SELECT * FROM generate_series(1, 3)", {"1", "2", "3"}, "int"},
      {"SELECT variance(x), var_samp(x), var_pop(x), stddev(x), stddev_samp(x), stddev_pop(x) FROM v",
       {"4.5714285714285714|4.5714285714285714|4.0000000000000000|2.1380899352993951|2.1380899352993951|2.0000000000000000"},
       "numeric"},
      {"SELECT variance(f), stddev_pop(f) FROM v", {"4.571428571428571|2"}, "float"},
      {"SELECT variance(x), var_pop(x) FROM v WHERE id = 1", {"|0"}, ""},
      {"SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY x), percentile_disc(0.5) WITHIN GROUP (ORDER BY x),"
       " mode() WITHIN GROUP (ORDER BY x) FROM v",
       {"4.5|4|4"}, "float"},
      {"SELECT percentile_cont(0.25) WITHIN GROUP (ORDER BY x DESC) FROM v", {"5.5"}, ""},
      {"SELECT percentile_cont(NULL) WITHIN GROUP (ORDER BY x) FROM v", {""}, ""},
      {"SELECT percentile_disc(0) WITHIN GROUP (ORDER BY x), percentile_disc(1) WITHIN GROUP (ORDER BY x) FROM v",
       {"2|9"}, "int"},
      {"SELECT mode() WITHIN GROUP (ORDER BY x) FROM v WHERE id > 4", {"5"}, ""},
      {"SELECT sum(a), avg(a) FROM (VALUES (9223372036854775807), (9223372036854775807)) t(a)",
       {"18446744073709551614|9223372036854775807"}, "numeric"},
      {"SELECT NULL IN (SELECT e FROM v WHERE false), NULL NOT IN (SELECT e FROM v WHERE false)", {"false|true"}, ""},
      {"SELECT id FROM v WHERE e NOT IN (SELECT x FROM v WHERE x > 100) AND id < 3", {"1", "2"}, ""},
      {"SELECT coalesce(x, 1 / (x - 2)) FROM v WHERE id = 1", {"2"}, ""},
      {"SELECT (1 / (x - 2)) = NULL, NULL < 1 / (x - 2) FROM v WHERE id = 1", {"|"}, ""},
      {"SELECT CASE WHEN x = 2 THEN 0 ELSE 1 / (x - 2) END FROM v WHERE id = 1", {"0"}, ""},
      {"SELECT format('%I', 'user'), format('%I', 'select'), format('%I', 'between'), format('%I', 'name'),"
       " format('%I', 'Users')",
       {"\"user\"|\"select\"|\"between\"|name|\"Users\""}, ""},
      {"SELECT quote_ident('user'), quote_ident('select'), quote_ident('name'), quote_ident('a\"b'),"
       " quote_ident('9lives'), quote_ident('caf\u00e9'), quote_ident(NULL) IS NULL",
       {"\"user\"|\"select\"|name|\"a\"\"b\"|\"9lives\"|\"caf\u00e9\"|true"}, "text"},
  };
  for (const Case& c : cases) {
    auto r = run(c.sql);
    EXPECT_TRUE(same_rows(cells(r), c.rows)) << c.sql << "\n  gave " << joined(cells(r));
    if (!c.type.empty() && !r.columns.empty()) EXPECT_EQ(r.columns[0].type, c.type) << c.sql;
  }
}

TEST_F(PostgresAnswers, Refusals) {
  struct Case {
    std::string sql, code, message;
  };
  const Case cases[] = {
      {"SELECT * FROM generate_series(1, 3, 0.0)", "22023", "step size cannot equal zero"},
      {"SELECT percentile_cont(1.5) WITHIN GROUP (ORDER BY x) FROM v", "22003",
       "percentile value 1.5 is not between 0 and 1"},
      // Where PostgreSQL folds the constant failure before it looks at NULL, so does this engine.
      {"SELECT 1 / 0 = NULL", "22012", ""},
      {"SELECT 1 / (x - 2) + 1 FROM v WHERE id = 1", "22012", ""},
      {"SHOW TABLES", "0A000", "SHOW TABLES is not supported yet"},
      {"SHOW COLUMNS FROM v", "0A000", "SHOW COLUMNS is not supported yet"},
      {"SELECT TOP 1 * FROM v", "0A000", "this SELECT clause is not supported yet"},
      {"DESCRIBE v", "0A000", "DESCRIBE v is not supported yet"},
      {"REPLACE INTO v VALUES (9, 1, 1, 1)", "0A000", "this INSERT form is not supported"},
      {"SELECT FROM WHERE", "42601", ""},
  };
  for (const Case& c : cases) {
    auto r = db->run_sql(admin, c.sql, {});
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error().code, c.code) << c.sql << ": " << r.error().message;
    if (!c.message.empty()) EXPECT_EQ(r.error().message, c.message) << c.sql;
  }
}

// Outer columns of a subquery are bound by name, and the NULLs of its trial run fail nothing.
TEST_F(PostgresAnswers, SubqueriesBindOuterColumns) {
  run("CREATE TABLE d (id int PRIMARY KEY, \"x.y\" int)");
  run("INSERT INTO d VALUES (1, 41)");
  EXPECT_EQ(cells(run("SELECT (SELECT \"x.y\" + 1) FROM d")), std::vector<std::string>{"42"});
  // 8 / coalesce(x, 0) divides by zero only for the trial's NULL; x is never 0.
  EXPECT_EQ(cells(run("SELECT (SELECT count(*) FROM v WHERE v.id = 8 / coalesce(o.x, 0)) FROM v o WHERE o.id = 1")),
            std::vector<std::string>{"1"});
  // A failure that the real rows cause still fails the statement.
  EXPECT_EQ(fail("SELECT (SELECT 1 / (o.x - 2)) FROM v o WHERE o.id = 1").code, "22012");
}

TEST_F(PostgresAnswers, ExplainOfAnyStatementNamesIt) {
  auto r = run("EXPLAIN CREATE TABLE t2 (a int)");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0].to_text(), "Utility statement: CREATE TABLE t2");
  // Nothing was created.
  EXPECT_EQ(fail("SELECT * FROM t2").code, "42P01");
}

}  // namespace
