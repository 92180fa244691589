// Answers that psql users compared with PostgreSQL 15's: series over decimals, the variance
// family over exact inputs, the ordered-set aggregates, sums past 64 bits, IN over an empty
// subquery, arguments that COALESCE and comparisons with NULL never reach, identifier quoting,
// the refusals of other dialects' statements and the argument types an unknown function
// names. The expected values are PostgreSQL's.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <span>

#include "sql_fixture.hpp"

using namespace tarvik;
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

  // A statement, its rows as cells() shows them and its column names.
  struct NamedRows {
    std::string sql;
    std::vector<std::string> rows;
    std::vector<std::string> columns;
  };
  void expect_named_rows(std::span<const NamedRows> cases) {
    for (const NamedRows& c : cases) {
      auto r = run(c.sql);
      EXPECT_EQ(cells(r), c.rows) << c.sql;
      std::vector<std::string> names;
      for (const auto& col : r.columns) names.push_back(col.name);
      EXPECT_EQ(names, c.columns) << c.sql;
    }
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
      // Rows cut by LIMIT and OFFSET as they come, or kept as the best few under ORDER BY.
      {"SELECT x FROM generate_series(1, 100) x WHERE x % 7 = 0 ORDER BY x DESC LIMIT 3 OFFSET 1", {"91", "84", "77"}, ""},
      {"SELECT a, b FROM generate_series(1, 3) a, generate_series(1, 3) b WHERE a <> b ORDER BY b, a DESC LIMIT 4",
       {"3|1", "2|1", "3|2", "1|2"}, ""},
      {"SELECT id, x FROM v WHERE id > 2 ORDER BY id LIMIT 3 OFFSET 1", {"4|4", "5|5", "6|5"}, ""},
      {"SELECT x, id FROM v ORDER BY x DESC, id LIMIT 4", {"9|8", "7|7", "5|5", "5|6"}, ""},
      {"SELECT id * 10, x FROM v WHERE x >= 4 ORDER BY x, id DESC LIMIT 3 OFFSET 2", {"20|4", "60|5", "50|5"}, ""},
      {"SELECT v.id, g FROM v CROSS JOIN generate_series(1, 2) g ORDER BY v.id LIMIT 3 OFFSET 3", {"2|2", "3|1", "3|2"}, ""},
      {"SELECT count(*), sum(g) FROM generate_series(1, 1000) g WHERE g % 3 = 0", {"333|166833"}, ""},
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
    if (!c.type.empty() && !r.columns.empty()) {
      EXPECT_EQ(r.columns[0].type, c.type) << c.sql;
    }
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
      {"SELECT id INTO w FROM v", "0A000", "this SELECT clause is not supported yet"},
      {"DROP TRIGGER trg", "42601", "DROP TRIGGER name ON table"},
      {"DROP TRIGGER IF EXISTS trg; SELECT 1", "42601", "DROP TRIGGER name ON table"},
      {"CREATE INDEX ON v ((SELECT 1))", "0A000", "cannot use subquery in index expressions"},
      {"CREATE UNIQUE INDEX ON v (x, (SELECT 1))", "0A000", "cannot use subquery in index expressions"},
      {"SELECT FROM WHERE", "42601", ""},
  };
  for (const Case& c : cases) {
    auto r = db->run_sql(admin, c.sql, {});
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error().code, c.code) << c.sql << ": " << r.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.sql;
    }
  }
}

