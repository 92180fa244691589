// Comma-separated FROM lists joined by the WHERE conjuncts that name their entries, instead of
// by their whole cross product: the same rows in the same order as the cross product filtered
// by the WHERE clause (the CROSS JOIN form, which is joined as written), the same answers as
// SQLite over the same data, and the same errors. Entries that no conjunct connects to their
// neighbours are joined in an order that follows the conditions instead.

#include <sqlite3.h>

#include <algorithm>
#include <random>

#include "exec_dml_fixture.hpp"
#include "join_test_support.hpp"
#include "tarvik-core/exec/from.hpp"
#include "tarvik-core/session/statement_memory.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

using CommaJoinTest = JoinDmlTest;

TEST_F(CommaJoinTest, FourWayChainOverHundredRowTablesJoinsByKey) {
  for (const char* t : {"a", "b", "c", "d"}) {
    run(std::string("CREATE TABLE ") + t + " (x int, y int)");
    std::string insert = std::string("INSERT INTO ") + t + " VALUES ";
    for (int i = 1; i <= 100; ++i) insert += (i > 1 ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i % 7) + ")";
    run(insert);
  }
  // The cross product of the four has 100,000,000 rows.
  EXPECT_EQ(rows("SELECT count(*) FROM a, b, c, d WHERE a.x = b.x AND b.x = c.x AND c.x = d.x"), "100");
  EXPECT_EQ(rows("SELECT count(*) FROM a, b, c, d WHERE c.x = d.x AND a.x = d.x AND b.x = a.x AND b.y = 3"), "14");
}

TEST_F(CommaJoinTest, SameRowsInTheSameOrderAsTheCrossProductAndAsSqlite) {
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  const std::vector<std::string> schema = {
      "CREATE TABLE p (id int PRIMARY KEY, name text, score int)",
      "CREATE TABLE c (id int PRIMARY KEY, pid int, qty int, note text)",
      "CREATE TABLE g (id int PRIMARY KEY, cid int, tag text)",
  };
  std::mt19937 rng(20261228);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto maybe_null = [&](int lo, int hi) { return pick(0, 5) == 0 ? std::string("NULL") : std::to_string(pick(lo, hi)); };
  std::vector<std::string> data;
  for (int i = 1; i <= 30; ++i)
    data.push_back("INSERT INTO p VALUES (" + std::to_string(i) + ", 'n" + std::to_string(pick(0, 5)) + "', " +
                   maybe_null(-20, 20) + ")");
  for (int i = 1; i <= 60; ++i)
    data.push_back("INSERT INTO c VALUES (" + std::to_string(i) + ", " + maybe_null(1, 35) + ", " + maybe_null(0, 9) +
                   ", " + (pick(0, 3) == 0 ? std::string("NULL") : "'x" + std::to_string(pick(0, 3)) + "'") + ")");
  for (int i = 1; i <= 40; ++i)
    data.push_back("INSERT INTO g VALUES (" + std::to_string(i) + ", " + maybe_null(1, 70) + ", 't" +
                   std::to_string(pick(0, 2)) + "')");
  for (const auto& s : schema) run(s), sqlite_rows(lite, s);
  for (const auto& s : data) run(s), sqlite_rows(lite, s);

  // Each with its cross-join form; the comma form must give the cross join's rows in its order.
  struct Case {
    std::string select, from_commas, from_cross, where;
  };
  const std::vector<Case> cases = {
      {"p.id, c.id, c.qty", "p, c", "p CROSS JOIN c", "c.pid = p.id"},
      {"p.name, c.id, g.tag", "p, c, g", "p CROSS JOIN c CROSS JOIN g", "c.pid = p.id AND g.cid = c.id"},
      // The equality names the first and the last entry; the middle one joins in between.
      {"p.id, c.id, g.id", "g, c, p", "g CROSS JOIN c CROSS JOIN p", "g.cid = c.id AND p.score > c.qty AND p.id < 6"},
      {"c.id, g.id", "c, g", "c CROSS JOIN g", "(c.qty = g.id OR g.tag = 't1') AND c.note IS NOT NULL"},
      {"p.id, c.id", "p, c", "p CROSS JOIN c", "p.id = c.pid AND p.score BETWEEN -5 AND 5 AND c.qty IN (1, 2, 3)"},
      // Conjuncts on one entry, on none, and one with a function, which stays in the WHERE clause.
      {"p.id, g.id", "p, g", "p CROSS JOIN g", "p.id = g.id - 10 AND g.tag = 't2' AND 1 = 1 AND abs(p.id) < 20"},
      // An unqualified column that only one entry has.
      {"name, tag", "p, g", "p CROSS JOIN g", "score = cid AND tag <> 't0'"},
      {"p.id, c.id", "p, c JOIN g ON g.cid = c.id", "p CROSS JOIN c JOIN g ON g.cid = c.id", "c.pid = p.id"},
  };
  for (const auto& k : cases) {
    const std::string commas = "SELECT " + k.select + " FROM " + k.from_commas + " WHERE " + k.where;
    const std::string cross = "SELECT " + k.select + " FROM " + k.from_cross + " WHERE " + k.where;
    const std::string ours = rows(commas);
    EXPECT_EQ(ours, rows(cross)) << commas;
    const std::string ordered = " ORDER BY 1, 2, 3";
    const std::string by = k.select.find(',') == k.select.rfind(',') ? " ORDER BY 1, 2" : ordered;
    EXPECT_EQ(split_rows(rows(commas + by)), sqlite_rows(lite, commas + by)) << commas;
  }
  sqlite3_close(lite);
}

