// Queries over stored tables and FROM subqueries: the select list over a scope, grouping
// and aggregates, ORDER BY over columns that are not output, DISTINCT, type names and
// RETURNING results.

#include <gtest/gtest.h>

#include "sql_fixture.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

using Strings = std::vector<std::string>;

// Every row as "v1|v2|..." ("null" for NULL).
Strings rows_of(const StatementResult& r) {
  Strings out;
  for (const auto& row : r.rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += "|";
      // Values are joined without escaping, so the text 'null' and a NULL look alike here, and so
      // do a "|" inside a text and a column boundary. Test data that must tell these apart needs
      // another check, such as a count.
      line += row[i].is_null() ? "null" : row[i].to_text();
    }
    out.push_back(line);
  }
  return out;
}

Strings names(const StatementResult& r) {
  Strings out;
  for (const auto& c : r.columns) out.push_back(c.name);
  return out;
}

Strings types(const StatementResult& r) {
  Strings out;
  for (const auto& c : r.columns) out.push_back(c.type);
  return out;
}

// Each test begins with t and u created but empty, and adds the rows it needs itself. Several
// error tests rely on this emptiness, so rows added in SetUp would change what they prove.
class ExecQueryTables : public SqlTest {
 protected:
  void SetUp() override {
    SqlTest::SetUp();
    run("CREATE TABLE t (a int, b text)");
    run("CREATE TABLE u (a int, c float)");
  }
  // The insertion order matters: the key 2 comes first and returns in the third row with another
  // key in between, so group order differs from sorted order. The NULL key checks null handling,
  // and the distinct b values let a test name a single row.
  void fill_t() { run("INSERT INTO t VALUES (2, 'x'), (1, 'y'), (2, 'z'), (NULL, 'w')"); }
};

TEST_F(ExecQueryTables, GroupsComeInOrderOfTheirFirstRows) {
  fill_t();
  // Row (2, 'x') opens the first group and (2, 'z') joins it later, giving 2|2 ahead of 1|1. The
  // NULL key forms a group of its own instead of being dropped.
  EXPECT_EQ(rows_of(run("SELECT a, count(*) FROM t GROUP BY a")), (Strings{"2|2", "1|1", "null|1"}));
  // GROUP BY accepts the output name k, which stands for a + 1, so the keys 2, 1 and NULL become
  // 3, 2 and NULL. The next statements do the same with output positions, counted after the star
  // is expanded.
  EXPECT_EQ(rows_of(run("SELECT a + 1 AS k, count(*) FROM t GROUP BY k")), (Strings{"3|2", "2|1", "null|1"}));
  EXPECT_EQ(rows_of(run("SELECT a AS k FROM t GROUP BY 1 ORDER BY 1")), (Strings{"1", "2", "null"}));
  EXPECT_EQ(run("SELECT * FROM t GROUP BY 1, 2").row_count, 4u);
  // The aggregate's own ORDER BY sorts inside the group, so z is joined before x although x was
  // inserted first. HAVING then drops the groups for 1 and NULL, which hold one row each.
  EXPECT_EQ(rows_of(run("SELECT a, string_agg(b, ',' ORDER BY b DESC) FROM t GROUP BY a HAVING count(*) > 1")),
            (Strings{"2|z,x"}));
  EXPECT_EQ(rows_of(run("SELECT count(*) FROM t WHERE a > 1 ORDER BY 1")), (Strings{"2"}));
}

TEST_F(ExecQueryTables, EmptyInputGrouping) {
  // An aggregate query without GROUP BY has one group even over no rows. Both counts answer 0
  // there, while the other aggregates, having seen no value, answer NULL. With GROUP BY, as in the
  // statement below, no rows means no groups and so no output.
  EXPECT_EQ(rows_of(run("SELECT count(*), count(a), sum(a), avg(a), min(b), max(b), string_agg(b, ','), "
                        "json_agg(a), bool_and(a > 0) FROM t")),
            (Strings{"0|0|null|null|null|null|null|null|null"}));
  EXPECT_EQ(run("SELECT a, count(*) FROM t GROUP BY a").row_count, 0u);
}

