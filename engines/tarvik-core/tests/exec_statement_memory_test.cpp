// The memory bound of one statement: every form that keeps rows fails with 53200 past it,
// answers as before under it, and a failed statement leaves nothing charged behind.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "sql_fixture.hpp"
#include "tarvik-core/session/statement_memory.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// 3,000 rows of about a kilobyte each: about 3.5 MiB held once read, so that a bound of 5 MiB
// lets the table be read but no step that keeps a second copy of its texts.
class StatementMemoryTest : public SqlTest {
 protected:
  void SetUp() override {
    SqlTest::SetUp();
    run("CREATE TABLE big (a int PRIMARY KEY, k int, pad text)");
    run("INSERT INTO big SELECT g, g % 10, repeat('x', 1000) || g FROM generate_series(1, 3000) g");
  }
  void TearDown() override { set_statement_memory_limits(saved_, saved_all_); }
  void set_limit(std::size_t bytes) { set_statement_memory_limits(bytes, saved_all_); }

  std::size_t saved_ = statement_memory_limit();
  std::size_t saved_all_ = all_statements_memory_limit();
};

struct Form {
  const char* what;
  const char* sql;
  const char* answer;  // the first column of the first row under a roomy bound
};

const Form kForms[] = {
    {"ORDER BY without LIMIT", "SELECT a, pad FROM big ORDER BY pad DESC", "999"},
    {"GROUP BY", "SELECT count(*) FROM (SELECT pad, count(*) FROM big GROUP BY pad) s", "3000"},
    {"DISTINCT", "SELECT count(*) FROM (SELECT DISTINCT pad FROM big) s", "3000"},
    {"hash join", "SELECT x.a, y.pad FROM big x JOIN big y ON x.a = y.a ORDER BY x.a LIMIT 1 OFFSET 2999", "3000"},
    {"string_agg", "SELECT length(string_agg(pad, ',')) FROM big", "3013892"},
    {"json_agg", "SELECT json_array_length(json_agg(pad)) FROM big", "3000"},
    {"CTE", "WITH c AS (SELECT a, pad || pad AS p FROM big) SELECT count(*) FROM c", "3000"},
    // Each side is read whole before the join; together they are past the bound.
    {"subqueries in FROM", "SELECT count(*) FROM (SELECT a, pad FROM big) x, (SELECT a, pad FROM big) y WHERE x.a = y.a",
     "3000"},
    {"UNION", "SELECT count(*) FROM (SELECT pad FROM big UNION SELECT pad || 'y' FROM big) s", "6000"},
    {"ordered series", "SELECT count(*) FROM (SELECT g FROM generate_series(1, 400000) g ORDER BY g DESC) s",
     "400000"},
};

TEST_F(StatementMemoryTest, FormsThatKeepRowsFailPastTheBoundAndAnswerUnderIt) {
  set_limit(5 * kMiB);
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.what);
    SqlError e = fail(f.sql);
    EXPECT_EQ(e.code, "53200") << e.message;
    EXPECT_EQ(e.message, "out of memory");
  }
  // The table itself fits, and so does a statement that keeps nothing of it.
  EXPECT_EQ(run("SELECT count(*), max(length(pad)) FROM big").rows.at(0).at(0).to_text(), "3000");

  set_limit(256 * kMiB);
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.what);
    auto r = run(f.sql);
    ASSERT_FALSE(r.rows.empty());
    EXPECT_EQ(r.rows[0][0].to_text(), f.answer);
  }
}

TEST_F(StatementMemoryTest, OrderUnderTheBoundIsTheFullSort) {
  set_limit(64 * kMiB);
  auto r = run("SELECT a FROM big ORDER BY k DESC, a");
  ASSERT_EQ(r.rows.size(), 3000u);
  // k = 9 first (a = 9, 19, ...), ties kept in a's order, k = 0 last.
  EXPECT_EQ(r.rows[0][0].to_text(), "9");
  EXPECT_EQ(r.rows[1][0].to_text(), "19");
  EXPECT_EQ(r.rows[2999][0].to_text(), "3000");
}

