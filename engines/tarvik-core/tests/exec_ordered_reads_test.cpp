// A SELECT with ORDER BY and LIMIT over one table, and one of nothing but min or max of a
// column, reads the table in the order it asks for when a key gives it: backwards for a
// descending order, and along an index when the table is read whole. Each answer is the one the same query gives over the rows kept and sorted:
// rows equal in the order keep the order a forward read gives them, and nulls come last
// ascending and first descending.

#include <gtest/gtest.h>

#include "fake_cluster.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/session/spread_database.hpp"
#include "sql_fixture.hpp"

namespace tarvik::core::testing {
namespace {

using Rows = std::vector<std::vector<Value>>;

class OrderedReads : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    admin.role = "admin";
    admin.admin = true;
    if (GetParam()) {
      layout = two_member_layout();
      set_spread_commit(fake_spread_commit(layout));
      spread = SpreadDatabase::make(layout, nullptr, sql_statement_engine());
    } else {
      local = Database::make(fresh_store(dir), nullptr, sql_statement_engine());
    }
  }
  void TearDown() override {
    if (spread) {
      spread.reset();
      set_spread_commit(nullptr);
    }
  }

  Rows run(const std::string& text) {
    auto r = spread ? spread->run_sql(admin, text) : local->run_sql(admin, text);
    EXPECT_TRUE(r) << text << ": " << r.error().code << " " << r.error().message;
    return r ? std::move(r->rows) : Rows{};
  }
  std::pair<std::uint64_t, Rows> reading(const std::string& text) {
    const std::uint64_t before = table_rows_read();
    Rows rows = run(text);
    return {table_rows_read() - before, std::move(rows)};
  }

  // c: seven values, never null; n: null on every eleventh row; u: three values.
  void make_table() {
    run("CREATE TABLE o (id int PRIMARY KEY, c int NOT NULL, n int, u int, k text)");
    run("CREATE INDEX o_c ON o (c)");
    run("CREATE INDEX o_n ON o (n)");
    run("CREATE INDEX o_u_n ON o (u, n)");
    run("INSERT INTO o SELECT x, x % 7, CASE WHEN x % 11 = 0 THEN NULL ELSE (x * 37) % 50 END, x % 3, 'k' || x "
        "FROM generate_series(1, 600) x");
  }

  Principal admin;
  TempDir dir;
  std::shared_ptr<Database> local;
  std::shared_ptr<FakeLayout> layout;
  std::shared_ptr<SpreadDatabase> spread;
};