TEST_F(ExecQueryTables, GroupingErrors) {
  struct Case {
    std::string sql;
    std::string code;
    std::string message;
  };
  // The text starts with the quote that closes the column name, so each case supplies the message
  // up to and including the bare name, as in column "a.
  const std::string must = "\" must appear in the GROUP BY clause or be used in an aggregate function";
  // Neither t nor u holds a row yet, so these refusals have to come from the query's form and not
  // from evaluating data. Filling the tables before this loop would let an error raised per row
  // pass unnoticed.
  for (const Case& c : std::vector<Case>{
           {"SELECT a, count(*) FROM t", "42803", "column \"a" + must},
           {"SELECT a FROM t ORDER BY count(*)", "42803", "column \"a" + must},
           {"SELECT * FROM t GROUP BY a", "42803", "column \"b" + must},
           {"SELECT a FROM t, u GROUP BY a", "42702", "column reference \"a\" is ambiguous"},
           {"SELECT a, b AS a FROM t GROUP BY a, b", "42702", "ORDER BY \"a\" is ambiguous"},
           {"SELECT a, b FROM t GROUP BY 3", "42601", "ORDER BY position 3 is not in select list"},
           {"SELECT max(count(*)) FROM t", "42803", "aggregate calls cannot be nested"},
           {"SELECT a FROM t WHERE count(*) > 1", "42803", "aggregate functions are not allowed in WHERE"},
           {"SELECT a FROM t WHERE row_number() OVER () IN (SELECT a FROM u)", "42P20",
            "window functions are not allowed in WHERE"},
       }) {
    auto e = fail(c.sql);
    EXPECT_EQ(e.code, c.code) << c.sql;
    EXPECT_EQ(e.message, c.message) << c.sql;
  }
  // A subquery's aggregate and window calls belong to the subquery.
  EXPECT_EQ(run("SELECT a FROM t WHERE a > (SELECT count(*) FROM u)").row_count, 0u);
  fill_t();
  // The stored values 5 and 6 match nothing in t.a, while the row numbers over these two rows are
  // 1 and 2. The matches for x, y and z therefore show that the window result was compared, not
  // the column. The row w drops out because its key is NULL.
  run("INSERT INTO u VALUES (5, 1), (6, 2)");
  EXPECT_EQ(rows_of(run("SELECT b FROM t WHERE a IN (SELECT row_number() OVER () FROM u) ORDER BY b")),
            (Strings{"x", "y", "z"}));
  EXPECT_EQ(rows_of(run("SELECT b FROM t WHERE EXISTS (SELECT 1 FROM (SELECT a, row_number() OVER (ORDER BY a) AS n "
                        "FROM u) r WHERE r.n = t.a) ORDER BY b")),
            (Strings{"x", "y", "z"}));
}

// A subquery over a grouped query runs once per group: it may read the outer columns the
// group fixes, and every column inside an aggregate's arguments, but no other outer column,
// whose value would come from one row of the group picked by chance.
TEST_F(ExecQueryTables, SubqueriesOverGroupsReadOnlyGroupedColumns) {
  fill_t();
  // Key 2 has two rows here, key 1 has one and NULL has none, which gives the correlated counts 2,
  // 1 and 0. Each b is one character long, so u.c > length(t.b) holds for 1.5 and 2.5 and the
  // count inside max is 2 in each group.
  run("INSERT INTO u VALUES (2, 0.5), (2, 1.5), (1, 2.5)");
  struct Case {
    std::string sql;
    Strings want;
  };
  for (const Case& c : std::vector<Case>{
           {"SELECT a, (SELECT count(*) FROM u WHERE u.a = t.a) FROM t GROUP BY a", {"2|2", "1|1", "null|0"}},
           {"SELECT t.a FROM t GROUP BY t.a HAVING EXISTS (SELECT 1 FROM u WHERE u.a = t.a) ORDER BY 1", {"1", "2"}},
           {"SELECT a, max((SELECT count(*) FROM u WHERE u.c > length(t.b))) FROM t GROUP BY a", {"2|2", "1|2", "null|2"}},
           {"SELECT count(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a = t.a)", {"3"}},
       })
    EXPECT_EQ(rows_of(run(c.sql)), c.want) << c.sql;
  // The ungrouped column is read from the select list, HAVING and ORDER BY, from a query with no
  // GROUP BY, from inside the subquery's own aggregate and over a join. Grouping by a + 1 fixes
  // that expression alone, so reading a by itself is still refused.
  for (const std::string sql : {
           "SELECT a, (SELECT t.b) FROM t GROUP BY a",
           "SELECT count(*), (SELECT count(*) FROM u WHERE u.a = t.a) FROM t",
           "SELECT a FROM t GROUP BY a HAVING EXISTS (SELECT 1 FROM u WHERE u.c > length(t.b))",
           "SELECT a, count(*) FROM t GROUP BY a ORDER BY (SELECT t.b)",
           "SELECT a, (SELECT max(t.b) FROM u) FROM t GROUP BY a",
           "SELECT a + 1, (SELECT count(*) FROM u WHERE u.a = t.a) FROM t GROUP BY a + 1",
           "SELECT t.a, (SELECT t.b) FROM t JOIN u ON t.a = u.a GROUP BY t.a",
       }) {
    auto e = fail(sql);
    EXPECT_EQ(e.code, "42803") << sql;
    // The column named differs from case to case, so the loop compares just the start of the
    // message. The check after the loop pins one message in full, including the qualified name
    // t.b.
    EXPECT_TRUE(e.message.starts_with("subquery uses ungrouped column \"")) << sql << ": " << e.message;
  }
  EXPECT_EQ(fail("SELECT a, (SELECT t.b) FROM t GROUP BY a").message,
            "subquery uses ungrouped column \"t.b\" from outer query");
}

