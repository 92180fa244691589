// A key compared with arithmetic on constants and parameters, the statement's clock or a case
// function of them (`id = 40 + 1`, `at > now()`, `lower(email) = lower($1)`, and in a correlated
// subquery `t.id = a.r + 1`, the outer column being a parameter there) is looked up like a key
// compared with a constant, rather than every row being read. The answers are those of the same
// query with the computed side wrapped in a function call that is never taken as a key.

#include <gtest/gtest.h>

#include "exec_dml_fixture.hpp"
#include "tarvik-core/exec/rows.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

class ComputedKeysTest : public DmlTest {
 protected:
  void SetUp() override {
    DmlTest::SetUp();
    run("CREATE TABLE t (id int PRIMARY KEY, k int, v text)");
    run("CREATE INDEX t_k ON t (k)");
    run("INSERT INTO t SELECT g, g % 50, 'v' || g FROM generate_series(1, 2000) g");
    run("CREATE TABLE a (id int PRIMARY KEY, r int)");
    run("INSERT INTO a SELECT g, g * 7 % 2000 FROM generate_series(1, 40) g");
  }

  std::string access(const std::string& sql) {
    std::string lines;
    for (const auto& row : run("EXPLAIN " + sql).rows) lines += row.at(0).to_text() + "\n";
    return lines;
  }
  // Rows of the table read by the query, past those it answers with.
  std::uint64_t rows_read(const std::string& sql) {
    const std::uint64_t before = table_rows_read();
    run(sql);
    return table_rows_read() - before;
  }
};

TEST_F(ComputedKeysTest, ArithmeticOnConstantsIsLookedUp) {
  struct Case {
    std::string where;  // {} where the computed side goes
    std::string side;
    std::string plan;
  };
  const std::vector<Case> cases = {
      {"id = {}", "40 + 1", "Primary key lookup on t (id = 41)"},
      {"{} = id", "-(-3) * 2", "Primary key lookup on t (id = 6)"},
      {"id = {}", "7 / 2", "Primary key lookup on t (id = 3)"},
      {"id = {}", "2.5 * 2", "Primary key lookup on t"},
      {"k = {}", "3 * 2 % 50", "Index scan on t using t_k"},
      {"id > {} AND id <= {}", "1990 + 0", "Primary key range scan on t"},
      {"v = {}", "'v' || 12", ""},
      {"id = {}", "NULL + 1", ""},
      // A value past the key's type: nothing to look up, and the filter answers as before.
      {"id = {}", "2000.5 + 0", ""},
  };
  for (const auto& c : cases) {
    std::string sql = "SELECT id, k, v FROM t WHERE " + c.where, kept = sql;
    for (std::size_t at; (at = sql.find("{}")) != std::string::npos;) sql.replace(at, 2, c.side);
    for (std::size_t at; (at = kept.find("{}")) != std::string::npos;) kept.replace(at, 2, "coalesce(" + c.side + ")");
    sql += " ORDER BY id", kept += " ORDER BY id";
    EXPECT_EQ(rows(sql), rows(kept)) << sql;
    if (!c.plan.empty()) {
      EXPECT_NE(access(sql).find(c.plan), std::string::npos) << sql << "\n" << access(sql);
    }
  }
  // Only the rows of the key are read.
  EXPECT_LE(rows_read("SELECT v FROM t WHERE id = 40 + 1"), 1u);
}

TEST_F(ComputedKeysTest, TheStatementsClockBoundsAKey) {
  run("CREATE TABLE ev (id int PRIMARY KEY, at timestamp)");
  run("CREATE INDEX ev_at ON ev (at)");
  run("INSERT INTO ev SELECT g, CASE WHEN g % 10 = 0 THEN '2999-01-01'::timestamp ELSE '2001-01-01'::timestamp END "
      "FROM generate_series(1, 500) g");
  const std::string due = "SELECT id FROM ev WHERE at > now() ORDER BY id";
  EXPECT_EQ(rows(due), rows("SELECT id FROM ev WHERE at > coalesce(now()) ORDER BY id"));
  EXPECT_EQ(run(due).rows.size(), 50u);
  EXPECT_NE(access(due).find("Index scan on ev using ev_at"), std::string::npos) << access(due);
  // Another function is left to the filter: it may give another value on every row.
  EXPECT_EQ(access("SELECT id FROM ev WHERE id = length('abc')").find("lookup"), std::string::npos);
}

TEST_F(ComputedKeysTest, AnExpressionIndexMeetsTheSameCallOfAParameter) {
  run("CREATE TABLE u (id int PRIMARY KEY, email text)");
  run("CREATE INDEX u_email ON u (lower(email))");
  run("INSERT INTO u SELECT g, 'User' || g || '@Example.org' FROM generate_series(1, 300) g");
  const std::vector<Value> who = {Value::text("USER17@example.ORG")};
  const auto found = run("SELECT id FROM u WHERE lower(email) = lower($1)", admin, who);
  ASSERT_EQ(found.rows.size(), 1u);
  EXPECT_EQ(found.rows[0][0].to_text(), "17");
  const auto plan = run("EXPLAIN SELECT id FROM u WHERE lower(email) = lower($1)", admin, who);
  ASSERT_FALSE(plan.rows.empty());
  std::string lines;
  for (const auto& row : plan.rows) lines += row.at(0).to_text() + "\n";
  EXPECT_NE(lines.find("Index scan on u using u_email"), std::string::npos) << lines;
  EXPECT_EQ(rows("SELECT id FROM t WHERE id = abs(-3) + 1"), "4");
}

