// A correlated EXISTS whose one tie to the outer row is an equality on a column that no key of
// its table leads reads that table once, for the column's values, and looks each outer row
// up among them, instead of reading the whole table for every outer row. Its answers are those
// of the same subquery over a copy of the table whose column is indexed, which still runs per
// outer row, by key.

#include <gtest/gtest.h>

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
      // Other forms still run per outer row.
      {"SELECT count(*) FROM t WHERE EXISTS (SELECT 1 FROM b WHERE b.r = t.id + 1)", false},
      {"SELECT count(*) FROM t WHERE EXISTS (SELECT 1 FROM b WHERE b.r = t.id OR b.r = t.k)", false},
      {"SELECT count(*) FROM t WHERE EXISTS (SELECT 1 FROM b WHERE b.r = t.id LIMIT 0)", false},
      {"SELECT count(*) FROM t WHERE EXISTS (SELECT count(*) FROM b WHERE b.r = t.id)", false},
      {"SELECT count(*) FROM t WHERE EXISTS (SELECT 1 FROM b WHERE b.r = t.id AND b.s = t.v)", false},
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

}  // namespace
