// Rows that flow from their source through WHERE, the select list, grouping and LIMIT as they
// are made: a series or a cross join far larger than any row set that may be kept answers
// its LIMIT, and a read in key order stops once its LIMIT has passed the filter.

#include <gtest/gtest.h>

#include "sql_fixture.hpp"
#include "tarvik-core/exec/rows.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

using Rows = std::vector<std::vector<Value>>;
Value I(std::int64_t v) { return Value::integer(v); }

class RowsToLimit : public SqlTest {
 protected:
  Rows rows_of(const std::string& sql, const std::vector<Value>& params = {}) { return run(sql, admin, params).rows; }

  // The rows the statement decodes from tables, and its answer.
  std::pair<std::uint64_t, Rows> reading(const std::string& sql, const std::vector<Value>& params = {}) {
    const std::uint64_t before = table_rows_read();
    Rows rows = rows_of(sql, params);
    return {table_rows_read() - before, std::move(rows)};
  }

  void make_table(int n) {
    run("CREATE TABLE t (id int PRIMARY KEY, g int, v text)");
    run("INSERT INTO t SELECT x, x % 10, 'v' || x FROM generate_series(1, " + std::to_string(n) + ") x");
  }
};

// Each of these makes more rows than may be kept (ten million) before its LIMIT or its fold.
TEST_F(RowsToLimit, SeriesAndCrossJoinsStopAtTheirLimit) {
  EXPECT_EQ(rows_of("SELECT x FROM generate_series(1, 100000000) x WHERE x % 7 = 0 LIMIT 5"),
            (Rows{{I(7)}, {I(14)}, {I(21)}, {I(28)}, {I(35)}}));
  EXPECT_EQ(rows_of("SELECT count(*) FROM generate_series(1, 20000000) g WHERE g > 5"), (Rows{{I(19999995)}}));
  EXPECT_EQ(rows_of("SELECT x * 2 FROM generate_series(1, 100000000) x LIMIT 3 OFFSET 2"),
            (Rows{{I(6)}, {I(8)}, {I(10)}}));
  EXPECT_EQ(rows_of("SELECT a, b FROM generate_series(1, 100000) a, generate_series(1, 1000) b LIMIT 3"),
            (Rows{{I(1), I(1)}, {I(1), I(2)}, {I(1), I(3)}}));
  EXPECT_EQ(rows_of("SELECT a, b FROM generate_series(1, 100000) a CROSS JOIN generate_series(1, 1000) b"
                    " WHERE b > a + 997 LIMIT 2"),
            (Rows{{I(1), I(999)}, {I(1), I(1000)}}));
  EXPECT_EQ(rows_of("SELECT a, b FROM generate_series(1, 100000) a, generate_series(1, 1000) b WHERE a = b + 5 LIMIT 2"),
            (Rows{{I(6), I(1)}, {I(7), I(2)}}));
  EXPECT_EQ(rows_of("SELECT a, b FROM generate_series(1, 100000000) a, generate_series(1, 3) b LIMIT 4"),
            (Rows{{I(1), I(1)}, {I(1), I(2)}, {I(1), I(3)}, {I(2), I(1)}}));
  make_table(10000);
  EXPECT_EQ(rows_of("SELECT p.id, q.id FROM t p CROSS JOIN t q LIMIT 2 OFFSET 9999"),
            (Rows{{I(1), I(10000)}, {I(2), I(1)}}));
  // Under another ORDER BY only the LIMIT's rows are kept; ties keep the order they came in.
  EXPECT_EQ(rows_of("SELECT x FROM generate_series(1, 10000001) x ORDER BY x DESC LIMIT 2"),
            (Rows{{I(10000001)}, {I(10000000)}}));
  EXPECT_EQ(rows_of("SELECT x FROM generate_series(1, 10) x ORDER BY x % 3 LIMIT 4 OFFSET 1"),
            (Rows{{I(6)}, {I(9)}, {I(1)}, {I(4)}}));
  // An ascending series is already in its own order: ORDER BY it stops at the LIMIT too.
  EXPECT_EQ(rows_of("SELECT x FROM generate_series(1, 100000000) x ORDER BY x LIMIT 2 OFFSET 5"),
            (Rows{{I(6)}, {I(7)}}));
  const Rows halves = rows_of("SELECT x FROM generate_series(0.5, 100000000, 0.5) x ORDER BY x LIMIT 2");
  ASSERT_EQ(halves.size(), 2u);
  EXPECT_EQ(halves[0][0].to_text() + " " + halves[1][0].to_text(), "0.5 1");
  EXPECT_EQ(rows_of("SELECT x, b FROM generate_series(1, 100000000) x, generate_series(1, 2) b ORDER BY x LIMIT 3"),
            (Rows{{I(1), I(1)}, {I(1), I(2)}, {I(2), I(1)}}));
  EXPECT_EQ(rows_of("SELECT x FROM generate_series(10, 1, -3) x ORDER BY x LIMIT 2"), (Rows{{I(1)}, {I(4)}}));
}

