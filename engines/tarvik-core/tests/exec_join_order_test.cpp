// Inner and cross joins written with JOIN, alone or mixed with comma lists, joined in the
// order their ON and WHERE conditions connect the tables: the same answers as SQLite, columns
// in the written order, no cross product of two tables no condition relates, and the errors
// of the conditions as written. Then many-table joins whose equalities come in scrambled
// order, which must answer within a small memory bound and a timeout.

#include <sqlite3.h>

#include <algorithm>
#include <random>

#include "exec_dml_fixture.hpp"
#include "join_test_support.hpp"
#include "tarvik-core/session/statement_memory.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

using JoinOrderTest = JoinDmlTest;

TEST_F(JoinOrderTest, ExplicitJoinsPairConnectedTablesFirst) {
  // a and b share no condition; each shares one with c. Their cross product alone is past
  // the rows a join may hold.
  const int n = 3200;
  make_unconnected_tables([&](const std::string& sql) { run(sql); }, n);
  const std::vector<std::string> froms = {
      "a CROSS JOIN b JOIN c ON a.x = c.x AND b.y = c.y",
      "a JOIN b ON a.id > 0 JOIN c ON c.x = a.x AND c.y = b.y",
      "a JOIN b ON true JOIN c ON a.x = c.x WHERE b.y = c.y",
      "a CROSS JOIN b, c WHERE a.x = c.x AND b.y = c.y",
      "a, b CROSS JOIN c WHERE b.y = c.y AND c.x = a.x",
      "a JOIN (b CROSS JOIN c) ON a.x = c.x WHERE b.y = c.y",
      // The preserved side of a LEFT join is joined in its own order.
      "a CROSS JOIN b JOIN c ON a.x = c.x AND b.y = c.y LEFT JOIN a AS a2 ON a2.id = c.id + 5000",
  };
  for (const auto& from : froms) EXPECT_EQ(rows("SELECT count(*) FROM " + from), "2880") << from;
  // Kept rows, not counted: still paired through c, columns in the written order.
  EXPECT_EQ(rows("SELECT * FROM a CROSS JOIN b JOIN c ON a.x = c.x AND b.y = c.y WHERE c.id IN (11, 3199) "
                 "ORDER BY c.id"),
            "11,11,3200,1,11,11,1;3199,3199,3192,9,3199,3199,9");
  EXPECT_EQ(rows("SELECT b.id, c.id, a.id FROM a JOIN b ON true JOIN c ON c.x = a.x AND c.y = b.y "
                 "WHERE a.id > 3197 ORDER BY a.id"),
            "3193,3198,3198;3192,3199,3199");
}

