// A bound statement keeps the access path of each table its WHERE reads: run again it takes
// that path without planning, until the table's definition changes or its parameter values
// fix other key parts. EXPLAIN of a bound statement describes the path its runs take.

#include <gtest/gtest.h>

#include "exec/rows/statement_access_plans.hpp"
#include "sql_fixture.hpp"
#include "tarvik-core/exec/install.hpp"

namespace {

using namespace tarvik;
using namespace tarvik::core;
using tarvik::core::testing::SqlTest;

Value I(std::int64_t v) { return Value::integer(v); }

// The tests hold a bound ParsedStatement and run that same object repeatedly, then judge the path
// in three ways: by row order, by the EXPLAIN line, and by how far access_plannings() has moved.
class StatementAccessPlansTest : public SqlTest {
 protected:
  // The base SetUp has to come first: it makes the database and the admin principal that run()
  // uses.
  void SetUp() override {
    SqlTest::SetUp();
    run("CREATE TABLE t (id int PRIMARY KEY, b int, v text)");
    // Key order and b order differ on purpose, so the order of the rows shows which path ran. For
    // b > 12 a full scan gives ids 1, 3, 4, while an index on b gives 4 (15), then 1 and 3 (both
    // 20).
    run("INSERT INTO t VALUES (1, 20, 'a'), (2, 10, 'b'), (3, 20, 'c'), (4, 15, 'd')");
  }

