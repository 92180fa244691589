// Queries without stored tables: the driver, the select list, ORDER BY, LIMIT, grouping over
// VALUES-free SELECTs, set operations and VALUES lists.

#include <gtest/gtest.h>

#include "sql_fixture.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

using ExecQueryTest = SqlTest;

// The first column of every row, as text ("null" for NULL).
std::vector<std::string> column0(const StatementResult& r) {
  std::vector<std::string> out;
  for (const auto& row : r.rows) out.push_back(row.empty() || row[0].is_null() ? "null" : row[0].to_text());
  return out;
}

std::vector<std::string> names(const StatementResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.columns) out.push_back(c.name);
  return out;
}

std::vector<std::string> types(const StatementResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.columns) out.push_back(c.type);
  return out;
}

using Strings = std::vector<std::string>;

TEST_F(ExecQueryTest, SelectWithoutFromGivesOneRow) {
  auto r = run("SELECT 1, 'a' AS b, NULL AS n");
  EXPECT_EQ(r.command, "SELECT");
  EXPECT_EQ(r.row_count, 1u);
  EXPECT_EQ(names(r), (Strings{"?column?", "b", "n"}));
  EXPECT_EQ(types(r), (Strings{"int", "text", "text"}));
  auto e = fail("SELECT *");
  EXPECT_EQ(e.code, "42601");
  EXPECT_EQ(e.message, "SELECT * with no tables specified is not valid");
}

TEST_F(ExecQueryTest, OutputNames) {
  struct Case {
    std::string sql;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{
           {"SELECT 'x'::text", "?column?"},
           {"SELECT CAST(1 AS int)", "?column?"},
           {"SELECT count(*)", "count"},
           {"SELECT pg_catalog.now()", "now"},
           {"SELECT 1 + 1", "?column?"},
           {"SELECT CASE WHEN true THEN 1 ELSE lower('A') END", "lower"},
           {"SELECT CASE WHEN true THEN 1 END", "case"},
           {"SELECT 1 AS \"Total\"", "Total"},
           {"SELECT 1 AS Total", "total"},
       }) {
    auto r = run(c.sql);
    ASSERT_EQ(r.columns.size(), 1u) << c.sql;
    EXPECT_EQ(r.columns[0].name, c.name) << c.sql;
  }
}

TEST_F(ExecQueryTest, WithClause) {
  auto e = fail("WITH t(a, b, c) AS (SELECT 1, 2) SELECT 1");
  EXPECT_EQ(e.code, "42601");
  EXPECT_EQ(e.message, "too many column names: 3 given for 2 columns");
  e = fail("WITH RECURSIVE t AS (SELECT 1) SELECT 2");
  EXPECT_EQ(e.code, "0A000");
  EXPECT_EQ(e.message, "WITH RECURSIVE is not supported yet");
  // An unreferenced CTE still runs.
  EXPECT_EQ(fail("WITH x AS (SELECT 1/0) SELECT 2").code, "22012");
}

TEST_F(ExecQueryTest, QueryFormRefusals) {
  EXPECT_EQ(run("SELECT 1 FOR UPDATE").row_count, 1u);
  // FETCH FIRST n ROWS ONLY reads as LIMIT n; only the WITH TIES form is refused.
  EXPECT_EQ(run("VALUES (1), (2) FETCH FIRST 1 ROW ONLY").row_count, 1u);
  auto e = fail("SELECT 1 ORDER BY 1 FETCH FIRST 1 ROW WITH TIES");
  EXPECT_EQ(e.code, "0A000");
  EXPECT_EQ(e.message, "this query form is not supported yet");
  e = fail("SELECT DISTINCT ON (1) 1");
  EXPECT_EQ(e.message, "DISTINCT ON is not supported yet");
}