TEST_F(JoinOrderTest, SameAnswersAsSqlite) {
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  std::vector<std::string> statements = {
      "CREATE TABLE p (pid int, pname text, score int)",
      "CREATE TABLE c (cid int, cp int, qty int, note text)",
      "CREATE TABLE g (gid int, gc int, tag text)",
      "CREATE TABLE h (hid int, hg int, hp int)",
  };
  std::mt19937 rng(20261229);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto maybe_null = [&](int lo, int hi) { return pick(0, 6) == 0 ? std::string("NULL") : std::to_string(pick(lo, hi)); };
  for (int i = 1; i <= 25; ++i)
    statements.push_back("INSERT INTO p VALUES (" + std::to_string(i) + ", 'n" + std::to_string(pick(0, 4)) + "', " +
                         maybe_null(-9, 9) + ")");
  for (int i = 1; i <= 40; ++i)
    statements.push_back("INSERT INTO c VALUES (" + std::to_string(i) + ", " + maybe_null(1, 30) + ", " +
                         maybe_null(0, 5) + ", 'x" + std::to_string(pick(0, 3)) + "')");
  for (int i = 1; i <= 30; ++i)
    statements.push_back("INSERT INTO g VALUES (" + std::to_string(i) + ", " + maybe_null(1, 45) + ", 't" +
                         std::to_string(pick(0, 2)) + "')");
  for (int i = 1; i <= 30; ++i)
    statements.push_back("INSERT INTO h VALUES (" + std::to_string(i) + ", " + maybe_null(1, 35) + ", " +
                         maybe_null(1, 30) + ")");
  for (const auto& s : statements) run(s), sqlite_rows(lite, s);

  const std::vector<std::string> queries = {
      // Unconnected neighbours, qualified and unqualified names.
      "SELECT * FROM p CROSS JOIN g JOIN c ON c.cp = p.pid AND g.gc = c.cid",
      "SELECT pname, tag, qty FROM p JOIN g ON tag <> 't0' JOIN c ON cp = pid AND gc = cid",
      "SELECT * FROM g CROSS JOIN p JOIN h ON hp = pid JOIN c ON c.cid = h.hid AND g.gc = c.cid WHERE qty > 1",
      // A comma list of joins, the conditions split between ON and WHERE.
      "SELECT p.pid, g.gid, h.hid FROM p, g JOIN h ON h.hg = g.gid WHERE h.hp = p.pid AND p.score > 0",
      "SELECT * FROM h CROSS JOIN g, p JOIN c ON c.cp = p.pid WHERE h.hg = g.gid AND h.hid = c.cid",
      // A condition on one table only, one with OR, one with an expression.
      "SELECT p.pid, c.cid, g.gid FROM p CROSS JOIN g JOIN c ON (c.cp = p.pid OR c.qty = 0) AND g.gc = c.cid "
      "AND g.tag = 't1'",
      "SELECT p.pid, c.cid, g.gid FROM p CROSS JOIN g JOIN c ON c.cp + 0 = p.pid AND g.gc = c.cid + 0",
      // Outer joins keep their place.
      "SELECT p.pid, c.cid, g.gid, h.hid FROM p CROSS JOIN g JOIN c ON c.cp = p.pid AND g.gc = c.cid "
      "LEFT JOIN h ON h.hg = g.gid",
      "SELECT p.pid, c.cid, h.hid FROM p LEFT JOIN c ON c.cp = p.pid CROSS JOIN h WHERE h.hp = p.pid",
      "SELECT p.pid, g.gid, h.hid FROM p LEFT JOIN c ON c.cp = p.pid CROSS JOIN g JOIN h ON h.hg = g.gid "
      "WHERE c.cid IS NULL AND h.hp = p.pid",
      // Grouped and counted over a reordered join.
      "SELECT g.tag, count(*), sum(qty) FROM p CROSS JOIN g JOIN c ON c.cp = p.pid AND g.gc = c.cid GROUP BY g.tag",
  };
  for (const auto& q : queries) {
    EXPECT_EQ(sorted(split_rows(rows(q))), sorted(sqlite_rows(lite, q))) << q;
  }
  // Joins each connected as written are joined as written, by unqualified names too: the same
  // rows in the same order.
  EXPECT_EQ(rows("SELECT pid, cid, gid FROM p JOIN c ON cp = pid JOIN g ON gc = cid"),
            rows("SELECT p.pid, c.cid, g.gid FROM p JOIN c ON c.cp = p.pid JOIN g ON g.gc = c.cid"));
  sqlite3_close(lite);
}

TEST_F(JoinOrderTest, ErrorsOfTheConditionsAsWritten) {
  script({"CREATE TABLE a (x int, t text)", "CREATE TABLE b (y int)", "CREATE TABLE c (x int, y int)",
          "INSERT INTO a VALUES (1, 'u'), (2, 'v')", "INSERT INTO b VALUES (1), (2)",
          "INSERT INTO c VALUES (1, 1), (2, 3)"});
  // A joined row the ON condition cannot be evaluated on fails, as it does joined as written.
  EXPECT_EQ(fail("SELECT * FROM a CROSS JOIN b JOIN c ON a.x = c.x AND b.y = c.y AND b.y / (c.x - c.y) > 0").code,
            "22012");
  EXPECT_EQ(fail("SELECT * FROM a CROSS JOIN b JOIN c ON a.x = c.x AND b.y = c.y AND a.t = c.x").code, "22P02");
  // An ON condition sees only the tables of its own join, even when another one could answer.
  EXPECT_EQ(fail("SELECT * FROM a JOIN b ON b.y = c.y CROSS JOIN c").code,
            fail("SELECT * FROM a JOIN b ON b.y = c.y").code);
  EXPECT_EQ(fail("SELECT * FROM a JOIN c ON x = y CROSS JOIN b").code, "42702");
  EXPECT_EQ(fail("SELECT * FROM a CROSS JOIN b JOIN c AS a ON a.x = b.y").code, "42712");
  EXPECT_EQ(fail("SELECT * FROM a CROSS JOIN b JOIN c ON a.x = c.x AND nosuch = 1").code, "42703");
  EXPECT_EQ(rows("SELECT a.t, b.y FROM a CROSS JOIN b JOIN c ON a.x = c.x AND b.y = c.y"), "u,1");
}

