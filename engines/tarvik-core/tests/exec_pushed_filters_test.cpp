// Conditions on one table's columns narrow that table's rows as it is read, before it joins:
// the WHERE clause's through inner joins and into the preserved side of a LEFT join, an ON
// condition's into either side of an inner join and the nullable side of a LEFT join. The
// answers are SQLite's over the same data and come in the order they came before (the same
// query with its conditions kept out of reach of pushing), no error is raised that the join
// did not raise, and a table filtered to a few rows is no longer held whole.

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

std::vector<std::string> plan(const StatementResult& r) {
  std::vector<std::string> lines;
  for (const auto& row : r.rows) lines.push_back(row.at(0).to_text());
  return lines;
}

// A query with {} where its conditions on one table go.
struct PushedCase {
  std::string sql;
  std::vector<std::string> conditions;
};

class PushedFiltersTest : public JoinDmlTest {
 protected:
  // Each case gives the same rows in the same order as the same query with its conditions
  // wrapped in coalesce (a function, which is never pushed), and SQLite's rows: in the same
  // order when `ordered`, else as a set.
  void expect_answers(sqlite3* lite, const std::vector<PushedCase>& cases, bool ordered) {
    for (const auto& k : cases) {
      std::string pushed = k.sql, kept = k.sql;
      for (const auto& c : k.conditions) {
        pushed.replace(pushed.find("{}"), 2, c);
        kept.replace(kept.find("{}"), 2, "coalesce(" + c + ", false)");
      }
      const std::string ours = rows(pushed);
      EXPECT_EQ(ours, rows(kept)) << pushed;
      if (ordered) {
        EXPECT_EQ(split_rows(ours), sqlite_rows(lite, pushed)) << pushed;
      } else {
        EXPECT_EQ(sorted(split_rows(ours)), sorted(sqlite_rows(lite, pushed))) << pushed;
      }
    }
  }
};