TEST_F(ExecQueryTest, OrderByNullsAndDirections) {
  struct Case {
    std::string order;
    Strings want;
  };
  for (const Case& c : std::vector<Case>{
           {"ORDER BY 1", {"1", "3", "null"}},
           {"ORDER BY 1 DESC", {"null", "3", "1"}},
           {"ORDER BY 1 DESC NULLS LAST", {"3", "1", "null"}},
           {"ORDER BY 1 NULLS FIRST", {"null", "1", "3"}},
           {"ORDER BY column1", {"1", "3", "null"}},
           {"ORDER BY column1 + 1 DESC", {"null", "3", "1"}},
       }) {
    EXPECT_EQ(column0(run("VALUES (3), (NULL), (1) " + c.order)), c.want) << c.order;
  }
}

TEST_F(ExecQueryTest, OrderByIsStableAcrossNumberKinds) {
  auto r = run("VALUES (2, 'int'), (2.0::float, 'float'), (2.00::numeric, 'numeric'), (1, 'one') ORDER BY 1");
  ASSERT_EQ(r.rows.size(), 4u);
  Strings tags;
  for (const auto& row : r.rows) tags.push_back(row[1].to_text());
  EXPECT_EQ(tags, (Strings{"one", "int", "float", "numeric"}));
}

TEST_F(ExecQueryTest, OrderByPositions) {
  struct Case {
    std::string sql;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"SELECT 1, 2 ORDER BY 3", "ORDER BY position 3 is not in select list"},
           {"SELECT 1, 2 ORDER BY 0", "ORDER BY position 0 is not in select list"},
           {"SELECT 1, 2 ORDER BY 1.5", "invalid ORDER BY position 1.5"},
           {"VALUES (1) ORDER BY 2", "ORDER BY position 2 is not in select list"},
       }) {
    auto e = fail(c.sql);
    EXPECT_EQ(e.code, "42601") << c.sql;
    EXPECT_EQ(e.message, c.message) << c.sql;
  }
  EXPECT_EQ(run("SELECT 1, 2 ORDER BY +1").row_count, 1u);
  EXPECT_EQ(run("SELECT 1 ORDER BY -1").row_count, 1u);
  auto e = fail("SELECT 1 AS x, 2 AS x ORDER BY x");
  EXPECT_EQ(e.code, "42702");
  EXPECT_EQ(e.message, "ORDER BY \"x\" is ambiguous");
}

TEST_F(ExecQueryTest, LimitAndOffset) {
  const std::string base = "VALUES (1), (2), (3), (4) ";
  struct Case {
    std::string tail;
    Strings want;
  };
  for (const Case& c : std::vector<Case>{
           {"LIMIT 2 OFFSET 1", {"2", "3"}},
           {"LIMIT 0", {}},
           {"LIMIT NULL", {"1", "2", "3", "4"}},
           {"LIMIT ALL", {"1", "2", "3", "4"}},
           {"OFFSET 10", {}},
           {"LIMIT '2'", {"1", "2"}},
           {"OFFSET NULL LIMIT 1", {"1"}},
       }) {
    auto r = run(base + c.tail);
    EXPECT_EQ(column0(r), c.want) << c.tail;
    EXPECT_EQ(r.row_count, c.want.size()) << c.tail;
  }
  EXPECT_EQ(column0(run("SELECT 1 LIMIT $1", admin, {Value::integer(0)})), Strings{});
  auto e = fail(base + "LIMIT -1 OFFSET -1");
  EXPECT_EQ(e.code, "22023");
  EXPECT_EQ(e.message, "LIMIT must not be negative");
  e = fail("SELECT 1 OFFSET -1");
  EXPECT_EQ(e.message, "OFFSET must not be negative");
  EXPECT_EQ(fail("SELECT 1 LIMIT 'x'").code, "22P02");
}

TEST_F(ExecQueryTest, GroupingWithoutTables) {
  auto r = run("SELECT count(*), sum(1), 5 HAVING true");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0], Value::integer(1));
  EXPECT_EQ(run("SELECT 1 HAVING false").row_count, 0u);
  EXPECT_EQ(run("SELECT count(*) ORDER BY 1").row_count, 1u);
  auto e = fail("SELECT max(count(*))");
  EXPECT_EQ(e.code, "42803");
  EXPECT_EQ(e.message, "aggregate calls cannot be nested");
}

