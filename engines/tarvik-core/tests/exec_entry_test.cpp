#include "sql_fixture.hpp"
#include "tarvik-core/exec/dispatch.hpp"

using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

using ExecEntryTest = SqlTest;

TEST_F(ExecEntryTest, SyntaxErrorsAre42601) {
  auto e = fail("SELEC 1");
  EXPECT_EQ(e.code, "42601");
  EXPECT_NE(e.message.find("syntax error"), std::string::npos) << e.message;
}

}  // namespace

namespace {

struct Refusal {
  const char* sql;
  const char* code;
  const char* message;
};

TEST_F(ExecEntryTest, RefusalsByKind) {
  const Refusal cases[] = {
      {"BEGIN", "0A000", "send the statements together to /v1/transaction; each request is one transaction"},
      {"COMMIT", "0A000", "send the statements together to /v1/transaction; each request is one transaction"},
      {"ROLLBACK TO SAVEPOINT s", "0A000",
       "send the statements together to /v1/transaction; each request is one transaction"},
      {"SAVEPOINT s", "0A000", "savepoints work inside an interactive transaction (BEGIN \u2026 COMMIT)"},
      {"RELEASE SAVEPOINT s", "0A000", "savepoints work inside an interactive transaction (BEGIN \u2026 COMMIT)"},
      {"DO LANGUAGE sql $$ SELECT 1 $$", "0A000", "DO blocks are PL/pgSQL; language sql is not supported"},
      {"CREATE CONSTRAINT TRIGGER t AFTER INSERT ON x FOR EACH ROW EXECUTE FUNCTION f()", "0A000",
       "constraint triggers are not supported; use a trigger"},
      {"CREATE TRIGGER t INSTEAD OF INSERT ON v EXECUTE FUNCTION f()", "0A000",
       "INSTEAD OF triggers must be FOR EACH ROW"},
      {"CREATE TRIGGER t AFTER TRUNCATE ON x FOR EACH ROW EXECUTE FUNCTION f()", "0A000",
       "TRUNCATE FOR EACH ROW triggers are not supported"},
      {"CREATE TRIGGER t AFTER INSERT ON x REFERENCING NEW TABLE AS n FOR EACH STATEMENT EXECUTE FUNCTION f()",
       "0A000", "transition tables (REFERENCING) are not supported yet"},
  };
  for (const auto& c : cases) {
    auto e = fail(c.sql);
    EXPECT_EQ(e.code, c.code) << c.sql;
    EXPECT_EQ(e.message, c.message) << c.sql;
  }
}

TEST_F(ExecEntryTest, SelectIntoIsRefusedNotRunAsAQuery) {
  auto e = fail("SELECT 1 AS a INTO t");
  EXPECT_EQ(e.code, "0A000");
  EXPECT_EQ(fail("SELECT * FROM t").code, "42P01");  // and nothing was created
}

TEST_F(ExecEntryTest, AdminRuleComesFirst) {
  const std::pair<const char*, const char*> cases[] = {
      {"CREATE PROCEDURE p(a int) LANGUAGE plpgsql AS $$ BEGIN NULL; END $$", "creating procedures needs an admin key"},
      {"CREATE MATERIALIZED VIEW v AS SELECT 1 WITH NO DATA", "changing the schema needs an admin key"},
  };
  for (const auto& [sql, message] : cases) {
    auto e = fail(sql, user);
    EXPECT_EQ(e.code, "42501") << sql;
    EXPECT_EQ(e.message, message) << sql;
  }
}

TEST_F(ExecEntryTest, ParseFailures) {
  auto unterminated = fail("SELECT 'abc");
  EXPECT_EQ(unterminated.code, "42601");
  EXPECT_FALSE(unterminated.message.starts_with("syntax error: ")) << unterminated.message;
  std::string deep = "SELECT " + std::string(60, '(') + "1" + std::string(60, ')');
  auto nested = fail(deep);
  EXPECT_EQ(nested.message, "syntax error: statement is nested too deeply");
  auto statements = parse_sql_statements("SELECT ';'; SELECT 2;; DO $$ BEGIN NULL; NULL; END $$");
  ASSERT_TRUE(statements) << statements.error().message;
  EXPECT_EQ(statements->size(), 3u);
  EXPECT_EQ((*statements)[2].kind, StatementKind::Do);
  EXPECT_TRUE(parse_sql_statements("/* only a comment */")->empty());
  auto second_bad = parse_sql_statements("SELECT 1; SELEC 2");
  ASSERT_FALSE(second_bad);
  EXPECT_NE(second_bad.error().message.find("SELEC"), std::string::npos) << second_bad.error().message;
}

TEST_F(ExecEntryTest, OwnFormsAreRecognised) {
  auto p = parse_sql_statements(
      "REFRESH MATERIALIZED VIEW v; CREATE PROCEDURE p() LANGUAGE plpgsql AS $$ BEGIN NULL; END $$;"
      "CREATE MATERIALIZED VIEW m AS SELECT 1 with no data; CREATE MATERIALIZED VIEW m2 AS SELECT 1 WITH DATA;"
      "EXPLAIN ANALYZE SELECT 1");
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_EQ(p->size(), 5u);
  EXPECT_EQ((*p)[0].kind, StatementKind::RefreshMaterializedView);
  EXPECT_EQ((*p)[1].kind, StatementKind::CreateRoutine);
  EXPECT_EQ((*p)[2].kind, StatementKind::CreateMaterializedViewNoData);
  EXPECT_EQ((*p)[3].kind, StatementKind::Other);
  EXPECT_EQ((*p)[4].kind, StatementKind::Explain);
  EXPECT_TRUE((*p)[4].analyze);
  ASSERT_TRUE((*p)[4].inner);
  EXPECT_EQ((*p)[4].inner->kind, StatementKind::Query);
}

}  // namespace