TEST_F(PushedFiltersTest, SameAnswersAsSqliteInTheSameOrder) {
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  std::vector<std::string> statements = {
      "CREATE TABLE p (pid int PRIMARY KEY, pname text, score int)",
      "CREATE TABLE c (cid int PRIMARY KEY, cp int, qty int, note text)",
      "CREATE TABLE g (gid int PRIMARY KEY, gc int, tag text)",
  };
  std::mt19937 rng(20261230);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto maybe_null = [&](int lo, int hi) { return pick(0, 5) == 0 ? std::string("NULL") : std::to_string(pick(lo, hi)); };
  for (int i = 1; i <= 30; ++i)
    statements.push_back("INSERT INTO p VALUES (" + std::to_string(i) + ", 'n" + std::to_string(pick(0, 4)) + "', " +
                         maybe_null(-5, 5) + ")");
  for (int i = 1; i <= 60; ++i)
    statements.push_back("INSERT INTO c VALUES (" + std::to_string(i) + ", " + maybe_null(1, 36) + ", " +
                         maybe_null(0, 5) + ", " + (pick(0, 3) == 0 ? std::string("NULL") : "'x" + std::to_string(pick(0, 2)) + "'") +
                         ")");
  for (int i = 1; i <= 40; ++i)
    statements.push_back("INSERT INTO g VALUES (" + std::to_string(i) + ", " + maybe_null(1, 70) + ", 't" +
                         std::to_string(pick(0, 2)) + "')");
  for (const auto& s : statements) run(s), sqlite_rows(lite, s);

  const std::vector<PushedCase> cases = {
      {"SELECT * FROM p JOIN c ON c.cp = p.pid WHERE {}", {"c.qty < 3"}},
      {"SELECT p.pid, c.cid FROM p JOIN c ON c.cp = p.pid WHERE {} AND {}", {"p.score > 0", "c.qty IN (1, 2)"}},
      {"SELECT * FROM p JOIN c ON c.cp = p.pid AND {} AND {}", {"c.qty < 3", "p.score >= 0"}},
      {"SELECT count(*), sum(c.qty), min(p.pname) FROM p JOIN c ON c.cp = p.pid WHERE {}", {"c.note = 'x1'"}},
      // A LEFT join: its ON narrows the nullable side, never the preserved one; the WHERE
      // narrows the preserved side, never the nullable one (it sees the padded rows).
      {"SELECT * FROM p LEFT JOIN c ON c.cp = p.pid AND {}", {"c.qty < 3"}},
      {"SELECT * FROM p LEFT JOIN c ON c.cp = p.pid AND {}", {"p.score > 0"}},
      {"SELECT p.pid, c.cid FROM p LEFT JOIN c ON c.cp = p.pid WHERE {}", {"c.qty IS NULL"}},
      {"SELECT p.pid, c.cid FROM p LEFT JOIN c ON c.cp = p.pid WHERE {}", {"c.qty < 2 OR c.cid IS NULL"}},
      {"SELECT p.pid, c.cid, c.qty FROM p LEFT JOIN c ON c.cp = p.pid WHERE {} AND {}", {"p.score > 0", "c.cid IS NOT NULL"}},
      {"SELECT count(*), count(c.cid) FROM p LEFT JOIN c ON c.cp = p.pid AND {} WHERE {}", {"c.note IS NULL", "p.pname <> 'n1'"}},
      // Three tables, the LEFT join inside an inner one and after one.
      {"SELECT p.pid, c.cid, g.gid FROM p JOIN c ON c.cp = p.pid LEFT JOIN g ON g.gc = c.cid AND {} WHERE {} AND {}",
       {"g.tag = 't1'", "p.score <> 0", "c.note IS NOT NULL"}},
      {"SELECT p.pid, c.cid, g.gid FROM p LEFT JOIN c ON c.cp = p.pid JOIN g ON g.gc = c.cid WHERE {} AND {}",
       {"g.tag = 't2'", "c.qty > 1"}},
      {"SELECT p.pid, c.cid, g.gid FROM p JOIN c ON c.cp = p.pid AND {} JOIN g ON g.gc = c.cid AND {}",
       {"c.qty BETWEEN 1 AND 4", "g.tag <> 't0'"}},
      // Comma lists, cross joins, unqualified names, aliases, a subquery.
      {"SELECT p.pid, c.cid, g.gid FROM p, c JOIN g ON g.gc = c.cid WHERE c.cp = p.pid AND {} AND {}",
       {"g.tag <> 't0'", "p.score BETWEEN -3 AND 3"}},
      {"SELECT p.pid, g.gid FROM p CROSS JOIN g WHERE {} AND {}", {"p.score = 1", "g.tag = 't1'"}},
      {"SELECT pname, qty FROM p JOIN c ON cp = pid WHERE {} AND {}", {"qty > 2", "score < 5"}},
      {"SELECT x.pid, y.cid FROM p AS x JOIN c AS y ON y.cp = x.pid WHERE {}", {"y.qty = 2"}},
      {"SELECT p.pid, s.cid FROM p JOIN (SELECT * FROM c WHERE qty > 0) s ON s.cp = p.pid WHERE {}", {"s.qty < 4"}},
  };
  expect_answers(lite, cases, false);
  // Joins not built yet fail as they did, whatever their conditions.
  EXPECT_EQ(fail("SELECT * FROM p RIGHT JOIN c ON c.cp = p.pid WHERE c.qty < 3").code, "0A000");
  EXPECT_EQ(fail("SELECT * FROM p FULL JOIN c ON c.cp = p.pid AND p.score > 0 WHERE c.qty < 3").code, "0A000");
  sqlite3_close(lite);
}