// An unknown function names the types of its arguments as psql shows them: columns by their
// declared types, wherever the call stands; where a type is not known, no list is guessed.
TEST_F(PostgresAnswers, UnknownFunctionsNameTheirArgumentTypes) {
  run("CREATE TABLE ty (a int PRIMARY KEY, b text, c varchar(10), d bigint, n numeric(10, 2),"
      " ts timestamp with time zone, s serial, ci citext)");
  struct Case {
    std::string sql, message;
  };
  const Case cases[] = {
      {"SELECT pos2(a, b, 1) FROM ty", "function pos2(integer, text, integer) does not exist"},
      {"SELECT nope(c, d, n, ts, s, f) FROM ty, v", "function nope(character varying, bigint, numeric, timestamp with"
                                                    " time zone, integer, double precision) does not exist"},
      {"SELECT nope(t.b, 'x', NULL) FROM ty t JOIN v ON v.id = t.a", "function nope(text, unknown, unknown) does not exist"},
      {"SELECT a FROM ty WHERE nope(b)", "function nope(text) does not exist"},
      {"DELETE FROM ty WHERE nope(a, c)", "function nope(integer, character varying) does not exist"},
      {"UPDATE ty SET b = nope(d) WHERE a = 1", "function nope(bigint) does not exist"},
      // Types the scope does not know: an extension's type, an expression, a derived table's column.
      {"SELECT nope(ci) FROM ty", "function nope() does not exist"},
      {"SELECT nope(a + 1, b) FROM ty", "function nope() does not exist"},
      {"SELECT nope(x) FROM (SELECT a AS x FROM ty) s", "function nope() does not exist"},
  };
  for (const Case& c : cases) {
    auto r = db->run_sql(admin, c.sql, {});
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error().code, "42883") << c.sql << ": " << r.error().message;
    EXPECT_EQ(r.error().message, c.message) << c.sql;
  }
}

// A stored infinity reads back as itself, not as NaN.
TEST_F(PostgresAnswers, FloatInfinitiesAreKept) {
  run("CREATE TABLE fl (id int PRIMARY KEY, f float)");
  run("INSERT INTO fl VALUES (1, 'Infinity'), (2, '-Infinity'), (3, 'NaN'), (4, 1e308 * 10)");
  EXPECT_EQ(cells(run("SELECT f FROM fl ORDER BY id")), (std::vector<std::string>{"inf", "-inf", "NaN", "inf"}));
  // NaN sorts above every number, as in PostgreSQL.
  EXPECT_EQ(cells(run("SELECT count(*) FROM fl WHERE f > 1e308")), std::vector<std::string>{"3"});
  EXPECT_EQ(cells(run("SELECT count(*) FROM fl WHERE f = 'Infinity'")), std::vector<std::string>{"2"});
}

// Forms the engine serves that PostgreSQL's grammar lacks read as the flags they stand for.
TEST_F(PostgresAnswers, FormsBeyondTheGrammar) {
  run("CREATE VIEW IF NOT EXISTS v AS SELECT 1 AS one");  // v is a table: nothing changes
  EXPECT_EQ(cells(run("SELECT count(*) FROM v")), std::vector<std::string>{"8"});
  run("CREATE VIEW w1 AS SELECT 1 AS one");
  run("CREATE OR REPLACE VIEW IF NOT EXISTS w2 AS SELECT 2 AS two");
  run("CREATE VIEW IF NOT EXISTS w1 AS SELECT 3 AS three");
  EXPECT_EQ(cells(run("SELECT one, two FROM w1, w2")), std::vector<std::string>{"1|2"});
  run("CREATE OR REPLACE MATERIALIZED VIEW m AS SELECT 5 AS five");
  EXPECT_EQ(cells(run("SELECT five FROM m")), std::vector<std::string>{"5"});
  EXPECT_EQ(fail("CREATE OR REPLACE MATERIALIZED VIEW m AS SELECT 6 AS six").code, "42P07");
  run("CREATE INDEX ON v (x)");
  run("CREATE INDEX IF NOT EXISTS ON v (x)");
  run("CREATE UNIQUE INDEX CONCURRENTLY IF NOT EXISTS ON v (id, x)");
  // A slip elsewhere in such a statement is still reported where it is.
  EXPECT_EQ(fail("CREATE VIEW IF NOT EXISTS w3 AS SELEC 1").message, "syntax error: at or near \"SELEC\"");
}