TEST_F(ExecQueryTest, WindowCallsWithoutTables) {
  auto r = run("SELECT row_number() OVER (), rank() OVER (ORDER BY 1), count(*) OVER ()");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0], Value::integer(1));
  EXPECT_EQ(r.rows[0][1], Value::integer(1));
  EXPECT_EQ(r.rows[0][2], Value::integer(1));
  // A window call over the single group of an aggregate query.
  r = run("SELECT count(*), sum(count(*)) OVER ()");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][1], Value::integer(1));
  auto e = fail("SELECT 1 WINDOW w AS (), W AS ()");
  EXPECT_EQ(e.code, "42P20");
  EXPECT_EQ(e.message, "window \"w\" is already defined");
  e = fail("SELECT 1 WINDOW w2 AS (w1), w1 AS (ORDER BY 1)");
  EXPECT_EQ(e.code, "42704");
  EXPECT_EQ(e.message, "window \"w1\" does not exist");
  EXPECT_EQ(run("SELECT sum(1) OVER w WINDOW w AS (ORDER BY 1)").row_count, 1u);
}

TEST_F(ExecQueryTest, SetOperations) {
  struct Case {
    std::string sql;
    Strings want;
  };
  const std::string l = "(VALUES (1), (1), (1), (2)) ";
  const std::string r = " (VALUES (1), (1), (3))";
  for (const Case& c : std::vector<Case>{
           {"SELECT 1 UNION SELECT 1", {"1"}},
           {"SELECT 1 UNION ALL SELECT 1", {"1", "1"}},
           {"SELECT NULL UNION SELECT NULL", {"null"}},
           {"SELECT 1 UNION SELECT 1.0::float", {"1"}},
           {"SELECT 2 AS x UNION SELECT 1 AS y", {"2", "1"}},
           {l + "INTERSECT ALL" + r, {"1", "1"}},
           {l + "INTERSECT" + r, {"1"}},
           {l + "EXCEPT ALL" + r, {"1", "2"}},
           {l + "EXCEPT" + r, {"2"}},
           {"(SELECT 1 AS x UNION SELECT 2) ORDER BY x DESC LIMIT 1", {"2"}},
           {"SELECT 1 AS x UNION SELECT 2 ORDER BY x + 1 DESC", {"2", "1"}},
       }) {
    EXPECT_EQ(column0(run(c.sql)), c.want) << c.sql;
  }
  auto u = run("SELECT NULL AS a UNION ALL SELECT 5");
  EXPECT_EQ(names(u), Strings{"a"});
  EXPECT_EQ(types(u), Strings{"int"});
  auto e = fail("SELECT 1 UNION SELECT 1, 2");
  EXPECT_EQ(e.code, "42601");
  EXPECT_EQ(e.message, "each UNION query must have the same number of columns");
  EXPECT_EQ(fail("SELECT 1 EXCEPT SELECT 1, 2").message, "each EXCEPT query must have the same number of columns");
}

// A column holding ints in some rows and numerics or floats in others is named for the type
// that holds them all, so that a client reads 1.5 as a number of the type it was told.
TEST_F(ExecQueryTest, MixedNumbersNameTheWidestType) {
  struct Case {
    std::string sql;
    Strings want;
  };
  for (const Case& c : std::vector<Case>{
           {"SELECT 1 UNION ALL SELECT 1.5", {"numeric"}},
           {"SELECT 1.5 UNION ALL SELECT 1", {"numeric"}},
           {"SELECT 1 UNION SELECT 2.5::float", {"float"}},
           {"SELECT 1.5 UNION ALL SELECT 2.5::float", {"float"}},
           {"SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 2.5", {"numeric"}},
           {"SELECT 1, 'a' UNION ALL SELECT 2, 'b'", {"int", "text"}},
           {"VALUES (1), (2.5)", {"numeric"}},
           {"VALUES (1, 'a'), (NULL, 'b'), (2.5::float, 'c'), (3.5, 'd')", {"float", "text"}},
           {"SELECT CASE WHEN x > 1 THEN 1.5 ELSE 0 END FROM (VALUES (1), (2)) v(x)", {"numeric"}},
           {"SELECT coalesce(x, 0) FROM (VALUES (NULL), (2.5::float)) v(x)", {"float"}},
       }) {
    EXPECT_EQ(types(run(c.sql)), c.want) << c.sql;
  }
}

