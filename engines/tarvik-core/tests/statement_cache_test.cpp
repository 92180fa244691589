#include <gtest/gtest.h>

#include "parse/statement_cache.hpp"
#include "sql_fixture.hpp"
#include "tarvik-core/exec/dispatch.hpp"
#include "tarvik-sql/parser.hpp"
#include "tarvik-sql/printer.hpp"

using namespace tarvik;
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

// The statement entry hands out the kept statement itself instead of a copy of it.
TEST(StatementCache, OneStatementIsSharedNotCopied) {
  StatementEngine& sql = *sql_statement_engine();
  const std::string text = "INSERT INTO t VALUES ($1, $2)";
  auto first = sql.parse_one_statement_shared(text).value();
  auto again = sql.parse_one_statement_shared(text).value();
  EXPECT_EQ(first.get(), again.get());
  EXPECT_EQ(first->kind, StatementKind::Insert);
  EXPECT_EQ(sql.parse_one_statement(text).value().sql, first->sql);
  EXPECT_EQ(sql.parse_one_statement_shared("SELECT 1; SELECT 2").error().message,
            "send one statement per query; use a transaction to run several");
  EXPECT_EQ(sql.parse_one_statement_shared("  ").error().message, "empty statement");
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

namespace {

// Texts of one shape that differ in their literals share one parse: every other text of it
// comes out just as the grammar would have parsed it, and none of them fills the text cache.
TEST(StatementCache, TextsOfOneShapeGiveTheStatementsOfTheirOwnValues) {
  const std::vector<std::string> texts = {
      "SELECT note FROM shaped WHERE id = 1 AND note <> 'a'",
      "SELECT note FROM shaped WHERE id = 123456 AND note <> 'it''s'",
      "SELECT note FROM shaped WHERE id = 0 AND note <> ''",
  };
  // Asked by text, not by the cache's size: the cache is the process's, and once full every
  // text kept pushes another out.
  for (const auto& text : texts) {
    auto got = parse_sql_statements(text).value();
    auto fresh = tarvik::sql::parse_statements(text).value();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, StatementKind::Query);
    EXPECT_EQ(got[0].sql, tarvik::sql::to_sql(fresh[0])) << text;
    EXPECT_EQ(*statement_tree(got[0]), fresh[0]) << text;
  }
  for (const auto& text : texts) EXPECT_EQ(StatementCache::shared().find(text), nullptr) << text;
  // A shape whose literals are not plain literal nodes is kept by its whole texts instead.
  for (const char* text : {"SELECT DATE '2024-01-02'", "SELECT DATE '2024-01-03'"}) {
    auto got = parse_sql_statements(text).value();
    EXPECT_EQ(got[0].sql, tarvik::sql::to_sql(tarvik::sql::parse_statements(text).value()[0]));
    EXPECT_NE(StatementCache::shared().find(text), nullptr) << text;
  }
}

TEST_F(StatementCacheSql, ShapedTextsReadAndWriteTheirOwnRows) {
  run("CREATE TABLE shaped_rows (id int PRIMARY KEY, n int, note text)");
  run("INSERT INTO shaped_rows VALUES (1, 10, 'one'), (2, 20, 'two'), (3, 30, 'three')");
  for (int id = 1; id <= 3; ++id) {
    auto r = run("SELECT n FROM shaped_rows WHERE id = " + std::to_string(id));
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][0].to_text(), std::to_string(10 * id));
  }
  run("UPDATE shaped_rows SET n = n + 5, note = 'changed' WHERE id = 2");
  run("UPDATE shaped_rows SET n = n + 7, note = 'also' WHERE id = 3");
  auto r = run("SELECT id, n FROM shaped_rows WHERE note = 'changed' OR note = 'also' ORDER BY 1");
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0][1].to_text(), "25");
  EXPECT_EQ(r.rows[1][1].to_text(), "37");
  EXPECT_TRUE(run("SELECT n FROM shaped_rows WHERE note = 'one' AND id = 2").rows.empty());
  // Errors of a shaped text are those of its own values.
  EXPECT_EQ(fail("SELECT n FROM shaped_rows WHERE id = 1 AND note = 1").code,
            fail("SELECT n FROM shaped_rows WHERE id = 2 AND note = 2").code);
  std::string first = fail("SELECT 'abc'::int").message;
  ASSERT_NE(first.find("abc"), std::string::npos);
  first.replace(first.find("abc"), 3, "xyz");
  EXPECT_EQ(fail("SELECT 'xyz'::int").message, first);
}

// Integers past 32 bits are literals of shapes of their own: each text reads and writes its
// own 64-bit value.
TEST_F(StatementCacheSql, ShapedTextsKeepTheirBigIntegers) {
  run("CREATE TABLE shaped_big (id bigint PRIMARY KEY, n int, note text)");
  const std::vector<std::string> ids = {"2147483648", "9000000000000000000", "9223372036854775807", "5"};
  for (std::size_t i = 0; i < ids.size(); ++i)
    run("INSERT INTO shaped_big (id, n, note) VALUES (" + ids[i] + ", " + std::to_string(i) + ", 'row')");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto r = run("SELECT n, id - 1 FROM shaped_big WHERE id = " + ids[i]);
    ASSERT_EQ(r.rows.size(), 1u) << ids[i];
    EXPECT_EQ(r.rows[0][0].to_text(), std::to_string(i));
    EXPECT_EQ(r.rows[0][1].to_text(), std::to_string(std::stoll(ids[i]) - 1)) << ids[i];
  }
  EXPECT_EQ(run("SELECT count(*) FROM shaped_big WHERE id > 3000000000").rows[0][0].to_text(), "2");
  EXPECT_EQ(run("SELECT count(*) FROM shaped_big WHERE id > 4000000000000000000").rows[0][0].to_text(), "2");
  EXPECT_EQ(run("SELECT count(*) FROM shaped_big WHERE id > 9100000000000000000").rows[0][0].to_text(), "1");
  // Past 64 bits a literal is a numeric, whatever the shape of the text.
  EXPECT_EQ(run("SELECT 9223372036854775808 + 1").rows[0][0].to_text(), "9223372036854775809");
  EXPECT_EQ(fail("SELECT 9223372036854775807 + 1").code, "22003");
}

}  // namespace
