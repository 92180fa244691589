#include <gtest/gtest.h>

#include "parse/statement_cache.hpp"
#include "sql_fixture.hpp"
#include "tarvik-core/exec/dispatch.hpp"

using namespace tarvik::core;

namespace {

StatementCache::Entry entry_of(const std::string& sql) {
  return std::make_shared<const std::vector<ParsedStatement>>(parse_sql_statements(sql).value());
}

TEST(StatementCache, KeepsTheMostRecentlyUsedTextsWithinItsBounds) {
  StatementCache cache(2, 20);
  cache.insert("SELECT 1", entry_of("SELECT 1"));
  cache.insert("SELECT 2", entry_of("SELECT 2"));
  ASSERT_TRUE(cache.find("SELECT 1"));  // now the most recent
  cache.insert("SELECT 3", entry_of("SELECT 3"));
  EXPECT_TRUE(cache.find("SELECT 1"));
  EXPECT_FALSE(cache.find("SELECT 2"));
  EXPECT_EQ(cache.find("SELECT 3")->at(0).sql, "SELECT 3");
  EXPECT_EQ(cache.size(), 2u);
  // Inserting a kept text again replaces its entry and does not grow the cache.
  cache.insert("SELECT 3", entry_of("SELECT 3"));
  EXPECT_EQ(cache.size(), 2u);
  // Texts over the length limit are never kept.
  const std::string long_text = "SELECT 1 + 1 + 1 + 1 + 1";
  cache.insert(long_text, entry_of(long_text));
  EXPECT_FALSE(cache.find(long_text));
  EXPECT_EQ(cache.size(), 2u);
  StatementCache off(0, 100);
  off.insert("SELECT 1", entry_of("SELECT 1"));
  EXPECT_FALSE(off.find("SELECT 1"));
}

TEST(StatementCache, RepeatedTextsGiveTheSameStatements) {
  const std::string text = "SELECT a FROM t WHERE b = $1; UPDATE t SET a = 2";
  auto first = parse_sql_statements(text).value();
  auto again = parse_sql_statements(text).value();
  ASSERT_EQ(again.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(again[i].kind, first[i].kind);
    EXPECT_EQ(again[i].sql, first[i].sql);
    EXPECT_EQ(again[i].tree, first[i].tree);  // the one kept tree, shared
  }
  // A syntax error is not kept: it fails again the same way.
  EXPECT_EQ(parse_sql_statements("SELEC 1").error().code, "42601");
  EXPECT_EQ(parse_sql_statements("SELEC 1").error().code, "42601");
}

// A kept statement is resolved against the catalog each time it runs, so schema changes
// between two runs of one text are seen.
using StatementCacheSql = tarvik::core::testing::SqlTest;

TEST_F(StatementCacheSql, KeptStatementsSeeSchemaChanges) {
  const std::string query = "SELECT * FROM later_table";
  EXPECT_EQ(fail(query).code, "42P01");
  run("CREATE TABLE later_table (a int)");
  run("INSERT INTO later_table VALUES (1)");
  EXPECT_EQ(run(query).columns.size(), 1u);
  run("DROP TABLE later_table");
  run("CREATE TABLE later_table (a int, b text)");
  auto r = run(query);
  EXPECT_EQ(r.columns.size(), 2u);
  EXPECT_TRUE(r.rows.empty());
  run("DROP TABLE later_table");
  EXPECT_EQ(fail(query).code, "42P01");
}

}  // namespace