// A column holding kinds that no one type holds is named text, which every value is sent as:
// named for its first value, a client told int would fail on the 'x' of a later row.
TEST_F(ExecQueryTest, KindsNoTypeHoldsNameText) {
  struct Case {
    std::string sql;
    Strings want;
  };
  for (const Case& c : std::vector<Case>{
           {"SELECT CASE WHEN x > 1 THEN 'x' ELSE 0 END FROM (VALUES (1), (2)) v(x)", {"text"}},
           {"SELECT CASE WHEN x > 1 THEN 0 ELSE 'x' END FROM (VALUES (1), (2)) v(x)", {"text"}},
           {"VALUES (1, 1), (NULL, 2), ('a', 3)", {"text", "int"}},
           {"VALUES (true), (1.5)", {"text"}},
           {"VALUES ('[1]'::json), ('a')", {"text"}},
           {"VALUES (1), (NULL), (2)", {"int"}},
       }) {
    EXPECT_EQ(types(run(c.sql)), c.want) << c.sql;
  }
}

// A column holding dates in some rows and timestamps in others is a timestamp column: its dates
// are carried as midnight of their day, and only then compared as rows, so that a client told
// "timestamp" reads every value and a date meets the timestamp of its midnight.
TEST_F(ExecQueryTest, DatesMeetingTimestampsBecomeTimestamps) {
  run("CREATE TABLE days (id int PRIMARY KEY, d date)");
  run("INSERT INTO days VALUES (1, '2024-01-05'), (2, NULL)");
  struct Case {
    std::string sql;
    std::string type;
    Strings rows;
  };
  const std::string noon = "TIMESTAMP '2024-02-03 12:00:00'";
  for (const Case& c : std::vector<Case>{
           {"SELECT DATE '2024-01-05' UNION ALL SELECT " + noon, "timestamp",
            {"2024-01-05T00:00:00Z", "2024-02-03T12:00:00Z"}},
           {"SELECT " + noon + " UNION ALL SELECT DATE '2024-01-05'", "timestamp",
            {"2024-02-03T12:00:00Z", "2024-01-05T00:00:00Z"}},
           {"SELECT DATE '2024-01-05' UNION SELECT TIMESTAMP '2024-01-05 00:00:00'", "timestamp", {"2024-01-05T00:00:00Z"}},
           {"SELECT DATE '2024-01-05' INTERSECT SELECT TIMESTAMP '2024-01-05 00:00:00'", "timestamp", {"2024-01-05T00:00:00Z"}},
           {"SELECT DATE '2024-01-05' EXCEPT SELECT TIMESTAMP '2024-01-05 00:00:00'", "timestamp", {}},
           {"VALUES (DATE '2024-01-05'), (NULL), (" + noon + ")", "timestamp",
            {"2024-01-05T00:00:00Z", "null", "2024-02-03T12:00:00Z"}},
           {"SELECT coalesce(d, " + noon + ") FROM days ORDER BY id", "timestamp",
            {"2024-01-05T00:00:00Z", "2024-02-03T12:00:00Z"}},
           {"SELECT CASE WHEN id = 1 THEN d ELSE " + noon + " END FROM days ORDER BY id", "timestamp",
            {"2024-01-05T00:00:00Z", "2024-02-03T12:00:00Z"}},
           {"SELECT greatest(d, TIMESTAMP '2024-01-06 10:00:00') FROM (VALUES (DATE '2024-01-05'), (DATE '2024-01-07')) v(d)",
            "timestamp", {"2024-01-06T10:00:00Z", "2024-01-07T00:00:00Z"}},
           {"SELECT DISTINCT coalesce(d, TIMESTAMP '2024-01-05 00:00:00') FROM days", "timestamp", {"2024-01-05T00:00:00Z"}},
           // Dates alone stay dates.
           {"SELECT coalesce(d, DATE '2024-01-06') FROM days ORDER BY id", "date", {"2024-01-05", "2024-01-06"}},
           {"SELECT d FROM days UNION ALL SELECT NULL", "date", {"2024-01-05", "null", "null"}},
       }) {
    auto r = run(c.sql);
    EXPECT_EQ(types(r), Strings{c.type}) << c.sql;
    EXPECT_EQ(column0(r), c.rows) << c.sql;
  }
}