// Outer columns of a subquery are bound by name, and nothing fails for a value an outer
// column does not hold.
TEST_F(PostgresAnswers, SubqueriesBindOuterColumns) {
  run("CREATE TABLE d (id int PRIMARY KEY, \"x.y\" int)");
  run("INSERT INTO d VALUES (1, 41)");
  run("CREATE FUNCTION must(a int) RETURNS int LANGUAGE plpgsql AS $$ BEGIN IF a IS NULL THEN"
      " RAISE EXCEPTION 'no value'; END IF; RETURN a; END $$");
  EXPECT_EQ(cells(run("SELECT (SELECT \"x.y\" + 1) FROM d")), std::vector<std::string>{"42"});
  // 8 / coalesce(x, 0) divides by zero only for a NULL; x is never 0.
  EXPECT_EQ(cells(run("SELECT (SELECT count(*) FROM v WHERE v.id = 8 / coalesce(o.x, 0)) FROM v o WHERE o.id = 1")),
            std::vector<std::string>{"1"});
  // A failure that the real rows cause still fails the statement.
  EXPECT_EQ(fail("SELECT (SELECT 1 / (o.x - 2)) FROM v o WHERE o.id = 1").code, "22012");
  EXPECT_EQ(fail("SELECT (SELECT nosuch FROM v i WHERE i.id = o.id) FROM v o").code, "42703");

  struct Case {
    std::string sql;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      // Dividing by an outer column that is never zero, with a second outer column after it.
      {"SELECT o.id, (SELECT i.id FROM v i WHERE i.x = 8 / coalesce(o.x, 0) AND i.id <> o.id ORDER BY i.id LIMIT 1)"
       " FROM v o ORDER BY o.id",
       {"1|2", "2|1", "3|1", "4|1", "5|", "6|", "7|", "8|"}},
      // "x.y" is one name: d's column, not y of the relation x.
      {"SELECT (SELECT \"x.y\" + 1), (SELECT d.\"x.y\" FROM v x WHERE x.id = 1) FROM d, (SELECT 7 AS y) x", {"42|41"}},
      // x.x names the outer relation x, not a field of the inner column x; the same one level further in.
      {"SELECT x.id, (SELECT count(*) FROM v i WHERE i.x = x.x), (SELECT count(*) FROM v i WHERE EXISTS"
       " (SELECT 1 FROM v j WHERE j.id = i.id AND j.x < x.x)) FROM v x ORDER BY x.id",
       {"1|1|0", "2|3|1", "3|3|1", "4|3|1", "5|2|4", "6|2|4", "7|1|6", "8|1|7"}},
      // Two levels deep: the innermost query reads o from two levels out and a from one.
      {"SELECT o.id, (SELECT count(*) FROM v a WHERE a.id < o.id AND EXISTS"
       " (SELECT 1 FROM v b WHERE b.x = a.x + o.x - o.x AND b.id > o.id)) FROM v o ORDER BY o.id",
       {"1|0", "2|0", "3|1", "4|0", "5|0", "6|0", "7|0", "8|0"}},
      // In WHERE: EXISTS, IN and a scalar.
      {"SELECT id FROM v o WHERE EXISTS (SELECT 1 FROM v i WHERE i.x = o.x AND i.id <> o.id) ORDER BY id",
       {"2", "3", "4", "5", "6"}},
      {"SELECT id FROM v o WHERE o.x IN (SELECT i.x + 1 FROM v i WHERE i.id < o.id) ORDER BY id", {"5", "6"}},
      {"SELECT id FROM v o WHERE o.x > (SELECT avg(x) FROM v i WHERE i.id < o.id) ORDER BY id",
       {"2", "3", "4", "5", "6", "7", "8"}},
      // In the select list.
      {"SELECT id, EXISTS (SELECT 1 FROM v i WHERE i.x = o.x + 1), o.x NOT IN (SELECT i.x FROM v i WHERE i.id > o.id),"
       " (SELECT max(i.id) FROM v i WHERE i.x = o.x) FROM v o ORDER BY id",
       {"1|false|true|1", "2|true|false|4", "3|true|false|4", "4|true|true|4", "5|false|false|6", "6|false|true|6",
        "7|false|true|7", "8|false|true|8"}},
      // Over groups: in HAVING and in a grouped select list, reading the grouped column.
      {"SELECT x, count(*) FROM v o GROUP BY x HAVING count(*) > (SELECT count(*) FROM v i WHERE i.x > o.x) ORDER BY x",
       {"9|1"}},
      {"SELECT x, (SELECT count(*) FROM v i WHERE i.x < o.x), EXISTS (SELECT 1 FROM v i WHERE i.x = o.x + 1)"
       " FROM v o GROUP BY x ORDER BY x",
       {"2|0|false", "4|1|true", "5|4|false", "7|6|false", "9|7|false"}},
      {"SELECT x FROM v o GROUP BY x HAVING EXISTS (SELECT 1 FROM v i WHERE i.x = o.x * 2)"
       " OR o.x IN (SELECT i.x - 2 FROM v i) ORDER BY x",
       {"2", "5", "7"}},
      // Derived tables inside the subquery see the outer query too; their own columns stay theirs.
      {"SELECT id, (SELECT s2.z FROM (SELECT o.x * 10 AS z) s2), (SELECT max(w.x) FROM (SELECT x FROM v"
       " WHERE v.id < o.id) w) FROM v o WHERE id <= 3 ORDER BY id",
       {"1|20|", "2|40|2", "3|40|4"}},
      // Nothing runs before the outer rows do: no function sees a NULL it was never given.
      {"SELECT id, (SELECT must(o.x)) FROM v o WHERE id <= 2 ORDER BY id", {"1|2", "2|4"}},
      {"SELECT id, (SELECT count(*) FROM generate_series(1, o.x) g WHERE g > 3) FROM v o WHERE id <= 3 ORDER BY id",
       {"1|0", "2|1", "3|1"}},
  };
  for (const Case& c : cases) {
    auto r = db->run_sql(admin, c.sql, {});
    ASSERT_TRUE(r.has_value()) << c.sql << ": " << r.error().code << " " << r.error().message;
    EXPECT_TRUE(same_rows(cells(*r), c.rows)) << c.sql << "\n  gave " << joined(cells(*r));
  }
}