// Rows of the query sorted, for queries whose rows may come in another order than the cross
// product's.
std::vector<std::string> sorted_rows(const std::string& text) {
  auto out = split_rows(text);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(CommaJoinTest, EntriesWithoutConditionBetweenThemAreNotPairedFirst) {
  // a and b share no condition; each shares one with c. Their cross product alone is past
  // the rows a join may hold, so the join must pair each of them with c first.
  const int n = 3200;
  make_unconnected_tables([&](const std::string& sql) { run(sql); }, n);
  // Each c row meets one a row and, by y, the one b row whose y is that small number.
  EXPECT_EQ(rows("SELECT count(*) FROM a, b, c WHERE a.x = c.x AND b.y = c.y"), "2880");
  EXPECT_EQ(rows("SELECT count(*) FROM a, b, c WHERE a.x = c.x AND b.y = c.y AND a.id > 3000"), "180");
  // The rows are kept, not counted: still paired through c, columns in the clause's order.
  EXPECT_EQ(rows("SELECT * FROM a, b, c WHERE a.x = c.x AND b.y = c.y AND c.id IN (11, 3199) ORDER BY c.id"),
            "11,11,3200,1,11,11,1;3199,3199,3192,9,3199,3199,9");
  EXPECT_EQ(rows("SELECT b.id, count(*) FROM a, b, c WHERE a.x = c.x AND b.y = c.y GROUP BY b.id ORDER BY 1 LIMIT 2"),
            "3192,320;3193,320");
}

TEST_F(CommaJoinTest, ReorderedJoinsGiveTheCrossJoinsRows) {
  script({"CREATE TABLE a (x int, t text)", "CREATE TABLE b (y int, u text)", "CREATE TABLE c (x int, y int)",
          "CREATE TABLE d (y int, v int)",
          "INSERT INTO a VALUES (1, 'a1'), (2, 'a2'), (3, 'a3'), (NULL, 'an')",
          "INSERT INTO b VALUES (10, 'b10'), (20, 'b20'), (20, 'b20bis'), (30, NULL)",
          "INSERT INTO c VALUES (1, 10), (2, 20), (2, 30), (3, NULL), (NULL, 10)",
          "INSERT INTO d VALUES (10, 100), (20, 200), (30, 300)"});
  // Each with a WHERE under which the entries in the written order are not each connected
  // to those before them; the rows, sorted, must be those of the cross join filtered.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a, b, c", "a.x = c.x AND b.y = c.y"},
      {"a, b, c", "a.x = c.x AND b.y = c.y AND b.u <> 'b20'"},
      {"b, a, c, d", "c.y = d.y AND a.x = c.x AND d.y = b.y"},
      {"a, d, b, c", "a.x = c.x AND c.y = b.y"},
      {"a, b, c", "a.x = c.x AND (b.y = c.y OR b.u IS NULL)"},
      {"a, b, c", "c.x + 0 = a.x AND b.y = c.y + 0 AND a.t LIKE 'a%'"},
      {"a, b, c JOIN d ON d.y = c.y", "a.x = c.x AND b.y = d.y"},
  };
  for (const auto& [from, where] : cases) {
    std::string cross = from;
    for (std::size_t at = cross.find(", "); at != std::string::npos; at = cross.find(", "))
      cross.replace(at, 2, " CROSS JOIN ");
    const std::string tail = " WHERE " + where;
    EXPECT_EQ(sorted_rows(rows("SELECT * FROM " + from + tail)), sorted_rows(rows("SELECT * FROM " + cross + tail)))
        << from << tail;
    EXPECT_EQ(rows("SELECT count(*), max(a.t) FROM " + from + tail), rows("SELECT count(*), max(a.t) FROM " + cross + tail))
        << from << tail;
  }
  // An error of the WHERE clause is still reported over a reordered join.
  EXPECT_EQ(fail("SELECT * FROM a, b, c WHERE a.x = c.x AND b.y = c.y AND b.y / (c.x - 1) > 0").code, "22012");
}