TEST_F(ExecQueryTables, AggregateValues) {
  struct Case {
    std::string select;  // over v(x) or v(x, y)
    std::string values;
    std::string want;
    std::string type;
  };
  // Numbers compare by value across kinds, so 1 and 1.0::float count as one distinct value. An int
  // sum past the int range turns numeric, and a float among the inputs makes the result float. In
  // string_agg(x, y) each row's separator goes before its own value: the first row's '-' is
  // unused, a NULL separator adds nothing and '+' precedes c, giving ab+c. For json_object_agg the
  // last value of a repeated key stays.
  for (const Case& c : std::vector<Case>{
           {"count(DISTINCT x)", "(1), (1.0::float), (NULL), (2)", "2", "int"},
           {"sum(x) FILTER (WHERE x > 1)", "(1), (2), (NULL), (3)", "5", "int"},
           {"sum(x)", "(9223372036854775807), (1)", "9223372036854775808", "numeric"},
           {"sum(x)", "(1), (2.5::numeric)", "3.5", "numeric"},
           {"sum(x)", "(1), (2.5::numeric), (1.0::float)", "4.5", "float"},
           {"avg(x)", "(1), (2)", "1.5", "numeric"},
           {"sum(x)", "('1.5')", "1.5", "float"},
           {"min(x)", "(3), (NULL), (1), (2)", "1", "int"},
           {"max(x)", "('b'), ('c'), ('a')", "c", "text"},
           {"string_agg(x, ', ' ORDER BY x DESC)", "('a'), (NULL), ('c'), ('b')", "c, b, a", "text"},
           {"string_agg(x, y)", "('a', '-'), ('b', NULL), ('c', '+')", "ab+c", "text"},
           {"json_agg(x)", "(1), (NULL)", "[1,null]", "json"},
           {"json_object_agg(x, y)", "('b', 1), ('a', 1), ('b', 2)", "{\"a\":1,\"b\":2}", "json"},
           {"bool_and(x)", "(true), (NULL), (false)", "false", "bool"},
           {"bool_or(x)", "(false), (NULL), (true)", "true", "bool"},
           {"sum(x)", "('[1,2]'::vector), ('[3,4]'::vector)", "[4,6]", "vector"},
           {"avg(x)", "(NULL), ('[2,4]'::vector)", "[2,4]", "vector"},
       }) {
    // The alias list gets a second column just when the call ends in the arguments x and y. A new
    // case that reads y in another spelling would not match this search, and its y would name no
    // column.
    bool two = c.select.find("x, y)") != std::string::npos;
    std::string sql = "SELECT " + c.select + " FROM (VALUES " + c.values + ") AS v(" + (two ? "x, y" : "x") + ")";
    auto r = run(sql);
    EXPECT_EQ(rows_of(r), Strings{c.want}) << sql;
    EXPECT_EQ(types(r), Strings{c.type}) << sql;
  }
}

TEST_F(ExecQueryTables, AggregateErrors) {
  struct Case {
    std::string select;
    std::string values;
    std::string code;
    std::string message;
  };
  // The order of the values decides the message: a number after a vector and a vector after a
  // number are refused in different words, each naming the later value as the one that does not
  // fit.
  for (const Case& c : std::vector<Case>{
           {"sum(x)", "('x')", "42804", "sum and avg need numbers"},
           {"sum(x)", "('[1,2]'::vector), ('[1,2,3]'::vector)", "22000", "different vector dimensions 2 and 3"},
           {"sum(x)", "('[1,2]'::vector), (1)", "42804", "cannot add a number to vectors"},
           {"avg(x)", "(1), ('[1,2]'::vector)", "42804", "cannot add a vector to numbers"},
           {"json_object_agg(x, 1)", "(NULL)", "22023", "field name must not be null"},
       }) {
    std::string sql = "SELECT " + c.select + " FROM (VALUES " + c.values + ") AS v(x)";
    auto e = fail(sql);
    EXPECT_EQ(e.code, c.code) << sql;
    EXPECT_EQ(e.message, c.message) << sql;
  }
}