// A row that is read still raises its errors; one after the stop is never made. Errors found
// before any row keep their place.
TEST_F(RowsToLimit, ErrorsOfTheRowsRead) {
  EXPECT_EQ(rows_of("SELECT 1 / (x - 3) FROM generate_series(1, 5) x LIMIT 2"), (Rows{{I(0)}, {I(-1)}}));
  EXPECT_EQ(fail("SELECT 1 / (x - 3) FROM generate_series(1, 5) x LIMIT 3").code, "22012");
  EXPECT_EQ(fail("SELECT x FROM generate_series(1, 5) x WHERE 1 / (x - 3) > 0 LIMIT 3").code, "22012");
  EXPECT_EQ(fail("SELECT count(*) FROM generate_series(1, 5) g WHERE 1 / (g - 3) > 0").code, "22012");
  EXPECT_EQ(fail("SELECT x FROM generate_series(1, 5, 0) x WHERE x > 1 LIMIT 1").code, "22023");
  EXPECT_EQ(fail("SELECT x FROM generate_series(1, 5) x WHERE nosuch > 1 LIMIT 1").code, "42703");
  EXPECT_EQ(fail("SELECT x FROM generate_series(1, 5) x LIMIT -1").message, "LIMIT must not be negative");
  EXPECT_EQ(fail("SELECT count(*) FROM generate_series(1, 5) g WHERE count(*) > 1").code, "42803");
  EXPECT_TRUE(rows_of("SELECT 1 / 0 FROM generate_series(1, 5) x LIMIT 0").empty());
  // A cross join reports the left side's error first, whichever side is made first.
  EXPECT_EQ(fail("SELECT * FROM generate_series(1, 3, 0) a CROSS JOIN nosuch(1) b LIMIT 1").code, "22023");
  EXPECT_EQ(fail("SELECT * FROM generate_series(1, 3) a, nosuch(1) b LIMIT 1").code, "42883");
  EXPECT_EQ(fail("SELECT * FROM generate_series(1, 3) a, generate_series(1, 2) a LIMIT 1").code, "42712");
}

TEST_F(RowsToLimit, KeyOrderedReadStopsAtItsLimit) {
  make_table(5000);
  const std::string page = "SELECT id, v FROM t WHERE id > $1 ORDER BY id LIMIT 500";
  auto [read, rows] = reading(page, {I(1000)});
  EXPECT_EQ(read, 500u);
  ASSERT_EQ(rows.size(), 500u);
  EXPECT_EQ(rows.front(), (std::vector<Value>{I(1001), Value::text("v1001")}));
  EXPECT_EQ(rows.back()[0], I(1500));
  // The same rows as the query kept whole and sorted.
  EXPECT_EQ(rows, rows_of("SELECT * FROM (SELECT id, v FROM t WHERE id > $1) s ORDER BY id LIMIT 500", {I(1000)}));

  struct Case {
    std::string sql;
    std::uint64_t at_most;  // rows read
    Rows rows;
  };
  run("CREATE INDEX t_g ON t (g)");
  const Case cases[] = {
      {"SELECT id FROM t LIMIT 2", 2, {{I(1)}, {I(2)}}},
      {"SELECT id FROM t ORDER BY id LIMIT 2 OFFSET 3", 5, {{I(4)}, {I(5)}}},
      {"SELECT id FROM t WHERE id >= 4990 AND v <> 'v4991' ORDER BY t.id LIMIT 2", 3, {{I(4990)}, {I(4992)}}},
      {"SELECT id * 10 AS k FROM t WHERE id BETWEEN 100 AND 200 ORDER BY id LIMIT 1", 1, {{I(1000)}}},
      // Through the index: its own column is fixed, then rows come in key order.
      {"SELECT id FROM t WHERE g = 3 ORDER BY g, id LIMIT 3", 3, {{I(3)}, {I(13)}, {I(23)}}},
      {"SELECT id FROM t WHERE g = 3 ORDER BY id LIMIT 1 OFFSET 2", 3, {{I(23)}}},
      // A cross join keeps its left side's order.
      {"SELECT b, t.id FROM t CROSS JOIN generate_series(1, 2) b ORDER BY t.id LIMIT 3", 2,
       {{I(1), I(1)}, {I(2), I(1)}, {I(1), I(2)}}},
      // A descending order is read backwards.
      {"SELECT id FROM t ORDER BY id DESC LIMIT 2", 2, {{I(5000)}, {I(4999)}}},
      {"SELECT id FROM t WHERE g = 3 ORDER BY id DESC LIMIT 1", 1, {{I(4993)}}},
      // Orders the read does not give still read every row and sort.
      {"SELECT id FROM t WHERE id > 4000 ORDER BY v LIMIT 2", 1000, {{I(4001)}, {I(4002)}}},
      {"SELECT id FROM t WHERE g = 3 ORDER BY v DESC LIMIT 1", 500, {{I(993)}}},
  };
  for (const Case& c : cases) {
    auto [n, got] = reading(c.sql);
    EXPECT_LE(n, c.at_most) << c.sql;
    EXPECT_EQ(got, c.rows) << c.sql;
  }
}

// Row-level security filters the rows before the LIMIT counts them.
TEST_F(RowsToLimit, HiddenRowsDoNotCountTowardsTheLimit) {
  make_table(100);
  run("GRANT SELECT ON t TO app");
  change_table("t", [](TableDef& d) {
    d.rls_enabled = true;
    PolicyDef p;
    p.name = "sevens";
    p.command = PolicyCommand::Select;
    p.using_sql = "g = 7";
    d.policies.push_back(p);
  });
  EXPECT_EQ(run("SELECT id FROM t WHERE id > 10 ORDER BY id LIMIT 2", user).rows, (Rows{{I(17)}, {I(27)}}));
}

}  // namespace