TEST_F(PushedFiltersTest, RaisesOnlyTheErrorsTheJoinRaised) {
  script({"CREATE TABLE a (id int PRIMARY KEY, k int, z int)", "CREATE TABLE b (k int PRIMARY KEY, w int, z int)",
          "INSERT INTO a VALUES (1, 1, 1), (2, 2, 0), (3, 3, 1)",
          "INSERT INTO b VALUES (1, 10, 2), (2, 20, 1), (4, 40, 0)"});
  // b's row 4 divides by zero but joins no row of a; a's row 2 divides by zero and joins.
  const std::vector<std::pair<std::string, std::string>> answered = {
      {"SELECT a.id, b.w FROM a JOIN b ON a.k = b.k WHERE b.w / b.z > 1", "1,10;2,20"},
      {"SELECT a.id, b.w FROM a JOIN b ON a.k = b.k AND b.w / b.z > 1", "1,10;2,20"},
      {"SELECT a.id, b.w FROM a LEFT JOIN b ON a.k = b.k AND b.w / b.z > 10", "1,NULL;2,20;3,NULL"},
      {"SELECT a.id, b.w FROM a, b WHERE a.k = b.k AND b.w / b.z > 5", "2,20"},
      {"SELECT a.id FROM a JOIN b ON a.k = b.k WHERE b.w = 'x' AND a.id > 5", ""},
  };
  for (const auto& [sql, answer] : answered) EXPECT_EQ(rows(sql), answer) << sql;
  const std::vector<std::pair<std::string, std::string>> failing = {
      {"SELECT a.id FROM a JOIN b ON a.k = b.k WHERE a.id / a.z > 0", "22012"},
      {"SELECT a.id FROM a JOIN b ON a.k = b.k AND a.id / a.z > 0", "22012"},
      {"SELECT a.id FROM a LEFT JOIN b ON a.k = b.k WHERE a.id / a.z > 0", "22012"},
      {"SELECT a.id FROM a, b WHERE a.k = b.k AND a.id / a.z > 0", "22012"},
      {"SELECT a.id FROM a JOIN b ON a.k = b.k WHERE b.w = 'x'", "22P02"},
      {"SELECT a.id FROM a JOIN b ON a.k = b.k WHERE b.nosuch = 1", "42703"},
      {"SELECT a.id FROM a JOIN b ON a.k = b.k WHERE z = 1", "42702"},
  };
  for (const auto& [sql, code] : failing) EXPECT_EQ(fail(sql).code, code) << sql;
}

// A count or a grouping over a join folds the joined rows as they come. Over one int key the
// right rows are found by their ints; when the whole WHERE clause went into the right side and
// every right row met it, the joined rows are not filtered again. Duplicate and NULL keys on
// both sides, keys of other number types, padded rows and a WHERE the right rows cannot all be
// evaluated on answer as SQLite does and as the same query does with its conditions kept.
TEST_F(PushedFiltersTest, FoldedJoinsOverIntKeysAnswerAsSqlite) {
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  const std::vector<std::string> statements = {
      "CREATE TABLE a (id int PRIMARY KEY, k int, g int)",
      "CREATE TABLE b (id int PRIMARY KEY, k int, w int, n numeric, f float8)",
      "INSERT INTO a VALUES (1, 1, 0), (2, 2, 1), (3, 2, 0), (4, NULL, 1), (5, 3, 0), (6, 5, 1), (7, 1, 1)",
      "INSERT INTO b VALUES (1, 1, 0, 1, 1.0), (2, 2, 1, 2.5, 2.0), (3, 2, 4, 2, 2.5), (4, NULL, 0, NULL, NULL),"
      " (5, 1, 2, 1.0, 1.0), (6, 4, 0, 4, 4.0), (7, 3, 9, 3, 3.0)",
  };
  for (const auto& s : statements) run(s), sqlite_rows(lite, s);
  const std::vector<PushedCase> cases = {
      {"SELECT count(*) FROM a JOIN b ON a.k = b.k WHERE {}", {"b.w < 3"}},
      {"SELECT count(*), sum(b.w), min(a.id), max(b.id) FROM a JOIN b ON a.k = b.k WHERE {}", {"b.w <> 1"}},
      {"SELECT count(*) FROM a JOIN b ON a.k = b.k WHERE {} AND {}", {"b.w < 3", "b.id > 1"}},
      {"SELECT count(*), sum(a.id) FROM a JOIN b ON a.k = b.k WHERE {} AND {}", {"b.w < 3", "a.id > 2"}},
      {"SELECT a.g, count(*), sum(b.w) FROM a JOIN b ON b.k = a.k WHERE {} GROUP BY a.g ORDER BY a.g", {"b.w > 0"}},
      {"SELECT count(*), sum(b.id) FROM a JOIN b ON a.k = b.n WHERE {}", {"b.w < 5"}},
      {"SELECT count(*), sum(b.id) FROM b JOIN a ON b.n = a.k WHERE {}", {"a.g = 0"}},
      {"SELECT count(*), sum(b.id) FROM a JOIN b ON a.k = b.f WHERE {}", {"b.w < 5"}},
      {"SELECT count(*), count(b.id), sum(b.w) FROM a LEFT JOIN b ON a.k = b.k AND {}", {"b.w < 3"}},
      // Padded rows after matched ones: the WHERE sees their right columns null.
      {"SELECT a.g, count(*) FROM a LEFT JOIN b ON a.k = b.k AND {} WHERE {} GROUP BY a.g ORDER BY a.g",
       {"b.w > 0", "b.w IS NULL"}},
  };
  expect_answers(lite, cases, true);
  sqlite3_close(lite);
  // b's row 1 divides by zero and joins: the error is the WHERE clause's, as without pushing.
  // b's row 6 divides by zero and joins no row: the WHERE is evaluated, and raises nothing.
  EXPECT_EQ(fail("SELECT count(*) FROM a JOIN b ON a.k = b.k WHERE 10 / b.w > 1").code, "22012");
  EXPECT_EQ(rows("SELECT count(*) FROM a JOIN b ON a.k = b.k WHERE 10 / (b.id - 6) > -100"), "9");
}