// Rows of a join go into their groups as the join makes them when the keys and the
// aggregate arguments are plain columns; padded rows, null keys, HAVING and an empty side must
// come out as over the joined rows in full.
TEST_F(ExecQueryTables, JoinedRowsIntoGroups) {
  fill_t();
  // Each of the two t rows with key 2 meets both u rows with key 2, so the inner join has four
  // pairs and their sum of c is 8. Key 3 and both NULL keys find no partner under equality, since
  // NULL equals nothing.
  run("INSERT INTO u VALUES (2, 1.5), (2, 2.5), (3, 0.5), (NULL, 9)");
  run("CREATE TABLE e (a int)");
  struct Case {
    std::string sql;
    Strings want;
  };
  // A padded row counts in count(*) but not in count(u.a), hence 1|1|0|null|y for key 1. Grouped
  // by u.a, the padded rows of y and w share the NULL group, which has 2 rows. In the cross join,
  // each u row meets four t rows whose a values sum to 5, so the two u rows with key 2 give 8 and
  // 10.
  for (const Case& c : std::vector<Case>{
           {"SELECT t.b, count(*), sum(u.c), min(u.a) FROM t JOIN u ON t.a = u.a GROUP BY t.b",
            {"x|2|4|2", "z|2|4|2"}},
           {"SELECT t.a, count(*), count(u.a), sum(u.c), max(t.b) FROM t LEFT JOIN u ON t.a = u.a GROUP BY t.a",
            {"2|4|4|8|z", "1|1|0|null|y", "null|1|0|null|w"}},
           {"SELECT u.a, count(*) FROM t LEFT JOIN u ON t.a = u.a GROUP BY u.a", {"2|4", "null|2"}},
           {"SELECT t.a, count(*) FROM t LEFT JOIN u ON t.a = u.a GROUP BY t.a HAVING count(u.a) = 0",
            {"1|1", "null|1"}},
           {"SELECT t.a, count(*) FROM t LEFT JOIN u ON t.a = u.a GROUP BY t.a HAVING t.a > 1", {"2|4"}},
           {"SELECT DISTINCT count(*) FROM t LEFT JOIN u ON t.a = u.a GROUP BY t.b ORDER BY 1", {"1", "2"}},
           {"SELECT count(*), sum(t.a), count(e.a) FROM t JOIN e ON t.a = e.a", {"0|null|0"}},
           {"SELECT count(*), sum(u.c) FROM t JOIN u ON t.a = u.a", {"4|8"}},
           {"SELECT e.a, count(*) FROM t JOIN e ON t.a = e.a GROUP BY e.a", {}},
           {"SELECT t.a, count(e.a), count(*) FROM t LEFT JOIN e ON t.a = e.a GROUP BY t.a",
            {"2|0|2", "1|0|1", "null|0|1"}},
           {"SELECT t.b, count(*) FROM t JOIN u ON t.a = u.a GROUP BY t.b ORDER BY 1 DESC LIMIT 1", {"z|2"}},
           // Keys of the right side only: a right row's group is found once for all its pairs.
           {"SELECT u.c, count(*) FROM t JOIN u ON t.a < u.a GROUP BY u.c", {"0.5|3", "1.5|1", "2.5|1"}},
           {"SELECT u.a, count(*), sum(t.a) FROM t CROSS JOIN u GROUP BY u.a", {"2|8|10", "3|4|5", "null|4|5"}},
           {"SELECT u.a, count(*), sum(t.a) FROM t, u GROUP BY u.a", {"2|8|10", "3|4|5", "null|4|5"}},
       })
    EXPECT_EQ(rows_of(run(c.sql)), c.want) << c.sql;
  EXPECT_EQ(fail("SELECT t.a, sum(t.b) FROM t JOIN u ON t.a = u.a GROUP BY t.a").code, "42804");
  EXPECT_EQ(fail("SELECT t.b, count(*) FROM t JOIN u ON t.a = u.a GROUP BY t.a").code, "42803");
}