// A join with an alias is one relation by that name: its columns go by the alias (renamed by
// its column list), the names inside it are hidden, and it joins, filters and groups as a
// table of those columns would.
TEST_F(JoinOrderTest, AliasedJoinNamesItsColumnsByTheAlias) {
  script({"CREATE TABLE a (x int, t text)", "CREATE TABLE b (y int)", "CREATE TABLE c (x int, y int)",
          "INSERT INTO a VALUES (1, 'u'), (2, 'v'), (3, 'w')", "INSERT INTO b VALUES (1), (2)",
          "INSERT INTO c VALUES (1, 1), (2, 3)"});
  struct Case {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"SELECT j.t, j.y FROM (a JOIN b ON a.x = b.y) AS j ORDER BY j.t", "u,1;v,2"},
      {"SELECT t FROM (a JOIN b ON a.x = b.y) j WHERE j.y = 2", "v"},
      {"SELECT j.t, j.y FROM (a LEFT JOIN b ON a.x = b.y) AS j WHERE j.y IS NULL", "w,NULL"},
      {"SELECT j.p, j.q FROM (a JOIN b ON a.x = b.y) AS j(p, q) ORDER BY j.p", "1,u;2,v"},
      {"SELECT j.q, c.y FROM (a JOIN b ON a.x = b.y) AS j(p, q) JOIN c ON c.x = j.p ORDER BY 1", "u,1;v,3"},
      {"SELECT j.q, c.y FROM c, (a JOIN b ON a.x = b.y) AS j(p, q) WHERE c.x = j.p ORDER BY 1", "u,1;v,3"},
      {"SELECT count(*), max(j.t) FROM (a CROSS JOIN b) AS j", "6,w"},
      // The names inside are free again outside it.
      {"SELECT a.t FROM (a JOIN b ON a.x = b.y) AS j, a WHERE a.x = j.y + 1", "v;w"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
  EXPECT_EQ(run("SELECT * FROM (a JOIN b ON a.x = b.y) AS j(p, q)").columns.at(1).name, "q");
  EXPECT_EQ(fail("SELECT a.t FROM (a JOIN b ON a.x = b.y) AS j").code, "42703");
  EXPECT_EQ(fail("SELECT j.x FROM (a JOIN c ON a.x = c.x) AS j").code, "42702");
  const auto too_many = fail("SELECT * FROM (a JOIN b ON a.x = b.y) AS j(p, q, r, s)");
  EXPECT_EQ(too_many.code, "42601");
  EXPECT_EQ(too_many.message, "too many column names: 4 given for 3 columns");
}

// Tables t1 .. tN of eight rows each, their a column 1 to 8 and b random in 1 to 8; the
// equalities b of a table = a of another form a random tree over the tables, so that every
// answer has at most eight rows while the cross product of any eight tables has 16 million.
struct ManyTables {
  int count;
  std::vector<std::string> statements;
  std::vector<std::pair<int, int>> edges;  // parent, child: b<parent> = a<child>
};

ManyTables many_tables(int count, std::mt19937& rng) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  ManyTables m{count, {}, {}};
  for (int t = 1; t <= count; ++t) {
    const std::string n = std::to_string(t);
    m.statements.push_back("CREATE TABLE t" + n + " (a" + n + " int, b" + n + " int, x" + n + " text)");
    std::string insert = "INSERT INTO t" + n + " VALUES ";
    for (int r = 1; r <= 8; ++r)
      insert += (r > 1 ? ", (" : "(") + std::to_string(r) + ", " + std::to_string(pick(1, 8)) + ", 'table t" + n +
                " row " + std::to_string(r) + "')";
    m.statements.push_back(insert);
  }
  std::vector<int> perm(count);
  for (int i = 0; i < count; ++i) perm[i] = i + 1;
  std::shuffle(perm.begin(), perm.end(), rng);
  for (int i = 1; i < count; ++i) m.edges.emplace_back(perm[pick(0, i - 1)], perm[i]);
  return m;
}

