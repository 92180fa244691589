// `key IN (SELECT ...)` over an uncorrelated subquery looks the key up for each value the
// subquery gives, run once for the statement, instead of reading every row. Its answers are
// those of the same filter on an expression of the key (`id + 0`), which reads every row.

#include <gtest/gtest.h>

#include "exec_dml_fixture.hpp"
#include "tarvik-core/exec/rows.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

using Rows = std::vector<std::vector<Value>>;

class InSubqueryKeysTest : public DmlTest {
 protected:
  void SetUp() override {
    DmlTest::SetUp();
    run("CREATE TABLE t (id int PRIMARY KEY, k int, v text)");
    run("INSERT INTO t SELECT g, g % 50, 'v' || g FROM generate_series(1, 2000) g");
    run("CREATE TABLE w (name text PRIMARY KEY, n int)");
    run("INSERT INTO w SELECT 'v' || g, g FROM generate_series(1, 500) g");
    // r repeats, is null on every tenth row and points past t's keys on some.
    run("CREATE TABLE u (id int PRIMARY KEY, r int, s text)");
    run("INSERT INTO u SELECT g, CASE WHEN g % 10 = 0 THEN NULL ELSE g * 7 % 2300 END, 'v' || (g * 3 % 700) "
        "FROM generate_series(1, 120) g");
  }
};

TEST_F(InSubqueryKeysTest, AnswersAsTheFullReadReadingOnlyTheKeysFound) {
  struct Case {
    std::string sql;
    std::string full;  // the same filter on an expression, which every row is read for
    bool by_key;       // t or w is read by key: its own rows read are those found
  };
  const Case cases[] = {
      {"SELECT id, v FROM t WHERE id IN (SELECT r FROM u) ORDER BY id",
       "SELECT id, v FROM t WHERE id + 0 IN (SELECT r FROM u) ORDER BY id", true},
      {"SELECT count(*) FROM t WHERE id IN (SELECT r FROM u WHERE r > 5000)",
       "SELECT count(*) FROM t WHERE id + 0 IN (SELECT r FROM u WHERE r > 5000)", true},
      {"SELECT id FROM t WHERE id IN (SELECT r FROM u) AND k > 20 ORDER BY id",
       "SELECT id FROM t WHERE id + 0 IN (SELECT r FROM u) AND k > 20 ORDER BY id", true},
      {"SELECT v FROM t WHERE id IN (SELECT r FROM u WHERE u.id IN (1, 2, 10))",
       "SELECT v FROM t WHERE id + 0 IN (SELECT r FROM u WHERE u.id IN (1, 2, 10))", true},
      {"SELECT id FROM t WHERE id IN (SELECT r FROM u WHERE s = $1) ORDER BY id",
       "SELECT id FROM t WHERE id + 0 IN (SELECT r FROM u WHERE s = $1) ORDER BY id", true},
      // Within a join, on either side, in an ON condition and in a comma list.
      {"SELECT t.id, u.s FROM t JOIN u ON u.id = t.k WHERE t.id IN (SELECT r FROM u) ORDER BY 1, 2",
       "SELECT t.id, u.s FROM t JOIN u ON u.id = t.k WHERE t.id + 0 IN (SELECT r FROM u) ORDER BY 1, 2", true},
      {"SELECT t.id, u.s FROM u JOIN t ON u.id = t.k WHERE t.id IN (SELECT r FROM u) ORDER BY 1, 2",
       "SELECT t.id, u.s FROM u JOIN t ON u.id = t.k WHERE t.id + 0 IN (SELECT r FROM u) ORDER BY 1, 2", true},
      {"SELECT t.id, u.s FROM t LEFT JOIN u ON u.id = t.k WHERE t.id IN (SELECT r FROM u) ORDER BY 1, 2",
       "SELECT t.id, u.s FROM t LEFT JOIN u ON u.id = t.k WHERE t.id + 0 IN (SELECT r FROM u) ORDER BY 1, 2", true},
      {"SELECT u.id, t.v FROM u LEFT JOIN t ON t.id IN (SELECT r FROM u) AND t.k = u.id ORDER BY 1, 2",
       "SELECT u.id, t.v FROM u LEFT JOIN t ON t.id + 0 IN (SELECT r FROM u) AND t.k = u.id ORDER BY 1, 2", true},
      {"SELECT t.id, u.id FROM t, u WHERE t.id IN (SELECT r FROM u WHERE r < 400) AND u.id = t.k ORDER BY 1, 2",
       "SELECT t.id, u.id FROM t, u WHERE t.id + 0 IN (SELECT r FROM u WHERE r < 400) AND u.id = t.k ORDER BY 1, 2",
       true},
      // A WHERE condition on a LEFT join's nullable side sees its null-extended rows.
      {"SELECT u.id, t.id FROM u LEFT JOIN t ON t.k = u.id WHERE t.id IN (SELECT r FROM u) OR t.id IS NULL ORDER BY 1, 2",
       "SELECT u.id, t.id FROM u LEFT JOIN t ON t.k = u.id WHERE t.id + 0 IN (SELECT r FROM u) OR t.id IS NULL "
       "ORDER BY 1, 2",
       false},
      {"SELECT t.id, u.s FROM t JOIN u ON u.id = t.k WHERE t.id IN (SELECT r FROM u x WHERE x.id = u.id) ORDER BY 1, 2",
       "SELECT t.id, u.s FROM t JOIN u ON u.id = t.k WHERE t.id + 0 IN (SELECT r FROM u x WHERE x.id = u.id) "
       "ORDER BY 1, 2",
       false},
      {"SELECT name, n FROM w WHERE name IN (SELECT s FROM u) ORDER BY n",
       "SELECT name, n FROM w WHERE name || '' IN (SELECT s FROM u) ORDER BY n", true},
      // Values of another kind than the key compare by the filter's own rules.
      {"SELECT count(*) FROM t WHERE id IN (SELECT s FROM u)", "SELECT count(*) FROM t WHERE id + 0 IN (SELECT s FROM u)",
       false},
      {"SELECT count(*) FROM t WHERE id IN (SELECT r::numeric / 2 FROM u)",
       "SELECT count(*) FROM t WHERE id + 0 IN (SELECT r::numeric / 2 FROM u)", false},
      {"SELECT count(*) FROM w WHERE name IN (SELECT n FROM w)",
       "SELECT count(*) FROM w WHERE name || '' IN (SELECT n FROM w)", false},
      // A correlated subquery, and NOT IN, still run as written.
      {"SELECT id FROM t WHERE id IN (SELECT r FROM u WHERE u.id = t.k) ORDER BY id",
       "SELECT id FROM t WHERE id + 0 IN (SELECT r FROM u WHERE u.id = t.k) ORDER BY id", false},
      {"SELECT count(*) FROM t WHERE id NOT IN (SELECT r FROM u WHERE r IS NOT NULL)",
       "SELECT count(*) FROM t WHERE id + 0 NOT IN (SELECT r FROM u WHERE r IS NOT NULL)", false},
  };
  const std::vector<Value> params = {Value::text("v21")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const Answer got = answer(c.sql, params);
    const Answer full = answer(c.full, params);
    EXPECT_EQ(got.error, full.error);
    EXPECT_EQ(got.rows, full.rows);
    // u's 120 rows, read by the subquery and as a joined side, and the rows found, or every
    // row of t or w.
    if (c.by_key)
      EXPECT_LE(got.read, 3 * 120u);
    else
      EXPECT_GE(got.read, 500u);
  }
}

