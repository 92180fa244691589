// A correlated EXISTS whose ties to the outer row are equalities on columns that no key of its
// table leads reads that table once, for the columns' values, and looks each outer row up
// among them, instead of reading the whole table for every outer row. Its answers are those
// of the same subquery over a copy of the table whose columns are indexed, which still runs
// per outer row, by key.

#include <gtest/gtest.h>

#include <cstring>

#include "exec_dml_fixture.hpp"
#include "tarvik-core/exec/rows.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

using Rows = std::vector<std::vector<Value>>;

class ExistsLookupTest : public DmlTest {
 protected:
  void SetUp() override {
    DmlTest::SetUp();
    // k is null on every seventh row; b.r repeats, holds nulls, and misses most of t's keys.
    run("CREATE TABLE t (id int PRIMARY KEY, k int, v text)");
    run("INSERT INTO t SELECT g, CASE WHEN g % 7 = 0 THEN NULL ELSE g % 300 END, 'v' || g FROM generate_series(1, 600) g");
    for (const char* b : {"b", "bk"}) {
      run(std::string("CREATE TABLE ") + b + " (id int PRIMARY KEY, r int, s text, name text)");
      run(std::string("INSERT INTO ") + b +
          " SELECT g, CASE WHEN g % 10 = 0 THEN NULL ELSE g * 7 % 400 END, 'v' || (g * 7 % 400), 'n' || (g % 4) "
          "FROM generate_series(1, 150) g");
    }
    run("CREATE INDEX bk_r ON bk (r)");
    run("CREATE INDEX bk_s ON bk (s)");
  }
  std::pair<std::uint64_t, Rows> reading(const std::string& sql) {
    const std::uint64_t before = table_rows_read();
    Rows rows = run(sql).rows;
    return {table_rows_read() - before, std::move(rows)};
  }
};

TEST_F(ExistsLookupTest, AnswersAsTheKeyedSubqueryReadingTheTableOnce) {
  struct Case {
    std::string sql;  // over b; the same over bk is the reference
    bool once;        // b is read once, not per outer row
  };
  const Case cases[] = {
      {"SELECT count(*) FROM t WHERE EXISTS (SELECT 1 FROM b WHERE b.r = t.id)", true},
      {"SELECT count(*) FROM t WHERE NOT EXISTS (SELECT 1 FROM b WHERE b.r = t.id)", true},
      {"SELECT id FROM t WHERE EXISTS (SELECT * FROM b WHERE t.k = r AND name <> 'n1') ORDER BY id", true},
      // A null outer value matches nothing: NOT EXISTS holds for it.
      {"SELECT id, k FROM t WHERE NOT EXISTS (SELECT b.id FROM b WHERE b.r = t.k) ORDER BY id", true},
      {"SELECT count(*) FROM t WHERE EXISTS (SELECT 1 FROM b WHERE b.r = t.k LIMIT 1)", true},
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM b WHERE b.s = t.v AND b.r > 100) ORDER BY id", true},
      {"SELECT id, EXISTS (SELECT 1 FROM b WHERE b.r = t.id) FROM t WHERE id < 30 ORDER BY id", true},
      {"SELECT count(*) FROM t WHERE EXISTS (SELECT 1 FROM b WHERE b.r = t.id) OR k = 5", true},
      {"SELECT count(*) FROM t WHERE EXISTS (SELECT 1 FROM b WHERE b.r = t.id AND b.name = $1)", true},
      {"SELECT count(*) FROM t WHERE EXISTS (SELECT 1 FROM b WHERE b.r = t.id + 1)", true},
      {"SELECT count(*) FROM t WHERE EXISTS (SELECT 1 FROM b WHERE b.r = t.id AND b.s = t.v)", true},
      // Other forms still run per outer row.
      {"SELECT count(*) FROM t WHERE EXISTS (SELECT 1 FROM b WHERE b.r = t.id OR b.r = t.k)", false},
      {"SELECT count(*) FROM t WHERE EXISTS (SELECT 1 FROM b WHERE b.r = t.id LIMIT 0)", false},
      {"SELECT count(*) FROM t WHERE EXISTS (SELECT count(*) FROM b WHERE b.r = t.id)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string keyed = c.sql;
    for (std::size_t at = keyed.find(" b"); at != std::string::npos; at = keyed.find(" b", at + 3))
      if (at + 2 == keyed.size() || !std::isalnum(static_cast<unsigned char>(keyed[at + 2]))) keyed.insert(at + 2, "k");
    ASSERT_NE(keyed, c.sql);
    const std::vector<Value> params = {Value::text("n2")};
    const std::uint64_t before = table_rows_read();
    auto got = run(c.sql, admin, params).rows;
    const std::uint64_t read = table_rows_read() - before;
    EXPECT_EQ(got, run(keyed, admin, params).rows) << keyed;
    // t's own rows, and b's 150 once, or b's for each outer row.
    if (c.once)
      EXPECT_LE(read, 600u + 150u);
    else
      EXPECT_GT(read, 600u + 150u);
  }
}