// What a step held is given back when it ends: two subqueries that each need most of the
// bound run one after the other in one statement, and failed statements leave the next
// statement its whole budget.
TEST_F(StatementMemoryTest, ChargesAreGivenBackWhenTheirRowsGo) {
  set_limit(12 * kMiB);
  const std::string sorted = "(SELECT count(*) FROM (SELECT pad FROM big ORDER BY pad) s)";
  EXPECT_EQ(run("SELECT " + sorted + ", " + sorted).rows.at(0).at(1).to_text(), "3000");

  set_limit(5 * kMiB);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fail("SELECT pad FROM big ORDER BY pad").code, "53200");
  set_limit(12 * kMiB);
  EXPECT_EQ(run("SELECT pad FROM big ORDER BY pad").rows.size(), 3000u);
  // A routine's body runs inside the calling statement and is bounded with it.
  set_limit(5 * kMiB);
  run("CREATE FUNCTION sorted_pads() RETURNS SETOF text LANGUAGE plpgsql AS "
      "$$ BEGIN RETURN QUERY SELECT pad FROM big ORDER BY pad; END $$");
  EXPECT_EQ(fail("SELECT count(*) FROM sorted_pads()").code, "53200");
}

class StatementMemoryCharge : public ::testing::Test {
 protected:
  void TearDown() override { set_statement_memory_limits(saved_, saved_all_); }
  std::size_t saved_ = statement_memory_limit();
  std::size_t saved_all_ = all_statements_memory_limit();
};

TEST_F(StatementMemoryCharge, CountsOnlyInsideAStatementAndGivesBackOnDestruction) {
  set_statement_memory_limits(1000, 0);
  {
    MemoryCharge outside;
    EXPECT_TRUE(outside.add(1u << 30));  // no statement runs: nothing is bounded
  }
  {
    StatementMemoryScope statement;
    MemoryCharge a;
    EXPECT_TRUE(a.add(600));
    {
      StatementMemoryScope inner;  // a subquery's statement shares the budget
      MemoryCharge b;
      EXPECT_FALSE(b.add(600));
      EXPECT_TRUE(b.add(400));
    }
    EXPECT_TRUE(statement_memory_allows(400));
    MemoryCharge moved = std::move(a);
    EXPECT_FALSE(statement_memory_allows(401));
    moved.release();
    EXPECT_TRUE(statement_memory_allows(1000));
  }
  // A charge kept past its statement gives nothing back to the next one.
  MemoryCharge kept;
  {
    StatementMemoryScope first;
    EXPECT_TRUE(kept.add(500));
  }
  {
    StatementMemoryScope second;
    MemoryCharge c;
    EXPECT_TRUE(c.add(900));
    kept.release();
    EXPECT_FALSE(statement_memory_allows(200));
  }
  set_statement_memory_limits(0, 0);
  {
    StatementMemoryScope unbounded;
    MemoryCharge big;
    EXPECT_TRUE(big.add(SIZE_MAX / 2));
  }
}

// A charge made by a statement on another thread is not this thread's statement's, even
// when each is the first statement its thread runs: giving it back frees nothing here.
TEST_F(StatementMemoryCharge, AChargeFromAnotherThreadsStatementGivesNothingBack) {
  set_statement_memory_limits(1000, 0);
  MemoryCharge kept;
  std::thread other([&] {
    StatementMemoryScope statement;
    EXPECT_TRUE(kept.add(500));
  });
  other.join();
  std::thread next([&] {
    StatementMemoryScope statement;
    MemoryCharge c;
    EXPECT_TRUE(c.add(900));
    kept.release();
    EXPECT_FALSE(statement_memory_allows(200));
  });
  next.join();
}

// Statements on other threads draw on one pool: one that holds most of it leaves the next
// too little until it ends.
TEST_F(StatementMemoryCharge, StatementsRunningAtOnceShareOnePool) {
  set_statement_memory_limits(600 * kMiB, 1000 * kMiB);
  std::promise<void> holding, done;
  std::thread other([&] {
    StatementMemoryScope statement;
    MemoryCharge held;
    EXPECT_TRUE(held.add(600 * kMiB));
    holding.set_value();
    done.get_future().wait();
  });
  holding.get_future().wait();
  {
    StatementMemoryScope statement;
    MemoryCharge mine;
    EXPECT_TRUE(mine.add(300 * kMiB));
    SqlResult<void> more = mine.add(200 * kMiB);
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().code, "53200");
  }
  done.set_value();
  other.join();
  StatementMemoryScope statement;
  MemoryCharge mine;
  EXPECT_TRUE(mine.add(600 * kMiB));
}

}  // namespace