// A function with OUT arguments or returning a table's row type, and a procedure with an INOUT
// argument, as psql shows them.
TEST_F(PostgresAnswers, RowsThatRoutinesReturn) {
  run("CREATE FUNCTION stats(n int, OUT sq int, OUT label text) LANGUAGE sql AS $$ SELECT n * n, 'n' || n $$");
  run("CREATE TABLE pt (k int PRIMARY KEY, name text)");
  run("CREATE FUNCTION prow(n int) RETURNS pt LANGUAGE sql AS $$ SELECT n, 'r' || n $$");
  run("CREATE PROCEDURE move(a int, b int, INOUT amount int) LANGUAGE plpgsql AS $$ BEGIN amount := amount + a + b;"
      " END $$");
  const NamedRows cases[] = {
      {"SELECT (stats(3)).label, (stats(3)).sq", {"n3|9"}, {"label", "sq"}},
      {"SELECT stats(3)", {"(9,n3)"}, {"stats"}},
      {"SELECT (stats(3)).*", {"9|n3"}, {"sq", "label"}},
      {"SELECT x, (stats(x)).* FROM generate_series(1, 2) x ORDER BY x DESC", {"2|4|n2", "1|1|n1"}, {"x", "sq", "label"}},
      {"SELECT (prow(4)).*, prow(5)", {"4|r4|(5,r5)"}, {"k", "name", "prow"}},
      {"CALL move(1, 2, 30)", {"33"}, {"amount"}},
  };
  expect_named_rows(cases);
  // Only a call of a function that returns a row expands.
  EXPECT_EQ(fail("SELECT (abs(1)).*").code, "0A000");
}

// A function that returns one value stands in FROM for a one-row table whose column bears
// its name, as ORMs ask for the schema at connect ("SELECT * FROM current_schema()").
TEST_F(PostgresAnswers, ScalarFunctionsInFrom) {
  const NamedRows cases[] = {
      {"SELECT * FROM current_schema()", {"public"}, {"current_schema"}},
      {"SELECT * FROM pg_catalog.current_schema()", {"public"}, {"current_schema"}},
      {"SELECT s FROM current_schema() s", {"public"}, {"s"}},
      {"SELECT t.x FROM upper('ab') AS t(x)", {"AB"}, {"x"}},
      {"SELECT * FROM abs(-2) a, generate_series(1, 2) g ORDER BY g", {"2|1", "2|2"}, {"a", "g"}},
      {"SELECT * FROM nullif(1, 1)", {""}, {"nullif"}},
  };
  expect_named_rows(cases);
  EXPECT_EQ(fail("SELECT * FROM no_such_function()").code, "42883");
  // An aggregate or a window function is not a table.
  EXPECT_NE(fail("SELECT * FROM count(1)").code, "");
}

TEST_F(PostgresAnswers, ExplainOfAnyStatementNamesIt) {
  auto r = run("EXPLAIN CREATE TABLE t2 (a int)");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0].to_text(), "Utility statement: CREATE TABLE t2");
  // Nothing was created.
  EXPECT_EQ(fail("SELECT * FROM t2").code, "42P01");
}

}  // namespace