TEST_F(ExecQueryTest, ValuesLists) {
  auto r = run("VALUES (1, 'a'), (NULL, 'b')");
  EXPECT_EQ(names(r), (Strings{"column1", "column2"}));
  EXPECT_EQ(types(r), (Strings{"int", "text"}));
  auto e = fail("VALUES (1), (2, 3)");
  EXPECT_EQ(e.code, "42601");
  EXPECT_EQ(e.message, "VALUES lists must all be the same length");
  // An evaluation error in a later row is reported before the length mismatch.
  EXPECT_EQ(fail("VALUES (1), (2, 1/0)").code, "22012");
}

}  // namespace

namespace {

// sum and avg keep an int sum, an exact sum and a float sum side by side; which one answers
// depends on every value seen, in any order.
TEST_F(ExecQueryTest, SumsOverMixedNumbers) {
  run("CREATE TABLE nums (id int PRIMARY KEY, i int, n numeric, f float)");
  run("INSERT INTO nums VALUES (1, 9223372036854775807, 0.5, 1.5), (2, 9223372036854775807, NULL, NULL),"
      " (3, 2, 0.25, NULL)");
  struct Case {
    std::string sql;
    Value want;
  };
  for (const Case& c : std::vector<Case>{
           {"SELECT sum(i) FROM nums WHERE id = 3", Value::integer(2)},
           // Past the int range and no numeric: still exact, as a numeric.
           {"SELECT sum(i) FROM nums", Value::numeric(Numeric::parse("18446744073709551616").value())},
           // Ints before and after a numeric, past the int range: exact.
           {"SELECT sum(CASE WHEN id = 1 THEN n ELSE i END) FROM nums",
            Value::numeric(Numeric::parse("9223372036854775809.5").value())},
           {"SELECT sum(CASE WHEN id = 3 THEN n ELSE i END) FROM nums",
            Value::numeric(Numeric::parse("18446744073709551614.25").value())},
           {"SELECT avg(CASE WHEN id = 3 THEN n ELSE i END) FROM nums WHERE id <> 2",
            Value::numeric(Numeric::parse("4611686018427387903.625").value())},
           // A float anywhere makes the float sum answer.
           {"SELECT sum(CASE WHEN id = 1 THEN f ELSE 1 END) FROM nums", Value::real(3.5)},
           {"SELECT count(n), count(*), min(n), max(i) FROM nums", Value::integer(2)},
       }) {
    auto r = run(c.sql);
    ASSERT_EQ(r.rows.size(), 1u) << c.sql;
    EXPECT_EQ(r.rows[0][0], c.want) << c.sql << " gave " << r.rows[0][0].to_text();
  }
  // An error in evaluating any row comes before the aggregate's own refusal of an earlier one.
  auto e = fail("SELECT sum(CASE WHEN id = 1 THEN 'x' ELSE 1 / (id - 2) END) FROM nums");
  EXPECT_EQ(e.code, "22012") << e.message;
  EXPECT_EQ(fail("SELECT sum(CASE WHEN id = 1 THEN 'x' ELSE 1 END) FROM nums").message, "sum and avg need numbers");
  // A numeric sum past 38 digits is out of range, not a refusal of its inputs.
  run("UPDATE nums SET n = 99999999999999999999999999999999999999 WHERE id = 1");
  for (const char* sql : {"SELECT sum(n) FROM nums", "SELECT avg(n) FROM nums"}) {
    e = fail(sql);
    EXPECT_EQ(e.code, "22003") << sql;
    EXPECT_EQ(e.message, "numeric value out of range") << sql;
  }
}

}  // namespace