TEST_F(PushedFiltersTest, AFilteredTableIsNotHeldWhole) {
  run("CREATE TABLE fa (id int PRIMARY KEY, k int)");
  run("CREATE TABLE fb (k int PRIMARY KEY, w int, pad text)");
  run("INSERT INTO fa SELECT n, (n * 7) % 20000 + 1 FROM generate_series(1, 20000) n");
  run("INSERT INTO fb SELECT n, n % 100, repeat('p', 200) FROM generate_series(1, 20000) n");
  // fb alone is past the bound; the rows of it that meet its condition are well within it.
  set_statement_memory_limits(std::size_t{4} << 20, saved_all_);
  EXPECT_EQ(fail("SELECT count(*) FROM fa JOIN fb ON fa.k = fb.k").code, "53200");
  EXPECT_EQ(rows("SELECT count(*), sum(fb.w) FROM fa JOIN fb ON fa.k = fb.k WHERE fb.w < 5"), "1000,2000");
  EXPECT_EQ(rows("SELECT count(*), count(fb.k) FROM fa LEFT JOIN fb ON fa.k = fb.k AND fb.w = 7"), "20000,200");
  EXPECT_EQ(rows("SELECT count(*) FROM fb JOIN fa ON fa.k = fb.k WHERE fb.w IN (1, 2) AND fa.id > 10000"), "200");
  EXPECT_EQ(rows("SELECT count(*) FROM fa, fb WHERE fa.k = fb.k AND fb.w = 99"), "200");

  // The plan shows each condition where it is applied, and the access path it chooses.
  const std::vector<std::string> want = {
      "Aggregate over all rows",
      "-> Filter: fb.w < 5",
      "   -> Hash inner join on fa.k = fb.k",
      "         -> Filter: fb.w < 5",
      "            -> Full scan on fb (20000 rows)",
      "               -> Row-level security: bypassed (admin)",
      "      -> Full scan on fa (20000 rows)",
      "         -> Row-level security: bypassed (admin)",
  };
  EXPECT_EQ(plan(run("EXPLAIN SELECT count(*) FROM fa JOIN fb ON fa.k = fb.k WHERE fb.w < 5")), want);
  const auto keyed = plan(run("EXPLAIN SELECT fa.id FROM fa JOIN fb ON fa.k = fb.k WHERE fb.k = 7 AND fa.id > 3"));
  ASSERT_EQ(keyed.size(), 8u);
  EXPECT_EQ(keyed[2], "      -> Filter: fb.k = 7");
  EXPECT_EQ(keyed[3], "         -> Primary key lookup on fb (k = 7)");
  EXPECT_EQ(keyed[5], "   -> Filter: fa.id > 3");
  EXPECT_EQ(keyed[6], "      -> Primary key range scan on fa (id > 3)");
  // Nothing goes below a LEFT join's nullable side from the WHERE clause.
  for (const auto& line : plan(run("EXPLAIN SELECT * FROM fa LEFT JOIN fb ON fa.k = fb.k WHERE fb.w < 5")))
    EXPECT_EQ(line.find("-> Filter"), std::string::npos) << line;
}

}  // namespace