// Rows whose texts differ only in where a value ends and the next begins are told apart by
// every operation that keys rows by their values, whatever bytes the texts hold.
TEST_F(ExecQueryTables, KeysOfSeveralTextsKeepTheirBounds) {
  run("CREATE TABLE p (x text, y text)");
  // Joined with the bytes \x01s between the columns, both kinds of row would give the same string,
  // a\x01sb\x01sc, so a key built that way would merge them. The backslash is doubled so that SQL
  // decodes the escape, not C++. The second row is stored twice so that a correct grouping counts
  // 1 and 2, where a merged one would count 3.
  run("INSERT INTO p VALUES (E'a\\x01sb', 'c'), ('a', E'b\\x01sc'), ('a', E'b\\x01sc')");
  EXPECT_EQ(rows_of(run("SELECT count(*) FROM p GROUP BY x, y")), (Strings{"1", "2"}));
  EXPECT_EQ(rows_of(run("SELECT count(*) FROM (SELECT DISTINCT x, y FROM p) AS d")), (Strings{"2"}));
  EXPECT_EQ(rows_of(run("SELECT count(*) FROM (SELECT x, y FROM p WHERE y = 'c' INTERSECT "
                        "SELECT x, y FROM p WHERE y <> 'c') AS i")),
            (Strings{"0"}));
  EXPECT_EQ(rows_of(run("SELECT count(*) OVER (PARTITION BY x, y) FROM p ORDER BY 1")), (Strings{"1", "2", "2"}));
}

// An aggregate's error is held until its group is finished: the first group's error wins
// over a later group's, whichever row came first, and a HAVING error of an earlier group
// over both.
TEST_F(ExecQueryTables, GroupErrorsComeInGroupOrder) {
  struct Case {
    std::string sql;
    std::string code;
  };
  // In the first case group 2 meets its bad text in the second row, before group 1 meets its
  // dimension mismatch in the third, yet group 1's 22000 is reported. In the second case group 1
  // has one row, so HAVING divides by 1 - 1. The third case swaps the kinds of error of the first:
  // group 2 fails a row earlier, and group 1's 42804 still wins.
  for (const Case& c : std::vector<Case>{
           {"SELECT k, sum(x) FROM (VALUES (1, '[1,2]'::vector), (2, 'x'), (1, '[1,2,3]'::vector)) AS v(k, x) "
            "GROUP BY k",
            "22000"},
           {"SELECT k, count(*), sum(x) FROM (VALUES (1, 1), (2, 1), (2, 2)) AS v(k, x) GROUP BY k "
            "HAVING 1 / (count(*) - 1) > 0",
            "22012"},
           {"SELECT k, sum(x) FROM (VALUES (1, '1'), (2, '[1]'::vector), (2, '[1,2]'::vector), (1, 'y')) AS v(k, x) "
            "GROUP BY k",
            "42804"},
       }) {
    EXPECT_EQ(fail(c.sql).code, c.code) << c.sql;
  }
}

TEST_F(ExecQueryTables, PlainSelect) {
  fill_t();
  // Descending order puts NULL first, so w leads. The second key b then settles the tie between x
  // and z, which share a = 2.
  EXPECT_EQ(rows_of(run("SELECT b FROM t ORDER BY a DESC, b")), (Strings{"w", "x", "z", "y"}));
  EXPECT_EQ(rows_of(run("SELECT DISTINCT a FROM t ORDER BY a DESC")), (Strings{"null", "2", "1"}));
  EXPECT_EQ(run("SELECT ALL a FROM t WHERE a = 2").row_count, 2u);
  EXPECT_EQ(run("SELECT a FROM t WHERE NULL").row_count, 0u);
  EXPECT_EQ(rows_of(run("SELECT a, a FROM t WHERE a = 1 ORDER BY a")), (Strings{"1|1"}));
  // Two outputs may share a name in ORDER BY when both are the same column, and t.a and a are. The
  // next statement gives the name x to two different columns, and there the reference is
  // ambiguous.
  EXPECT_EQ(rows_of(run("SELECT t.a AS x, a AS x FROM t WHERE a = 1 ORDER BY x")), (Strings{"1|1"}));
  auto e = fail("SELECT a AS x, b AS x FROM t ORDER BY x");
  EXPECT_EQ(e.message, "ORDER BY \"x\" is ambiguous");
}