TEST_P(OrderedReads, AnswersAsTheSortedRowsReadingOnlyWhatTheLimitTakes) {
  make_table();
  struct Case {
    std::string query;     // over "FROM o"
    std::uint64_t at_most;  // rows read
  };
  const Case cases[] = {
      // Backwards along the primary key, whole or within a range.
      {"SELECT id FROM o ORDER BY id DESC LIMIT 3", 3},
      {"SELECT id AS x FROM o ORDER BY x DESC LIMIT 2 OFFSET 4", 6},
      {"SELECT id, k FROM o WHERE id < 300 ORDER BY id DESC LIMIT 2", 2},
      {"SELECT id FROM o WHERE id BETWEEN 10 AND 20 AND k <> 'k19' ORDER BY id DESC LIMIT 2", 3},
      // Along an index whose column is never null; a run of equal values is read whole.
      {"SELECT id, c FROM o ORDER BY c LIMIT 5", 5},
      {"SELECT id, c FROM o ORDER BY c DESC LIMIT 5", 90},
      {"SELECT id, c FROM o ORDER BY c DESC LIMIT 5 OFFSET 83", 180},
      {"SELECT id, c FROM o ORDER BY c, id LIMIT 3", 3},
      // An index that fixes its first column, then gives the next; its nulls come last.
      {"SELECT id, n FROM o WHERE u = 1 ORDER BY n DESC LIMIT 4", 40},
      {"SELECT id, n FROM o WHERE u = 1 ORDER BY n LIMIT 4", 4},
      {"SELECT id, n FROM o WHERE u = 2 ORDER BY n DESC LIMIT 30", 60},
      {"SELECT id FROM o WHERE c = 3 ORDER BY c DESC, id DESC LIMIT 2", 2},
      // Orders no read gives: every row is read and sorted.
      {"SELECT id, n FROM o ORDER BY n DESC LIMIT 3", 600},  // rows with a null n have no entry
      // An ascending order of a column that may be null goes along its index, then reads the
      // rows null there, which the index has no entry for.
      {"SELECT id, n FROM o ORDER BY n LIMIT 3", 3},
      {"SELECT id, n FROM o ORDER BY n LIMIT 3 OFFSET 560", 546 + 600},
      {"SELECT id, n FROM o ORDER BY n LIMIT 5 OFFSET 544", 546 + 600},
      {"SELECT id FROM o ORDER BY c DESC, id LIMIT 3", 600},
      {"SELECT id FROM o ORDER BY c DESC NULLS LAST LIMIT 3", 600},
      {"SELECT id FROM o WHERE k <> 'k5' ORDER BY c DESC LIMIT 3", 600},
      {"SELECT id FROM o ORDER BY c + 0 DESC LIMIT 3", 600},
      // Along an index of a column that may be null, under a filter that drops its nulls.
      {"SELECT id, n FROM o WHERE n IS NOT NULL ORDER BY n DESC LIMIT 3", 40},
      {"SELECT id, n FROM o WHERE o.n IS NOT NULL ORDER BY n LIMIT 3", 40},
      {"SELECT id, n FROM o WHERE n IS NOT NULL AND k <> 'k5' ORDER BY n LIMIT 3", 600},
      // min or max alone ends at the first row holding a value.
      {"SELECT max(id) FROM o", 1},
      {"SELECT min(n) FROM o", 20},
      {"SELECT max(n), max(n) AS again FROM o", 20},
      {"SELECT max(n) FROM o WHERE u = 1", 40},
      {"SELECT min(c) FROM o WHERE c > 2", 100},
      // min and max together read from each end of an index, or read every row once.
      {"SELECT min(n), max(n) FROM o", 40},
      {"SELECT max(n) AS hi, min(n), max(n) FROM o", 40},
      {"SELECT min(n), max(o.n) FROM o", 600},
      {"SELECT min(id), max(id) FROM o", 2},
      {"SELECT min(k), max(k) FROM o", 600},
      {"SELECT min(n), max(n) FROM o WHERE k <> 'k5'", 600},
      {"SELECT min(n), max(c) FROM o", 600},
      {"SELECT max(k) FROM o", 600},
      {"SELECT max(n) FROM o WHERE k <> 'k5'", 600},
      {"SELECT min(n), count(*) FROM o", 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::string kept = c.query;
    kept.replace(kept.find(" FROM o"), 7, " FROM (SELECT * FROM o) o");
    auto [read, rows] = reading(c.query);
    EXPECT_LE(read, c.at_most);
    EXPECT_FALSE(rows.empty());
    EXPECT_EQ(rows, run(kept));
  }
  // Where every value is null, or no row passes, min and max are null.
  run("CREATE TABLE e (id int PRIMARY KEY, n int)");
  run("CREATE INDEX e_n ON e (n)");
  EXPECT_EQ(run("SELECT min(n), max(n) FROM e"), (Rows{{Value::null(), Value::null()}}));
  run("INSERT INTO e VALUES (1, NULL), (2, NULL)");
  EXPECT_EQ(run("SELECT min(n), max(n) FROM e"), (Rows{{Value::null(), Value::null()}}));
  for (const char* query : {"SELECT max(n) FROM o WHERE u = 1 AND id % 11 = 0", "SELECT min(id) FROM o WHERE id > 600",
                            "SELECT max(n) FROM o WHERE n IS NULL"})
    EXPECT_EQ(run(query), (Rows{{Value::null()}})) << query;
  // The null runs of a descending read, by hand: the rows of u = 1 whose n is null, in key order.
  EXPECT_EQ(run("SELECT id, n FROM o WHERE u = 1 ORDER BY n DESC LIMIT 2"),
            (Rows{{Value::integer(22), Value::null()}, {Value::integer(55), Value::null()}}));
}

// EXPLAIN names the read that execution takes.
TEST_P(OrderedReads, ExplainShowsTheOrderedRead) {
  make_table();
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT id FROM o ORDER BY id DESC LIMIT 3", "Full scan on o backward (600 rows)"},
      {"SELECT id FROM o p ORDER BY id LIMIT 3", "Full scan on o p (600 rows)"},
      {"SELECT id, c FROM o ORDER BY c LIMIT 5", "Index scan on o using o_c (all entries)"},
      {"SELECT id FROM o WHERE u = 1 ORDER BY n DESC LIMIT 4", "Index scan on o using o_u_n (u = 1) backward"},
      {"SELECT id FROM o WHERE id < 9 ORDER BY id DESC LIMIT 4", "Primary key range scan on o (id < 9) backward"},
      {"SELECT max(n) FROM o", "Index scan on o using o_n (all entries) backward"},
      {"SELECT id, n FROM o ORDER BY n DESC LIMIT 3", "Full scan on o (600 rows)"},
      {"SELECT id, n FROM o ORDER BY n LIMIT 3", "Index scan on o using o_n (all entries), then the rows whose n is null"},
      {"SELECT id, n FROM o ORDER BY n, id LIMIT 3", "Full scan on o (600 rows)"},
      {"SELECT min(n), max(n) FROM o", "Index scan on o using o_n (all entries)"},
      {"SELECT min(n), max(n) FROM o", "Index scan on o using o_n (all entries) backward"},
      {"SELECT min(k), max(k) FROM o", "Full scan on o (600 rows)"},
  };
  for (const auto& [query, line] : cases) {
    std::vector<std::string> lines;
    for (const auto& row : run(std::string("EXPLAIN ") + query)) {
      std::string text = row.at(0).as_text();
      lines.push_back(text.substr(text.find_first_not_of(" ->")));
    }
    std::string plan;
    for (const auto& l : lines) plan += l + "\n";
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << query << "\n" << plan;
  }
}

INSTANTIATE_TEST_SUITE_P(LocalAndSpread, OrderedReads, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Spread" : "Local"; });

}  // namespace
}  // namespace tarvik::core::testing