TEST_F(ComputedKeysTest, ErrorsAreTheFiltersOwn) {
  // The computed side fails: no key is taken, and every row meets the filter's error as before.
  EXPECT_EQ(fail("SELECT id FROM t WHERE id = 1 / 0").code, "22012");
  EXPECT_EQ(fail("SELECT id FROM t WHERE id = 9223372036854775807 + 1").code, "22003");
  run("CREATE TABLE e (id int PRIMARY KEY)");
  EXPECT_EQ(rows("SELECT id FROM e WHERE id = 1 / 0"), "");
}

TEST_F(ComputedKeysTest, CorrelatedSubqueriesLookUpTheComputedKey) {
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"SELECT a.id, (SELECT v FROM t WHERE t.id = a.r + 1) FROM a ORDER BY a.id",
       "SELECT a.id, (SELECT v FROM t WHERE t.id = coalesce(a.r + 1)) FROM a ORDER BY a.id"},
      {"SELECT a.id, (SELECT count(*) FROM t WHERE t.k = a.r % 50) FROM a ORDER BY a.id",
       "SELECT a.id, (SELECT count(*) FROM t WHERE t.k = coalesce(a.r % 50)) FROM a ORDER BY a.id"},
      {"SELECT count(*) FROM a WHERE NOT EXISTS (SELECT 1 FROM t WHERE t.id = a.r * 2 + 1)",
       "SELECT count(*) FROM a WHERE NOT EXISTS (SELECT 1 FROM t WHERE t.id = coalesce(a.r * 2 + 1))"},
  };
  for (const auto& [computed, kept] : queries) EXPECT_EQ(rows(computed), rows(kept)) << computed;
  // 40 outer rows, each looking up one key: nowhere near 40 times the table's 2,000 rows.
  EXPECT_LE(rows_read(queries[0].first), 40u * 2 + 40);
  EXPECT_LE(rows_read(queries[2].first), 40u * 2 + 40);
}

TEST_F(ComputedKeysTest, AListOfKeysIsLookedUpKeyByKey) {
  // Each list answers as the filter over every row answers it, in the same order.
  const std::vector<std::string> lists = {
      "912, 5, 77, 5",             // out of order, and a key twice
      "5, NULL, 3000, 1999 + 1",   // a null and a key not there; arithmetic
      "'7', 8",                    // a text read as the key's type
      "-1",                        // no such key
  };
  for (const auto& list : lists) {
    const std::string sql = "SELECT id, k, v FROM t WHERE id IN (" + list + ")";
    const std::string kept = "SELECT id, k, v FROM t WHERE coalesce(id IN (" + list + "), false)";
    EXPECT_EQ(rows(sql), rows(kept)) << sql;
    EXPECT_NE(access(sql).find("Primary key lookups on t"), std::string::npos) << access(sql);
  }
  EXPECT_EQ(rows("SELECT id FROM t WHERE id IN (912, 5, 77, 5)"), "5;77;912");
  EXPECT_LE(rows_read("SELECT v FROM t WHERE id IN (912, 5, 77)"), 3u);
  // With more conditions, the list still only narrows what the filter reads.
  EXPECT_EQ(rows("SELECT id FROM t WHERE id IN (5, 55, 105) AND k = 5 ORDER BY id DESC"), "105;55;5");
  EXPECT_EQ(result_text(run("SELECT count(*) FROM t WHERE id IN ($1, $2)", admin, {Value::integer(3), Value::integer(4)})),
            "2");
  // Writes find their rows the same way.
  run("UPDATE t SET v = 'changed' WHERE id IN (10, 20)");
  EXPECT_EQ(rows("SELECT id FROM t WHERE v = 'changed' ORDER BY id"), "10;20");
  run("DELETE FROM t WHERE id IN (10, 20, 30)");
  EXPECT_EQ(rows("SELECT count(*) FROM t"), "1997");
  // A list whose values a lookup cannot take exactly is left to the filter.
  run("CREATE TABLE s (name text PRIMARY KEY)");
  run("INSERT INTO s VALUES ('1'), ('01'), ('b')");
  EXPECT_NE(access("SELECT name FROM s WHERE name IN ('b', 'c')").find("Primary key lookups on s (name IN (b, c))"),
            std::string::npos);
  EXPECT_EQ(access("SELECT name FROM s WHERE name IN ('b', 1)").find("lookups"), std::string::npos);
  EXPECT_EQ(rows("SELECT name FROM s WHERE name IN ('b', 'c')"), "b");
}

}  // namespace