TEST_F(ExecQueryTables, WindowFunctions) {
  struct Case {
    std::string select;  // over v(x, y) in input order
    std::string values;
    Strings want;
  };
  // The two rows with x = 10 are peers when ordering by x, while y is unique and orders the rows
  // fully. Cases ordered by x thus test peer handling, and cases ordered by y test row positions.
  const std::string ties = "(10, 1), (10, 2), (20, 3)";
  // Seven rows do not divide evenly into three buckets. The extra row goes to the first one, for
  // sizes 3, 2 and 2.
  const std::string seven = "(1, 1), (2, 1), (3, 1), (4, 1), (5, 1), (6, 1), (7, 1)";
  // The default frame takes in the current row's peers, so sum(y) ordered by x gives 3, 3, 6,
  // where the ROWS frame gives 1, 3, 6. A negative lag offset looks ahead, and a NULL offset
  // answers NULL even when a default is given. EXCLUDE TIES drops the peers but keeps the row
  // itself: from the total 6 the first row loses 2, the second loses 1 and the third loses
  // nothing, giving 4, 5, 6.
  for (const Case& c : std::vector<Case>{
           {"rank() OVER (ORDER BY x)", ties, {"1", "1", "3"}},
           {"dense_rank() OVER (ORDER BY x)", ties, {"1", "1", "2"}},
           {"percent_rank() OVER (ORDER BY x)", ties, {"0", "0", "1"}},
           {"row_number() OVER (ORDER BY x DESC)", ties, {"2", "3", "1"}},
           {"cume_dist() OVER (PARTITION BY x)", ties, {"1", "1", "1"}},
           {"ntile(3) OVER (ORDER BY x)", seven, {"1", "1", "1", "2", "2", "3", "3"}},
           {"ntile(10) OVER ()", "(1, 1), (2, 2), (3, 3), (4, 4)", {"1", "2", "3", "4"}},
           {"ntile(NULL) OVER ()", "(1, 1), (2, 2)", {"null", "null"}},
           {"lag(x) OVER (ORDER BY y)", ties, {"null", "10", "10"}},
           {"lag(x, 1, 0) OVER (ORDER BY y)", ties, {"0", "10", "10"}},
           {"lag(x, -1) OVER (ORDER BY y)", ties, {"10", "20", "null"}},
           {"lag(x, NULL, 5) OVER (ORDER BY y)", ties, {"null", "null", "null"}},
           {"lead(x, 2, y) OVER (ORDER BY y)", ties, {"20", "2", "3"}},
           {"sum(y) OVER (ORDER BY x)", ties, {"3", "3", "6"}},
           {"sum(y) OVER (ORDER BY x ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)", ties, {"1", "3", "6"}},
           {"count(*) OVER (ORDER BY y ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING)", "(1, 1), (1, 2), (1, 3), (1, 4)",
            {"2", "3", "3", "2"}},
           {"count(*) FILTER (WHERE y > 1) OVER (ORDER BY y ROWS BETWEEN 2 PRECEDING AND 1 PRECEDING)", ties,
            {"0", "0", "1"}},
           {"first_value(x) OVER (ORDER BY y ROWS BETWEEN 1 FOLLOWING AND 2 FOLLOWING)", ties, {"10", "20", "null"}},
           {"last_value(y) OVER (ORDER BY x)", ties, {"2", "2", "3"}},
           {"nth_value(y, 2) OVER (ORDER BY y ROWS BETWEEN CURRENT ROW AND 1 FOLLOWING)", ties, {"2", "3", "null"}},
           {"sum(y) OVER (ORDER BY x RANGE BETWEEN 10 PRECEDING AND CURRENT ROW)", "(10, 1), (15, 2), (30, 4)",
            {"1", "3", "4"}},
           {"sum(y) OVER (ORDER BY x GROUPS BETWEEN 1 PRECEDING AND CURRENT ROW)", ties, {"3", "3", "6"}},
           {"string_agg(x::text, ',' ORDER BY y DESC) OVER ()", "(1, 1), (2, 2)", {"2,1", "2,1"}},
           // EXCLUDE leaves rows out of each row's frame.
           {"sum(y) OVER (ORDER BY y ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING EXCLUDE CURRENT ROW)", ties,
            {"2", "4", "2"}},
           {"sum(y) OVER (ORDER BY x RANGE BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING EXCLUDE GROUP)", ties,
            {"3", "3", "3"}},
           {"sum(y) OVER (ORDER BY x RANGE BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING EXCLUDE TIES)", ties,
            {"4", "5", "6"}},
           {"max(y) OVER (ORDER BY y ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW EXCLUDE CURRENT ROW)", ties,
            {"null", "1", "2"}},
           {"first_value(y) OVER (ORDER BY y ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING EXCLUDE CURRENT ROW)",
            ties, {"2", "1", "1"}},
           {"last_value(y) OVER (ORDER BY y ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING EXCLUDE CURRENT ROW)",
            ties, {"3", "3", "2"}},
           {"nth_value(y, 2) OVER (ORDER BY x ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING EXCLUDE GROUP)",
            ties, {"null", "null", "2"}},
       }) {
    std::string sql = "SELECT " + c.select + " FROM (VALUES " + c.values + ") AS v(x, y)";
    auto r = run(sql);
    // The query has no outer ORDER BY, so the expected values stand in input order and not in
    // window order. With x descending, the row holding 20 is numbered 1 but comes last, hence 2,
    // 3, 1.
    EXPECT_EQ(rows_of(r), c.want) << sql;
  }
  fill_t();
  // Windows are computed after WHERE and before LIMIT. The filter leaves x and z, numbered 1 and 2
  // by b, and the outer order then picks z with its number 2 intact.
  EXPECT_EQ(rows_of(run("SELECT a, row_number() OVER (ORDER BY b) FROM t WHERE a > 1 ORDER BY b DESC LIMIT 1")),
            (Strings{"2|2"}));
  // HAVING removes the group of key 2 before ranking. The two groups left both count 1, so they
  // tie at rank 1.
  EXPECT_EQ(rows_of(run("SELECT a, rank() OVER (ORDER BY count(*)), count(*) FROM t GROUP BY a HAVING count(*) < 2")),
            (Strings{"1|1|1", "null|1|1"}));
  struct Failure {
    std::string select;
    std::string code;
    std::string message;
  };
  for (const Failure& f : std::vector<Failure>{
           {"ntile(0) OVER ()", "22023", "argument of ntile must be greater than zero"},
           {"ntile(-1) OVER ()", "22023", "argument of ntile must not be negative"},
           {"sum(a) OVER (ROWS BETWEEN -1 PRECEDING AND CURRENT ROW)", "22023",
            "frame offset must not be null or negative"},
           {"sum(a) OVER (ORDER BY a, b RANGE BETWEEN 1 PRECEDING AND CURRENT ROW)", "42P20",
            "RANGE with offset PRECEDING/FOLLOWING requires exactly one ORDER BY column"},
       }) {
    auto e = fail("SELECT " + f.select + " FROM t");
    EXPECT_EQ(e.code, f.code) << f.select;
    EXPECT_EQ(e.message, f.message) << f.select;
  }
  // Frames are only computed where a function reads them.
  EXPECT_EQ(run("SELECT row_number() OVER (ROWS BETWEEN -1 PRECEDING AND CURRENT ROW) FROM t").row_count, 4u);
}

