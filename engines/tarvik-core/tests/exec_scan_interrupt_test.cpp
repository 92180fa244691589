// Statements that only read stored rows, with no join or set function to look at the
// interrupt for them, stop at their statement's cancel, time limit or the server's stop; so do
// the statements whose long part comes after their read: row writes, table rewrites, graph
// builds and the conditions, outputs and groupings of rows already read.

#include <thread>

#include "sql_fixture.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

using ScanInterruptTest = SqlTest;

TEST_F(ScanInterruptTest, ReadsOfStoredRowsStopAtTheInterrupt) {
  run("CREATE TABLE t (id int PRIMARY KEY, n int)");
  run("INSERT INTO t SELECT g, g % 7 FROM generate_series(1, 2000) g");
  {
    StatementInterrupt stop;
    stop.request();
    const InterruptScope scope(&stop);
    for (const char* sql : {"SELECT count(*) FROM t", "SELECT count(*) FROM t WHERE n > 0", "SELECT max(n) FROM t WHERE id > 10", "SELECT * FROM t ORDER BY n",
                            "CREATE INDEX t_n ON t (n)", "UPDATE t SET n = n + 1", "DELETE FROM t WHERE n = 3"}) {
      auto e = fail(sql);
      EXPECT_EQ(e.code, "57014") << sql;
      EXPECT_EQ(e.message, "canceling statement due to user request") << sql;
    }
  }
  // Nothing the stopped statements began stays, and reads without an interrupt go on as before.
  auto r = run("SELECT count(*), sum(n) FROM t");
  EXPECT_EQ(r.rows[0][0].to_text(), "2000");
  EXPECT_EQ(r.rows[0][1].to_text(), "6000");
  run("CREATE INDEX t_n ON t (n)");
}

// A check of the database (its own, or a backup's) that is stopped fails with the stop rather
// than reporting rows it never looked at as sound; so does one whose row checks were stopped.
TEST_F(ScanInterruptTest, AStoppedCheckOfTheDatabaseFailsRatherThanPassing) {
  run("CREATE TABLE t (id int PRIMARY KEY, n int CHECK (n >= 0))");
  run("INSERT INTO t SELECT g, g % 7 FROM generate_series(1, 2000) g");
  {
    StatementInterrupt stop;
    stop.request();
    const InterruptScope scope(&stop);
    auto report = db->verify();
    ASSERT_FALSE(report.has_value()) << report->rows << " rows reported sound";
    EXPECT_EQ(report.error().code, "57014");
  }
  auto report = db->verify();
  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_EQ(report->rows, 2000u);
  EXPECT_TRUE(report->issues.empty());
}

// An interrupt whose stop comes only once the statement has read `rows` stored rows, and which
// is asked at every look until then (each look waits out the pause between asks), so that the
// stop lands in what the statement does after its read. The count is the running thread's, and
// the first look comes with the first row read, so it is taken there.
class StopAfterRead {
 public:
  explicit StopAfterRead(std::uint64_t rows)
      : rows_(rows), interrupt_([this] {
          if (!from_) from_ = table_rows_read();
          if (table_rows_read() >= *from_ + rows_) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(60));
          return false;
        }) {}
  StatementInterrupt* get() { return &interrupt_; }

 private:
  std::uint64_t rows_;
  std::optional<std::uint64_t> from_;
  StatementInterrupt interrupt_;
};

TEST_F(ScanInterruptTest, WorkAfterTheReadStopsAtTheInterrupt) {
  auto fill = [&] {
    run("DROP TABLE IF EXISTS t");
    run("CREATE TABLE t (id int PRIMARY KEY, n int, v vector(2))");
    run("INSERT INTO t SELECT g, g % 7, ('[' || (g % 41) || ',' || (g % 43) || ']')::vector FROM generate_series(1, 1500) g");
  };
  auto table_state = [&]() -> std::string {
    auto r = db->run_sql(admin, "SELECT count(*), sum(n), count(v) FROM t", {});
    if (!r || r->rows.size() != 1) return "unreadable";
    return r->rows[0][0].to_text() + " " + r->rows[0][1].to_text() + " " + r->rows[0][2].to_text();
  };
  // Each statement and the rows it reads before its long part: the reads of an uncorrelated
  // subquery come first, then the table's, then a costly condition, output or grouping key for
  // every row read. (Over a column no key leads: a key's values would be looked up instead.)
  const std::string in_list = "n IN (SELECT id FROM t WHERE n = 5)";
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"UPDATE t SET n = n + 1", 1500},
      {"DELETE FROM t", 1500},
      {"ALTER TABLE t ADD COLUMN r float DEFAULT random()", 1500},
      {"ALTER TABLE t DROP COLUMN n", 1500},
      {"CREATE INDEX t_v ON t USING hnsw (v)", 1500},
      {"SELECT count(*) FROM t WHERE " + in_list, 3000},
      {"SELECT sum(CASE WHEN " + in_list + " THEN 1 ELSE 0 END) FROM t", 3000},
      {"SELECT " + in_list + " FROM t ORDER BY id DESC LIMIT 1", 3000},
      {"SELECT " + in_list + ", count(*) FROM t GROUP BY 1", 3000},
  };
  for (const auto& [sql, read] : cases) {
    fill();
    {
      StopAfterRead stop(read);
      const InterruptScope scope(stop.get());
      EXPECT_EQ(fail(sql).code, "57014") << sql;
    }
    // The table keeps its columns and rows as they were.
    EXPECT_EQ(table_state(), "1500 4497 1500") << sql;
    EXPECT_FALSE(db->run_sql(admin, "SELECT r FROM t", {})) << sql;
  }
  // No graph was left behind, and rows written into one stop too.
  run("CREATE INDEX t_v ON t USING hnsw (v)");
  {
    StopAfterRead stop(1500);
    const InterruptScope scope(stop.get());
    EXPECT_EQ(fail("INSERT INTO t SELECT id + 5000, n, v FROM t").code, "57014");
  }
  EXPECT_EQ(run("SELECT count(*) FROM t").rows[0][0].to_text(), "1500");
  EXPECT_EQ(run("SELECT id FROM t ORDER BY v <-> '[0,0]' LIMIT 1").rows.size(), 1u);
  run("INSERT INTO t SELECT id + 5000, n, v FROM t");
  EXPECT_EQ(run("SELECT count(*) FROM t").rows[0][0].to_text(), "3000");
}

}  // namespace
