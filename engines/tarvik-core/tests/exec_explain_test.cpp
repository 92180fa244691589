#include "sql_fixture.hpp"

using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

using ExecExplainTest = SqlTest;

std::vector<std::string> plan(const StatementResult& r) {
  std::vector<std::string> lines;
  for (const auto& row : r.rows) lines.push_back(row.at(0).to_text());
  return lines;
}

TEST_F(ExecExplainTest, StatementsWithoutTables) {
  auto r = run("EXPLAIN SELECT 1");
  EXPECT_EQ(r.command, "EXPLAIN");
  ASSERT_EQ(r.columns.size(), 1u);
  EXPECT_EQ(r.columns[0].name, "QUERY PLAN");
  EXPECT_EQ(plan(r), std::vector<std::string>{"Result (no tables)"});
  EXPECT_EQ(plan(run("EXPLAIN CREATE TABLE t AS SELECT 1")), std::vector<std::string>{"Utility statement: CREATE TABLE t"});
  EXPECT_EQ(fail("EXPLAIN VALUES (1)").message, "this query form is not supported yet");
}

}  // namespace