TEST_F(ExecQueryTables, StarsAndQualifiedStars) {
  run("INSERT INTO t VALUES (1, 'x')");
  run("INSERT INTO u VALUES (1, 0.5)");
  EXPECT_EQ(names(run("SELECT * FROM t, u")), (Strings{"a", "b", "a", "c"}));
  EXPECT_EQ(names(run("SELECT x.* FROM t AS x")), (Strings{"a", "b"}));
  EXPECT_EQ(names(run("SELECT public.t.* FROM t")), (Strings{"a", "b"}));
  // An alias hides the table's own name, so t can no longer be used as a qualifier once t is read
  // AS x.
  auto e = fail("SELECT t.* FROM t AS x");
  EXPECT_EQ(e.code, "42P01");
  EXPECT_EQ(e.message, "missing FROM-clause entry for table \"t\"");
}

TEST_F(ExecQueryTables, TypeNames) {
  run("INSERT INTO t VALUES (NULL, NULL)");
  // A stored column reports its declared type even when its value is NULL. The expression a + 0
  // has no such declaration and its one value here is NULL, so it is named text. Once u holds a
  // row, the computed columns below are named int and float from their values.
  EXPECT_EQ(types(run("SELECT NULL AS n, a, a + 0, b FROM t")), (Strings{"text", "int", "text", "text"}));
  EXPECT_EQ(types(run("SELECT * FROM u LIMIT 0")), (Strings{"int", "float"}));
  run("INSERT INTO u VALUES (1, 2.5)");
  EXPECT_EQ(types(run("SELECT a + 0, c * 2 FROM u")), (Strings{"int", "float"}));
}