// A condition every branch of an OR holds joins the tables by it, as it would written once
// beside the OR: each branch naming `a.k = b.k` hashes on it instead of checking every pair,
// and the rows are those of the cross join filtered by the same WHERE.
TEST_F(CommaJoinTest, ConditionsEveryBranchOfAnOrHoldsJoinTheTables) {
  script({"CREATE TABLE a (id int PRIMARY KEY, k int, n int, s text)",
          "CREATE TABLE b (id int PRIMARY KEY, k int, z int, t text)",
          "INSERT INTO a SELECT g, CASE WHEN g % 9 = 0 THEN NULL ELSE g % 120 END, g % 25, 'a' || (g % 4) "
          "FROM generate_series(1, 400) g",
          "INSERT INTO b SELECT g, CASE WHEN g % 11 = 0 THEN NULL ELSE g * 7 % 150 END, g % 5, 'b' || (g % 3) "
          "FROM generate_series(1, 300) g"});
  struct Case {
    std::string where;
    bool hashed = true;
  };
  const Case cases[] = {
      {"(a.k = b.k AND a.n < 5) OR (a.k = b.k AND b.z = 2)"},
      {"(a.k = b.k AND b.z = 1 AND a.n < 5) OR (a.k = b.k AND b.z = 2 AND a.n > 20) OR (b.z = 3 AND a.k = b.k)"},
      // Several conditions in common, one over a table alone, within a longer WHERE.
      {"a.id > 10 AND ((a.k = b.k AND b.t = 'b1' AND a.s = 'a1') OR (b.t = 'b1' AND a.k = b.k AND a.n IN (3, 4)))"},
      {"(a.k = b.k AND a.s = 'a1') OR (a.k = b.k)"},
      // A branch without the equality: every pair.
      {"(a.k = b.k AND b.z = 1) OR b.z = 2 AND a.n = 3", false},
      {"(a.k = b.k AND b.z = 1) OR (b.k = a.k AND b.z = 2)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const std::uint64_t before = join_pairs_considered();
    const std::string got = rows("SELECT a.id, b.id FROM a, b WHERE " + c.where);
    const std::uint64_t pairs = join_pairs_considered() - before;
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(sorted_rows(got), sorted_rows(rows("SELECT a.id, b.id FROM a CROSS JOIN b WHERE " + c.where)));
    if (c.hashed)
      EXPECT_LT(pairs, 400u * 300u / 10);
    else
      EXPECT_GE(pairs, 400u * 300u);
  }
  // A branch's error is still that of the WHERE clause over the pairs that reach it.
  const std::string failing = "(a.k = b.k AND b.id / (a.n - a.n) > 0) OR (a.k = b.k AND b.z = 1)";
  EXPECT_EQ(fail("SELECT * FROM a, b WHERE " + failing).code, "22012");
  EXPECT_EQ(rows("SELECT count(*) FROM a, b WHERE (a.k = b.k AND b.z = 1 / (a.n - a.n + 1)) OR (a.k = b.k AND a.n = 0)"),
            rows("SELECT count(*) FROM a CROSS JOIN b WHERE (a.k = b.k AND b.z = 1) OR (a.k = b.k AND a.n = 0)"));
}

TEST_F(CommaJoinTest, ErrorsAreThoseOfTheWhereClause) {
  script({"CREATE TABLE a (x int, y int, t text)", "CREATE TABLE b (x int, y int, t text)",
          "INSERT INTO a VALUES (1, 0, 'u'), (2, 1, 'v')", "INSERT INTO b VALUES (1, 5, 'u'), (3, 6, 'w')"});
  // A row that reaches the WHERE clause still fails there, as it does over the cross join.
  const std::vector<std::pair<std::string, std::string>> failing = {
      {"a.x = b.x AND b.y / a.y > 1", "22012"},
      {"a.x = b.t", "22P02"},
      {"a.x = b.x AND z = 1", "42703"},
      {"a.x = b.x AND y = 1", "42702"},
  };
  for (const auto& [where, code] : failing) {
    EXPECT_EQ(fail("SELECT * FROM a, b WHERE " + where).code, code) << where;
    EXPECT_EQ(fail("SELECT * FROM a CROSS JOIN b WHERE " + where).code, code) << where;
  }
  // A qualifier named twice fails before a later entry is looked up.
  EXPECT_EQ(fail("SELECT * FROM a, a, nosuch WHERE a.x = 1").code, "42712");
  EXPECT_EQ(fail("SELECT * FROM a, nosuch WHERE a.x = 1").code, "42P01");
  EXPECT_EQ(rows("SELECT a.t, b.t FROM a, b WHERE a.x = b.x AND b.y / (a.y + 1) > 1"), "u,u");
}

// A LIKE on one table's column narrows that table before it joins, as a comparison does: the
// joins then consider the pairs of its few rows, not those of every row the comparison left.
TEST_F(CommaJoinTest, LikeOnOneTableNarrowsItBeforeItJoins) {
  for (const char* t : {"p", "l", "s"}) {
    run(std::string("CREATE TABLE ") + t + " (id int PRIMARY KEY, k int, name text)");
    run(std::string("INSERT INTO ") + t + " SELECT i, i % 500, 'name ' || (i % 1000) || ' x' " +
        "FROM generate_series(1, 20000) i");
  }
  // Each p.id below 500 meets 40 l rows, and each of those one s row.
  struct Case {
    std::string condition;
    std::string count;
  };
  const Case cases[] = {
      {"p.name LIKE 'name _07 %' AND p.id < 500", "160"},
      {"p.name LIKE '%name 7 %' AND p.id < 500", "40"},
      {"p.name ILIKE 'NAME 7 %' AND p.id < 500", "40"},
      {"NOT p.name NOT LIKE 'name 7 %' AND p.id < 500", "40"},
      {"p.name LIKE 'name %7 %' AND p.id < 30", "120"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    const std::uint64_t before = join_pairs_considered();
    EXPECT_EQ(rows("SELECT count(*), count(DISTINCT s.id) FROM p, l, s WHERE p.id = l.k AND s.id = l.id AND " +
                   c.condition),
              c.count + "," + c.count);
    EXPECT_LT(join_pairs_considered() - before, 1000u);
  }
}

// A WITH query's columns are known once its rows are made, so a WHERE condition on a table
// joined beside it narrows that table as it is read, as it does beside a stored table; beside
// a subquery, whose columns are not known before it runs, so does a qualified one.
TEST_F(CommaJoinTest, ConditionsBesideAWithQueryOrSubqueryNarrowTheirTable) {
  script({"CREATE TABLE p (pid int PRIMARY KEY, pname text)", "CREATE TABLE l (lid int PRIMARY KEY, lk int)",
          "INSERT INTO p SELECT i, 'p' || i FROM generate_series(1, 500) i",
          "INSERT INTO l SELECT i, i % 500 FROM generate_series(1, 20000) i"});
  const std::string with = "WITH c AS (SELECT lid AS cid, lk AS ck FROM l WHERE lid <= 1000) SELECT count(*), sum(cid) ";
  const char* cases[] = {
      "FROM l JOIN p ON pid = lk JOIN c ON cid = lid WHERE pname = 'p7'",
      "FROM l JOIN p ON pid = lk JOIN c ON cid = lid WHERE p.pname = 'p7'",
      "FROM l JOIN p ON pid = lk JOIN c AS d ON d.cid = lid WHERE pname IN ('p7')",
      "FROM l, p, c WHERE pid = lk AND cid = lid AND pname = 'p7'",
      // A subquery's columns are not known before it runs: a qualified name still places the
      // condition on its table.
      "FROM l JOIN p ON pid = lk JOIN (SELECT * FROM c) AS s ON s.cid = lid WHERE p.pname = 'p7'",
  };
  for (const char* from : cases) {
    SCOPED_TRACE(from);
    const std::uint64_t before = join_pairs_considered();
    EXPECT_EQ(rows(with + from), "2,514");
    EXPECT_LT(join_pairs_considered() - before, 1000u);
  }
}

TEST_F(CommaJoinTest, ManyFilteredTablesWithOneEqualityHoldOnlyTheirFilteredRows) {
  // Seven tables of 20,000 rows, two rows for each value of g: held whole they are past the
  // bound, their filtered rows (2 to 14 each) and the joins of them well within it.
  for (int t = 1; t <= 7; ++t) {
    const std::string n = "t" + std::to_string(t);
    run("CREATE TABLE " + n + " (id int PRIMARY KEY, g int, pad text)");
    run("INSERT INTO " + n + " SELECT i, i % 10000, repeat('" + n + "', 50) FROM generate_series(1, 20000) i");
  }
  set_statement_memory_limits(std::size_t{8} << 20, saved_all_);
  EXPECT_EQ(fail("SELECT count(*) FROM t1, t2, t3 WHERE t1.id = t2.id AND t2.id = t3.id").code, "53200");
  // t1 and t2 meet on 4 rows; 4 * 2 * 2 * 6 * 10 * 14 rows in all.
  const std::string from =
      " FROM t1, t2, t3, t4, t5, t6, t7 WHERE t1.g IN (1, 2) AND t3.g = 5 AND t2.g IN (1, 2, 3, 4) AND "
      "t4.g IN (6) AND t5.g IN (1, 2, 3) AND t6.g IN (1, 2, 3, 4, 5) AND t7.g IN (1, 2, 3, 4, 5, 6, 7) AND "
      "t1.id = t2.id";
  EXPECT_EQ(rows("SELECT count(*), count(DISTINCT t1.id), count(DISTINCT t7.id), min(t5.id), max(t6.id)" + from),
            "13440,4,14,1,10005");
  EXPECT_EQ(rows("SELECT t1.id, t2.id, t3.id, t4.id, t5.id, t6.id, t7.id" + from +
                 " ORDER BY 7 DESC, 6 DESC, 5, 4, 3, 2, 1 LIMIT 2"),
            "1,1,5,6,1,10005,10007;2,2,5,6,1,10005,10007");
  EXPECT_EQ(split_rows(rows("SELECT t7.pad, t1.id" + from)).size(), 13440u);
}

}  // namespace