// A subquery whose one run fails on its data still fails only where it is reached.
TEST_F(ExistsLookupTest, AFailingSubqueryFailsWhereItIsReached) {
  const std::string sql = "SELECT count(*) FROM t WHERE id < 0 AND EXISTS (SELECT 1 FROM b WHERE b.r = t.id AND 1 / (b.id - 5) > 0)";
  EXPECT_EQ(run(sql).rows, (Rows{{Value::integer(0)}}));
  EXPECT_EQ(fail("SELECT count(*) FROM t WHERE EXISTS (SELECT 1 FROM b WHERE b.r = t.id AND 1 / (b.id - 5) > 0)").code,
            "22012");
}

// Several ties, and ties to expressions of the outer row, over values that repeat and hold
// nulls on both sides.
TEST_F(ExistsLookupTest, SeveralTiesAnswerAsTheKeyedSubquery) {
  script({"CREATE TABLE o (id int PRIMARY KEY, x int, y int, v text)",
          "INSERT INTO o SELECT g, CASE WHEN g % 11 = 0 THEN NULL ELSE g % 40 END, g % 7, 'v' || (g % 50) "
          "FROM generate_series(1, 600) g"});
  for (const char* p : {"p", "pk"})
    script({(std::string("CREATE TABLE ") + p + " (id int PRIMARY KEY, x int, y int, s text, name text)").c_str(),
            (std::string("INSERT INTO ") + p +
             " SELECT g, CASE WHEN g % 13 = 0 THEN NULL ELSE g % 45 END, CASE WHEN g % 17 = 0 THEN NULL ELSE g % 5 END, "
             "'v' || (g % 60), 'n' || (g % 4) FROM generate_series(1, 150) g")
                .c_str()});
  script({"CREATE INDEX pk_x ON pk (x)", "CREATE INDEX pk_y ON pk (y)", "CREATE INDEX pk_s ON pk (s)"});
  struct Case {
    std::string sql;  // over p; the same over pk is the reference
    bool once;        // p is read once, not per outer row
  };
  const Case cases[] = {
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM p WHERE p.x = o.x AND p.y = o.y) ORDER BY id", true},
      {"SELECT id, x, y FROM o WHERE NOT EXISTS (SELECT 1 FROM p WHERE p.x = o.x AND p.y = o.y) ORDER BY id", true},
      {"SELECT id FROM o WHERE EXISTS (SELECT * FROM p WHERE o.y = y AND x = o.x AND name <> 'n1') ORDER BY id", true},
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM p WHERE p.x = o.x AND p.s = o.v) ORDER BY id", true},
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM p WHERE p.x = o.x AND p.y = o.x) ORDER BY id", true},
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM p WHERE p.x = o.y AND p.x = o.x) ORDER BY id", true},
      {"SELECT id, EXISTS (SELECT 1 FROM p WHERE p.x = o.x AND p.y = o.y) FROM o WHERE id < 60 ORDER BY id", true},
      {"SELECT count(*) FROM o WHERE EXISTS (SELECT 1 FROM p WHERE p.x = o.x AND p.y = o.y AND p.name = $1 LIMIT 1)",
       true},
      {"SELECT y, count(*) FROM o WHERE NOT EXISTS (SELECT 1 FROM p WHERE p.x = o.x AND p.y = o.y) GROUP BY y ORDER BY 1",
       true},
      {"SELECT y, EXISTS (SELECT 1 FROM p WHERE p.y = o.y AND p.x = o.y + 1) FROM o GROUP BY y ORDER BY 1", true},
      // An expression of the outer row on the one side, a null from it matching nothing.
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM p WHERE p.x = o.id % 45) ORDER BY id", true},
      {"SELECT id FROM o WHERE NOT EXISTS (SELECT 1 FROM p WHERE p.x = o.x + 1) ORDER BY id", true},
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM p WHERE p.x = -o.x * 2 + 30 AND p.s = o.v || '') ORDER BY id",
       true},
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM p WHERE p.s = 'v' || o.y::text) ORDER BY id", true},
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM p WHERE p.x = o.x AND p.s = lower(upper(o.v))) ORDER BY id", true},
      // An outer value of another kind than the inner ones is left to the subquery.
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM p WHERE p.x = o.id / 2.0 AND p.y = o.y) ORDER BY id", false},
      // Not equalities, a column of the subquery, a volatile function: per outer row.
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM p WHERE p.x = o.x AND p.y > o.y) ORDER BY id", false},
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM p WHERE p.x = o.x OR p.y = o.y) ORDER BY id", false},
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM p WHERE p.x = o.x + p.y) ORDER BY id", false},
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM p WHERE p.x = o.x + floor(random() * 0)) ORDER BY id", false},
  };
  // The same statement over pk.
  const auto keyed = [](std::string sql) {
    for (std::size_t at = sql.find(" p"); at != std::string::npos; at = sql.find(" p", at + 3))
      if (at + 2 == sql.size() || !std::isalnum(static_cast<unsigned char>(sql[at + 2]))) sql.insert(at + 2, "k");
    return sql;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    ASSERT_NE(keyed(c.sql), c.sql);
    const std::vector<Value> params = {Value::text("n2")};
    const Answer got = answer(c.sql, params);
    const Answer reference = answer(keyed(c.sql), params);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.rows, reference.rows);
    EXPECT_FALSE(got.rows.empty());
    if (c.once)
      EXPECT_LE(got.read, 600u + 150u);
    else
      EXPECT_GT(got.read, 600u + 150u);
  }
  // A write chooses its rows by the same lookup.
  for (const char* copy : {"o1", "o2"})
    script({(std::string("CREATE TABLE ") + copy + " (id int PRIMARY KEY, x int, y int, v text)").c_str(),
            (std::string("INSERT INTO ") + copy + " SELECT * FROM o").c_str()});
  const Answer deleted = answer("DELETE FROM o1 WHERE NOT EXISTS (SELECT 1 FROM p WHERE p.x = o1.x AND p.y = o1.y % 5)");
  run("DELETE FROM o2 WHERE NOT EXISTS (SELECT 1 FROM pk WHERE pk.x = o2.x AND pk.y = o2.y % 5)");
  EXPECT_LE(deleted.read, 600u + 150u);
  EXPECT_EQ(rows("SELECT id FROM o1 ORDER BY id"), rows("SELECT id FROM o2 ORDER BY id"));
  EXPECT_NE(rows("SELECT count(*) FROM o1"), "0");
  // An outer side that fails for some row fails the statement as the subquery run per outer
  // row does (its tie wrapped in IS TRUE), and only where it is reached.
  const char* failing = "p.x = 100 / (o.id - 5)";
  for (const char* sql : {
           "SELECT count(*) FROM o WHERE EXISTS (SELECT 1 FROM p WHERE p.x = 100 / (o.id - 5) AND p.y = o.y)",
           "SELECT count(*) FROM o WHERE id < 5 AND EXISTS (SELECT 1 FROM p WHERE p.x = 100 / (o.id - 5) AND p.y = o.y)",
           "SELECT count(*) FROM o WHERE NOT EXISTS (SELECT 1 FROM p WHERE p.x = 100 / (o.id - 5) AND p.name = 'none')",
       }) {
    SCOPED_TRACE(sql);
    std::string per_row = sql;
    per_row.replace(per_row.find(failing), std::strlen(failing), std::string("(") + failing + ") IS TRUE");
    const Answer got = answer(sql);
    const Answer reference = answer(per_row);
    EXPECT_EQ(got.error, reference.error);
    EXPECT_EQ(got.rows, reference.rows);
  }
  EXPECT_EQ(answer("SELECT count(*) FROM o WHERE EXISTS (SELECT 1 FROM p WHERE p.x = 100 / (o.id - 5) AND p.y = o.y)").error,
            "22012");
}

}  // namespace
