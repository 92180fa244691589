// Statements that only read stored rows, with no join or set function to look at the
// interrupt for them, stop at their statement's cancel, time limit or the server's stop.

#include "sql_fixture.hpp"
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

}  // namespace