  // The statement bound once, as a client's prepared statement is.
  std::shared_ptr<const ParsedStatement> bind(const std::string& sql) {
    auto st = sql_statement_engine()->parse_one_statement_shared(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    return st ? *st : nullptr;
  }
  // Each value ends with "," and each row with ";", so ids 4 and 1 read "4,;1,;" and a result
  // without rows is "". Errors come back as text too, which lets a table of expectations hold
  // failures beside rows.
  std::string outcome(const ParsedStatement& st, const std::vector<Value>& params) {
    auto r = db->run_statement(admin, st, st.to_sql(), params);
    if (!r) return "error " + r.error().code + " " + r.error().message;
    std::string out;
    for (const auto& row : r->rows) {
      for (const auto& v : row) out += (v.is_null() ? std::string("null") : v.to_text()) + ",";
      out += ";";
    }
    return out;
  }
  std::string rows(const std::string& sql) {
    auto st = bind(sql);
    return st ? outcome(*st, {}) : "";
  }
  // The EXPLAIN line of the table's read.
  std::string access_line(const ParsedStatement& explain, const std::vector<Value>& params) {
    auto r = db->run_statement(admin, explain, explain.to_sql(), params);
    if (!r) return "error " + r.error().code;
    for (const auto& row : r->rows) {
      std::string line = row.at(0).to_text();
      // Filter lines are passed over, and leading spaces and arrow characters are cut, so the
      // expected text doesn't depend on the node's depth in the plan.
      if (line.find(" on t") != std::string::npos && line.find("Filter") == std::string::npos)
        return line.substr(line.find_first_not_of(" ->"));
    }
    return "none";
  }
};

TEST_F(StatementAccessPlansTest, ARunAgainTakesTheKeptPath) {
  run("CREATE INDEX t_b ON t (b)");
  auto select = bind("SELECT id FROM t WHERE b > $1");
  auto update = bind("UPDATE t SET v = v || '!' WHERE b = $1");
  auto del = bind("DELETE FROM t WHERE b < $1");
  // Only differences of the counter are compared, so plannings made before this point don't
  // matter.
  const std::uint64_t before = access_plannings();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(outcome(*select, {I(12)}), "4,;1,;3,;");
    EXPECT_EQ(outcome(*select, {I(15)}), "1,;3,;");
    // Adds one "!" to row 2 per round and leaves b alone, so the SELECT's answers stay the same in
    // every round.
    EXPECT_EQ(outcome(*update, {I(10)}), "");
    // No b is below 0, so the delete goes through its path without removing a row.
    EXPECT_EQ(outcome(*del, {I(0)}), "");
  }
  // Twenty runs, one planning for each of the three statements. Two different values of $1 in the
  // SELECT share one path.
  EXPECT_EQ(access_plannings() - before, 3u);
  EXPECT_EQ(rows("SELECT v FROM t WHERE id = 2"), "b!!!!!,;");
}

TEST_F(StatementAccessPlansTest, DefinitionChangesPlanAgain) {
  auto select = bind("SELECT id FROM t WHERE b > $1");
  auto explain = bind("EXPLAIN SELECT id FROM t WHERE b > $1");
  struct Step {
    std::string ddl;  // run before the statements
    std::string rows, access;
  };
  // The steps build on each other: each one starts from the schema the previous one left, so their
  // order matters.
  const std::vector<Step> steps = {
      {"", "1,;3,;4,;", "Full scan on t (4 rows)"},
      {"CREATE INDEX t_b ON t (b)", "4,;1,;3,;", "Index scan on t using t_b (b > 12)"},
      {"DROP INDEX t_b", "1,;3,;4,;", "Full scan on t (4 rows)"},
      {"CREATE INDEX t_b_v ON t (b, v)", "4,;1,;3,;", "Index scan on t using t_b_v (b > 12)"},
      // A path kept for the old name must not read the renamed column as `b`.
      {"ALTER TABLE t RENAME COLUMN b TO c", "error 42703 column \"b\" does not exist", "Full scan on t (4 rows)"},
      {"ALTER TABLE t RENAME COLUMN c TO b", "4,;1,;3,;", "Index scan on t using t_b_v (b > 12)"},
      {"ALTER TABLE t ADD COLUMN w int", "4,;1,;3,;", "Index scan on t using t_b_v (b > 12)"},
  };
  for (const auto& s : steps) {
    if (!s.ddl.empty()) run(s.ddl);
    // The second pass repeats both statements with the definition unchanged, so a kept path must
    // give the same answer as a newly chosen one.
    for (int again = 0; again < 2; ++again) {
      EXPECT_EQ(outcome(*select, {I(12)}), s.rows) << s.ddl;
      EXPECT_EQ(access_line(*explain, {I(12)}), s.access) << s.ddl;
    }
  }
}

TEST_F(StatementAccessPlansTest, ATableMadeAgainUnderItsNamePlansAfresh) {
  auto select = bind("SELECT v FROM t WHERE b = $1");
  auto explain = bind("EXPLAIN SELECT v FROM t WHERE b = $1");
  EXPECT_EQ(outcome(*select, {I(20)}), "a,;c,;");
  EXPECT_EQ(access_line(*explain, {I(20)}), "Full scan on t (4 rows)");
  run("DROP TABLE t");
  run("CREATE TABLE t (b int PRIMARY KEY, v text)");
  run("INSERT INTO t VALUES (20, 'x'), (10, 'y')");
  // Read after the table is made again, so the full scans chosen for the old table are not
  // counted.
  const std::uint64_t before = access_plannings();
  EXPECT_EQ(outcome(*select, {I(20)}), "x,;");
  EXPECT_EQ(access_line(*explain, {I(20)}), "Primary key lookup on t (b = 20)");
  EXPECT_EQ(access_plannings() - before, 1u);  // the exact key read of the SELECT plans nothing
}

TEST_F(StatementAccessPlansTest, ParameterValuesThatFixOtherKeyPartsChooseAgain) {
  run("CREATE TABLE c (a int, b int, w text, PRIMARY KEY (a, b))");
  run("INSERT INTO c VALUES (1, 1, 'one'), (1, 2, 'two'), (2, 2, 'deux')");
  auto explain = bind("EXPLAIN SELECT w FROM c WHERE a = $1 AND b = $2");
  auto select = bind("SELECT w FROM c WHERE a = $1 AND b = $2");
  // A numeric 2.0 compared with an int key column still fixes that key part, and the plan shows it
  // as 2.
  const Value two = Value::numeric(Numeric::parse("2.0").value());
  struct Case {
    std::vector<Value> params;
    std::string line, rows;
  };
  // A null for b can match no row and leaves only a = 1 to bound the scan. The third case returns
  // to the first form, and the fourth keeps that form with another a.
  const std::vector<Case> cases = {
      {{I(1), two}, "Primary key lookup on c (a = 1, b = 2)", "two,;"},
      {{I(1), Value::null()}, "Primary key range scan on c (a = 1)", ""},
      {{I(1), two}, "Primary key lookup on c (a = 1, b = 2)", "two,;"},
      {{I(2), two}, "Primary key lookup on c (a = 2, b = 2)", "deux,;"},
  };
  const std::uint64_t before = access_plannings();
  for (const auto& c : cases) {
    // access_line() looks for table t, so the line for c is picked out here.
    auto r = db->run_statement(admin, *explain, explain->to_sql(), c.params);
    ASSERT_TRUE(r.has_value());
    std::string line;
    for (const auto& row : r->rows)
      if (row.at(0).to_text().find(" on c") != std::string::npos) line = row.at(0).to_text();
    EXPECT_NE(line.find(c.line), std::string::npos) << line;
    EXPECT_EQ(outcome(*select, c.params), c.rows);
  }
  // Each change of form chose again (both statements); the same form with other values did not.
  EXPECT_EQ(access_plannings() - before, 6u);
}

}  // namespace
