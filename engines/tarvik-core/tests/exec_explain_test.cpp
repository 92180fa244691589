/*
 * Runs EXPLAIN statements through the SQL fixture and compares the plan text that comes back, one
 * result row per line, with the outermost step first. Each test creates its own tables, because
 * row counts and names appear in the expected lines. Successful plans go through `run` and then
 * `plan`, while refused ones go through `fail`, which gives the error's code and message. The
 * wording and indentation of plan lines are therefore fixed by these tests.
 */
#include "sql_fixture.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

using ExecExplainTest = SqlTest;

// Flattens the result to its first column, keeping row order, so an index into the returned vector
// is a depth in a plan without branches. `at(0)` throws on a row with no columns instead of
// reading past its end.
std::vector<std::string> plan(const StatementResult& r) {
  std::vector<std::string> lines;
  for (const auto& row : r.rows) lines.push_back(row.at(0).to_text());
  return lines;
}

TEST_F(ExecExplainTest, StatementsWithoutTables) {
  auto r = run("EXPLAIN SELECT 1");
  EXPECT_EQ(r.command, "EXPLAIN");
  ASSERT_EQ(r.columns.size(), 1u);
  EXPECT_EQ(r.columns[0].name, "QUERY PLAN");
  EXPECT_EQ(plan(r), std::vector<std::string>{"Result (no tables)"});
  EXPECT_EQ(plan(run("EXPLAIN CREATE TABLE t AS SELECT 1")), std::vector<std::string>{"Utility statement: CREATE TABLE t"});
  EXPECT_EQ(fail("EXPLAIN VALUES (1)").message, "this query form is not supported yet");
}

}  // namespace

namespace {

TEST_F(ExecExplainTest, QueryLinesNestByDepth) {
  run("CREATE TABLE t (id int PRIMARY KEY, x int, y int)");
  run("INSERT INTO t VALUES (1, 2, 3), (2, 3, 4)");
  // The top step has no arrow; each deeper one starts with `-> `, indented three more spaces per
  // level, so the filter at depth 2 has three spaces and the scan at depth 3 has six.
  const std::vector<std::string> want = {"Limit:  LIMIT 5", "-> Sort: y", "   -> Filter: x > 1",
                                         "      -> Full scan on t (2 rows)",
                                         "         -> Row-level security: bypassed (admin)"};
  EXPECT_EQ(plan(run("EXPLAIN SELECT * FROM t WHERE x > 1 ORDER BY y LIMIT 5")), want);
  EXPECT_EQ(plan(run("EXPLAIN SELECT count(*) FROM t"))[0], "Aggregate over all rows");
  EXPECT_EQ(plan(run("EXPLAIN SELECT x FROM t GROUP BY x HAVING count(*) > 1"))[0],
            "Aggregate, grouped by x; having count(*) > 1");
  // The aggregate sits inside a larger expression here, and must still be found.
  EXPECT_EQ(plan(run("EXPLAIN SELECT sum(x) + 1 FROM t"))[0], "Aggregate over all rows");
  EXPECT_EQ(plan(run("EXPLAIN INSERT INTO t VALUES (3, 1, 1), (4, 1, 1)"))[0],
            "Insert on t (2 row(s) from VALUES)");
  EXPECT_EQ(fail("EXPLAIN SELECT * FROM nope").code, "42P01");
}

// WITH items are not described: a query that reads one in FROM is refused, never described as
// the stored table of the same name nor refused as a missing table; one that reads only
// tables is described as before.
TEST_F(ExecExplainTest, WithItemsReadInFromAreNotDescribedAsTables) {
  run("CREATE TABLE t (id int PRIMARY KEY, x int)");
  for (const char* sql : {"EXPLAIN WITH c AS (SELECT 1 AS x) SELECT * FROM c",
                          "EXPLAIN WITH t AS (SELECT 1 AS id) SELECT * FROM t",
                          "EXPLAIN WITH c AS (SELECT * FROM t) SELECT * FROM t JOIN c USING (id)",
                          "EXPLAIN WITH \"C\" AS (SELECT 1 AS x) SELECT * FROM t, \"C\""}) {
    auto e = fail(sql);
    EXPECT_EQ(e.code, "0A000") << sql;
    EXPECT_EQ(e.message, "EXPLAIN does not describe a WITH query read in FROM yet") << sql;
  }
  // `c` is defined but not read in FROM, so the plan is that of `t` alone, with 0 rows as nothing
  // was inserted.
  EXPECT_EQ(plan(run("EXPLAIN WITH c AS (SELECT 1) SELECT * FROM t")).at(0), "Full scan on t (0 rows)");
  // Quoted `"C"` keeps its case while bare `c` is lower case, so the lookup goes on to stored
  // tables and finds none.
  EXPECT_EQ(fail("EXPLAIN WITH \"C\" AS (SELECT 1) SELECT * FROM c").code, "42P01");  // another name
}

TEST_F(ExecExplainTest, JoinsAndReferences) {
  run("CREATE TABLE a (id int PRIMARY KEY, x int)");
  run("CREATE TABLE b (id int PRIMARY KEY, a_id int REFERENCES a (id) ON DELETE CASCADE, y int)");
  // An equality between the two sides can be hashed; the `<` below cannot, and falls to the nested
  // loop.
  auto hash = plan(run("EXPLAIN SELECT * FROM a JOIN b ON a.id = b.a_id"));
  EXPECT_EQ(hash.at(0), "Hash inner join on a.id = b.a_id");
  EXPECT_EQ(plan(run("EXPLAIN SELECT * FROM a JOIN b ON a.x < b.y")).at(0), "Nested loop inner join on a.x < b.y");
  auto cross = plan(run("EXPLAIN SELECT * FROM a, b"));
  EXPECT_EQ(cross.at(0), "Nested loop cross join");
  // `rfind` with position 0 tests for a prefix, leaving the row count out of the comparison.
  EXPECT_EQ(cross.at(1).rfind("-> Full scan on a", 0), 0u) << cross.at(1);
  bool referenced = false;
  for (const auto& line : plan(run("EXPLAIN DELETE FROM a")))
    referenced = referenced || line.find("Referenced by b.a_id (") != std::string::npos;
  EXPECT_TRUE(referenced);
  // Without SELECT a plan would tell row counts and the names of constraints and referencing
  // tables; with it, a missing write grant is shown.
  for (const char* sql : {"EXPLAIN SELECT * FROM b", "EXPLAIN DELETE FROM a", "EXPLAIN INSERT INTO b VALUES (1, 1, 1)"})
    EXPECT_EQ(fail(sql, user).message, std::string("permission denied for table ") + (sql[8] == 'D' ? "a" : "b")) << sql;
  // Must follow the refusals above, which depend on `app` lacking SELECT. DELETE stays ungranted,
  // so the plan is shown along with the missing privilege.
  run("GRANT SELECT ON a TO app");
  auto user_view = plan(run("EXPLAIN DELETE FROM a", user));
  bool refused = false;
  for (const auto& line : user_view) 
    refused = refused || line.ends_with("-> Privilege: role app has no DELETE grant, so this fails");
  EXPECT_TRUE(refused) << user_view.back();
}

}  // namespace
