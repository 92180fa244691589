// `column IN (constants)` and `column IN (SELECT ...)` over a column that leads a secondary
// index read that index's entries for each value, not every row. Its answers, in their order,
// are those of the same filter on an expression of the column (`k + 0`), which reads every row.

#include <gtest/gtest.h>

#include "exec_dml_fixture.hpp"
#include "tarvik-core/exec/rows.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

using Rows = std::vector<std::vector<Value>>;

class IndexListsTest : public DmlTest {
 protected:
  void SetUp() override {
    DmlTest::SetUp();
    // k repeats 40 times a value and is null on every 97th row; s repeats likewise.
    run("CREATE TABLE t (id int PRIMARY KEY, k int, s text, n numeric)");
    run("INSERT INTO t SELECT g, CASE WHEN g % 97 = 0 THEN NULL ELSE g % 50 END, 's' || (g % 60), g % 7 "
        "FROM generate_series(1, 2000) g");
    run("CREATE INDEX t_k ON t (k)");
    run("CREATE INDEX t_s ON t (s, id)");
    run("CREATE INDEX t_n ON t (n)");
    run("CREATE TABLE u (id int PRIMARY KEY, r int)");
    run("INSERT INTO u SELECT g, CASE WHEN g % 4 = 0 THEN NULL ELSE g * 7 % 90 END FROM generate_series(1, 12) g");
  }
};

TEST_F(IndexListsTest, AnswersAsTheFullReadReadingOnlyTheEntriesFound) {
  struct Case {
    std::string sql;
    std::string full;  // the same filter on an expression, which every row is read for
    bool by_index;     // t's rows read are only those the list finds
  };
  const Case cases[] = {
      // No ORDER BY: the rows come in the order a full scan gives them.
      {"SELECT id, k FROM t WHERE k IN (3, 1, 2)", "SELECT id, k FROM t WHERE k + 0 IN (3, 1, 2)", true},
      {"SELECT id FROM t WHERE k IN (5, 5, NULL, 7, 5)", "SELECT id FROM t WHERE k + 0 IN (5, 5, NULL, 7, 5)", true},
      {"SELECT count(*) FROM t WHERE k IN (NULL)", "SELECT count(*) FROM t WHERE k + 0 IN (NULL)", true},
      {"SELECT count(*) FROM t WHERE k IN (4000, -1)", "SELECT count(*) FROM t WHERE k + 0 IN (4000, -1)", true},
      {"SELECT id FROM t WHERE k IN (1, 2) AND id > 1500", "SELECT id FROM t WHERE k + 0 IN (1, 2) AND id > 1500",
       true},
      {"SELECT id, s FROM t WHERE s IN ('s7', 's59', 'zz') ORDER BY s DESC, id",
       "SELECT id, s FROM t WHERE s || '' IN ('s7', 's59', 'zz') ORDER BY s DESC, id", true},
      {"SELECT id FROM t WHERE k IN ('7', 8)", "SELECT id FROM t WHERE k + 0 IN ('7', 8)", true},
      {"SELECT count(*) FROM t WHERE n IN (1, 2.0)", "SELECT count(*) FROM t WHERE n + 0 IN (1, 2.0)", true},
      {"SELECT id FROM t WHERE k IN ($1, $2)", "SELECT id FROM t WHERE k + 0 IN ($1, $2)", true},
      {"SELECT id, k FROM t WHERE k IN (SELECT r FROM u)", "SELECT id, k FROM t WHERE k + 0 IN (SELECT r FROM u)",
       true},
      {"SELECT count(*) FROM t WHERE k IN (2.5, 3)", "SELECT count(*) FROM t WHERE k + 0 IN (2.5, 3)", true},
      // Values of another kind than the column compare by the filter's own rules.
      {"SELECT count(*) FROM t WHERE s IN (1, 2)", "SELECT count(*) FROM t WHERE s || '' IN (1, 2)", false},
      {"SELECT count(*) FROM t WHERE k IN (SELECT r::text FROM u)",
       "SELECT count(*) FROM t WHERE k + 0 IN (SELECT r::text FROM u)", false},
      // NOT IN, a correlated subquery and one that fails still run as written.
      {"SELECT count(*) FROM t WHERE k NOT IN (1, 2)", "SELECT count(*) FROM t WHERE k + 0 NOT IN (1, 2)", false},
      {"SELECT count(*) FROM t WHERE k IN (SELECT r FROM u WHERE u.id = t.id)",
       "SELECT count(*) FROM t WHERE k + 0 IN (SELECT r FROM u WHERE u.id = t.id)", false},
      {"SELECT count(*) FROM t WHERE k IN (SELECT 1 / (r - r) FROM u)",
       "SELECT count(*) FROM t WHERE k + 0 IN (SELECT 1 / (r - r) FROM u)", false},
  };
  const std::vector<Value> params = {Value::integer(9), Value::text("11")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const Answer got = answer(c.sql, params);
    const Answer full = answer(c.full, params);
    EXPECT_EQ(got.error, full.error);
    EXPECT_EQ(got.rows, full.rows);
    EXPECT_FALSE(got.rows.empty() && got.error.empty());
    // At most u's 12 rows and the 572 rows of n in (1, 2), or every row of t.
    if (!got.error.empty()) continue;
    if (c.by_index)
      EXPECT_LE(got.read, 12u + 572u);
    else
      EXPECT_GE(got.read, 2000u);
  }
}

TEST_F(IndexListsTest, WritesTakeTheRowsTheListFinds) {
  const Answer updated = answer("UPDATE t SET n = -1 WHERE k IN (3, 4) RETURNING id");
  EXPECT_EQ(updated.rows.size(), 80u);
  EXPECT_LE(updated.read, 2 * 80u);
  EXPECT_EQ(run("SELECT count(*) FROM t WHERE n = -1").rows, (Rows{{Value::integer(80)}}));
  // The index entries follow the rows' new values.
  run("UPDATE t SET k = 3000 WHERE k IN (3)");
  EXPECT_EQ(run("SELECT count(*) FROM t WHERE k IN (3, 3000)").rows, (Rows{{Value::integer(40)}}));
  const Answer deleted = answer("DELETE FROM t WHERE k IN (4, 3000, NULL)");
  EXPECT_EQ(run("SELECT count(*) FROM t").rows, (Rows{{Value::integer(2000 - 80)}}));
  EXPECT_LE(deleted.read, 2 * 80u);
}

TEST_F(IndexListsTest, ExplainNamesTheIndexAndItsValues) {
  EXPECT_NE(explain("SELECT id FROM t WHERE k IN (3, 1, NULL)").find("Index scan on t using t_k (k IN (3, 1))"),
            std::string::npos);
  EXPECT_NE(explain("SELECT id FROM t WHERE s IN ('s1')").find("Index scan on t using t_s (s IN (s1))"),
            std::string::npos);
  EXPECT_NE(explain("SELECT id FROM t WHERE k IN (SELECT r FROM u WHERE u.id < 3)")
                .find("Index scan on t using t_k (k IN (7, 14))"),
            std::string::npos);
  // A key lookup, and an equality on an index, still go first.
  EXPECT_NE(explain("SELECT id FROM t WHERE k IN (1, 2) AND id = 5").find("Primary key lookup on t (id = 5)"),
            std::string::npos);
  EXPECT_NE(explain("SELECT id FROM t WHERE k IN (1, 2) AND s = 's3'").find("Index scan on t using t_s (s = s3)"),
            std::string::npos);
  EXPECT_NE(explain("SELECT id FROM t WHERE k NOT IN (1, 2)").find("Full scan on t"), std::string::npos);
}

}  // namespace