// A subquery that fails fails the statement where its clause is reached, and only there.
TEST_F(InSubqueryKeysTest, AFailingSubqueryInAJoinFailsWhereItIsReached) {
  EXPECT_EQ(answer("SELECT count(*) FROM t JOIN u ON u.id = t.k WHERE t.id IN (SELECT 1 / (r - r) FROM u)").error,
            "22012");
  EXPECT_EQ(answer("SELECT count(*) FROM t JOIN u ON false WHERE t.id IN (SELECT 1 / (r - r) FROM u)").rows,
            (Rows{{Value::integer(0)}}));
  EXPECT_EQ(answer("SELECT count(*) FROM t LEFT JOIN u ON u.id = t.k AND u.id IN (SELECT 1 / (r - r) FROM u) "
                   "WHERE t.id < 0")
                .rows,
            (Rows{{Value::integer(0)}}));
}

// The subquery runs once: the keys read and the filter over the rows read use one set.
TEST_F(InSubqueryKeysTest, AVolatileSubqueryGivesOneSet) {
  for (int i = 0; i < 20; ++i) {
    const Answer a = answer("SELECT count(*), count(DISTINCT id) FROM t WHERE id IN (SELECT id FROM t ORDER BY random() LIMIT 5)");
    ASSERT_EQ(a.rows, (Rows{{Value::integer(5), Value::integer(5)}}));
    EXPECT_LE(a.read, 2000u + 5u);
  }
  const Answer joined = answer(
      "SELECT count(*), count(DISTINCT t.id) FROM t LEFT JOIN u ON u.id = t.k "
      "WHERE t.id IN (SELECT id FROM t ORDER BY random() LIMIT 5)");
  EXPECT_EQ(joined.rows, (Rows{{Value::integer(5), Value::integer(5)}}));
  run("DELETE FROM t WHERE id IN (SELECT id FROM t ORDER BY random() LIMIT 7)");
  EXPECT_EQ(run("SELECT count(*) FROM t").rows, (Rows{{Value::integer(2000 - 7)}}));
}

// A routine evaluates its conditions one after another as its rows change: each sees the
// subquery's rows of its own run.
TEST_F(InSubqueryKeysTest, ARoutineSeesTheRowsOfEachRun) {
  run("CREATE TABLE lg (id int PRIMARY KEY)");
  run("CREATE FUNCTION loopy() RETURNS text LANGUAGE plpgsql AS $$ "
      "DECLARE out text := ''; i int; "
      "BEGIN "
      "  FOR i IN 1..4 LOOP "
      "    INSERT INTO lg VALUES (i); "
      "    IF 2 IN (SELECT id FROM lg) THEN out := out || 'y'; ELSE out := out || 'n'; END IF; "
      "    out := out || (SELECT count(*) FROM t WHERE id IN (SELECT id FROM lg))::text; "
      "  END LOOP; "
      "  RETURN out; "
      "END $$");
  EXPECT_EQ(run("SELECT loopy()").rows, (Rows{{Value::text("n1y2y3y4")}}));
}

TEST_F(InSubqueryKeysTest, ExplainNamesTheKeyLookups) {
  std::string plan;
  for (const auto& row : run("EXPLAIN SELECT v FROM t WHERE id IN (SELECT r FROM u WHERE u.id IN (1, 2, 10))").rows)
    plan += row.at(0).as_text() + "\n";
  EXPECT_NE(plan.find("Primary key lookups on t (id IN (7, 14))"), std::string::npos) << plan;
  plan.clear();
  for (const auto& row : run("EXPLAIN SELECT v FROM u JOIN t ON t.k = u.id WHERE t.id IN (SELECT r FROM u WHERE u.id IN (1, 2))").rows)
    plan += row.at(0).as_text() + "\n";
  EXPECT_NE(plan.find("Primary key lookups on t (id IN (7, 14))"), std::string::npos) << plan;
}

}  // namespace