TEST_F(ExecQueryTables, CommonTableExpressions) {
  // The column list may be shorter than the query's output: it renames the first two columns, and
  // the third keeps the name it had.
  auto r = run("WITH q(a, b) AS (SELECT 1, 2, 3) SELECT * FROM q");
  EXPECT_EQ(names(r), (Strings{"a", "b", "?column?"}));
  // When two CTEs in one WITH share a name, the later definition is the one the query reads.
  EXPECT_EQ(rows_of(run("WITH a AS (SELECT 1 AS v), a AS (SELECT 2 AS v) SELECT v FROM a")), Strings{"2"});
  EXPECT_EQ(rows_of(run("WITH \"Big\" AS (SELECT 1 AS v) SELECT v FROM \"Big\"")), Strings{"1"});
  EXPECT_EQ(rows_of(run("WITH Big AS (SELECT 3 AS v) SELECT v FROM big")), Strings{"3"});
  // Unquoted names fold to lower case and quoted ones keep theirs, so big does not find "Big". The
  // line above succeeds because Big without quotes is folded in both places.
  EXPECT_FALSE(db->run_sql(admin, "WITH \"Big\" AS (SELECT 1 AS v) SELECT v FROM big", {}).has_value());
  EXPECT_EQ(rows_of(run("WITH x AS (SELECT 1 AS v), y AS (SELECT v + 1 AS w FROM x) SELECT w FROM y")),
            Strings{"2"});
}

TEST_F(ExecQueryTables, ReturningResults) {
  auto r = run("INSERT INTO t VALUES (1, 'x'), (2, 'y')");
  EXPECT_EQ(r.command, "INSERT");
  EXPECT_EQ(r.row_count, 2u);
  EXPECT_TRUE(r.columns.empty());
  // RETURNING sees the rows as updated: the a that was 1 is returned as 2, and a * 2 as 4.
  r = run("UPDATE t SET a = a + 1 RETURNING a, a * 2 AS b");
  EXPECT_EQ(names(r), (Strings{"a", "b"}));
  EXPECT_EQ(rows_of(r), (Strings{"2|4", "3|6"}));
  EXPECT_EQ(types(r), (Strings{"int", "int"}));
  // No row qualifies, yet the result still describes its columns and their types, so a client can
  // read an empty result like a full one.
  r = run("DELETE FROM t WHERE false RETURNING *");
  EXPECT_EQ(r.command, "DELETE");
  EXPECT_EQ(r.row_count, 0u);
  EXPECT_EQ(names(r), (Strings{"a", "b"}));
  EXPECT_EQ(types(r), (Strings{"int", "text"}));
  auto e = fail("INSERT INTO t VALUES (5, 'z') RETURNING nosuch");
  EXPECT_EQ(e.code, "42703");
  // The failed statement left nothing behind.
  EXPECT_EQ(run("SELECT a FROM t WHERE a = 5").row_count, 0u);
}

}  // namespace

// A primary-key lookup whose filter is nothing but exact key equalities answers without the
// filter being evaluated again; every other filter is still evaluated on the rows found.
TEST_F(ExecQueryTables, KeyLookupsKeepOnlyRowsTheWholeFilterAllows) {
  run("CREATE TABLE k (id int PRIMARY KEY, name text)");
  run("CREATE TABLE s (code text PRIMARY KEY, n int)");
  run("INSERT INTO k VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  run("INSERT INTO s VALUES ('a', 1), ('b', 2)");
  struct Case {
    std::string sql;
    std::vector<Value> params;
    Strings rows;
  };
  // The key may stand on either side of the equals sign, and a text parameter '2' finds the int
  // key 2, while 2.5 must match nothing instead of being rounded to a key. With id = 2 AND id = 3
  // both equalities have to hold, so a lookup by one of them must not answer alone. The name tests
  // show that the rest of the filter still applies, and 'a ' shows that trailing spaces count in
  // text keys.
  const std::vector<Case> cases = {
      {"SELECT name FROM k WHERE id = $1", {Value::integer(2)}, {"b"}},
      {"SELECT name FROM k WHERE id = $1", {Value::integer(9)}, {}},
      {"SELECT name FROM k WHERE 2 = k.id", {}, {"b"}},
      {"SELECT name FROM k AS x WHERE x.id = 3", {}, {"c"}},
      {"SELECT name FROM k WHERE id = 2.5", {}, {}},
      {"SELECT name FROM k WHERE id = $1", {Value::text("2")}, {"b"}},
      {"SELECT name FROM k WHERE id = 2 AND id = 3", {}, {}},
      {"SELECT name FROM k WHERE id = 3 AND id = 3", {}, {"c"}},
      {"SELECT name FROM k WHERE id = 2 AND name = 'zz'", {}, {}},
      {"SELECT name FROM k WHERE id = 2 AND name = 'b'", {}, {"b"}},
      {"SELECT n FROM s WHERE code = $1", {Value::text("a")}, {"1"}},
      {"SELECT n FROM s WHERE code = 'a ' ", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(rows_of(run(c.sql, admin, c.params)), c.rows) << c.sql;
}