TEST_F(JoinOrderTest, ManyTablesWithScrambledEqualities) {
  // Well past what any of these joins needs; a cross product of a few tables takes it all.
  set_statement_memory_limits(std::size_t{64} << 20, saved_all_);
  run("SET statement_timeout = '30s'");
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  std::mt19937 rng(5);
  const ManyTables m = many_tables(24, rng);
  for (const auto& s : m.statements) run(s), sqlite_rows(lite, s);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  for (int query = 0; query < 16; ++query) {
    const int size = 17 + query % 8;
    // A connected set of `size` tables: those of the tree's first edges, grown from a table.
    std::vector<int> tables{m.edges[0].first};
    std::vector<std::pair<int, int>> used;
    for (int round = 0; round < 1000 && static_cast<int>(tables.size()) < size; ++round) {
      for (const auto& [p, c] : m.edges) {
        const bool has_p = std::find(tables.begin(), tables.end(), p) != tables.end();
        const bool has_c = std::find(tables.begin(), tables.end(), c) != tables.end();
        if (has_p != has_c && pick(0, 2) == 0 && static_cast<int>(tables.size()) < size) {
          tables.push_back(has_p ? c : p);
          used.emplace_back(p, c);
        }
      }
    }
    ASSERT_EQ(static_cast<int>(tables.size()), size);
    std::shuffle(tables.begin(), tables.end(), rng);
    std::shuffle(used.begin(), used.end(), rng);
    std::vector<std::string> terms;
    for (const auto& [p, c] : used) {
      const std::string l = "b" + std::to_string(p), r = "a" + std::to_string(c);
      terms.push_back(pick(0, 1) ? l + " = " + r : r + " = " + l);
    }
    std::string select = "SELECT ";
    for (int i = 0; i < 4; ++i) select += (i ? ", x" : "x") + std::to_string(tables[pick(0, size - 1)]);
    std::string commas, where;
    for (std::size_t i = 0; i < tables.size(); ++i) commas += (i ? ", t" : "t") + std::to_string(tables[i]);
    for (std::size_t i = 0; i < terms.size(); ++i) where += (i ? " AND " : "") + terms[i];
    const std::string comma_query = select + " FROM " + commas + " WHERE " + where;
    // The same join written with JOIN: each equality in the ON of the join of its later table,
    // CROSS JOIN where none comes.
    std::string joined = "t" + std::to_string(tables[0]);
    for (std::size_t i = 1; i < tables.size(); ++i) {
      std::vector<std::string> on;
      auto position = [&](int t) { return std::find(tables.begin(), tables.end(), t) - tables.begin(); };
      for (std::size_t e = 0; e < used.size(); ++e)
        if (static_cast<std::size_t>(std::max(position(used[e].first), position(used[e].second))) == i)
          on.push_back(terms[e]);
      const std::string t = "t" + std::to_string(tables[i]);
      if (on.empty()) {
        joined += " CROSS JOIN " + t;
        continue;
      }
      joined += " JOIN " + t + " ON ";
      for (std::size_t k = 0; k < on.size(); ++k) joined += (k ? " AND " : "") + on[k];
    }
    const std::string join_query = select + " FROM " + joined;
    const auto expected = sorted(sqlite_rows(lite, comma_query));
    EXPECT_EQ(sorted(split_rows(rows(comma_query))), expected) << comma_query;
    EXPECT_EQ(sorted(split_rows(rows(join_query))), expected) << join_query;
  }
  sqlite3_close(lite);
}

}  // namespace
