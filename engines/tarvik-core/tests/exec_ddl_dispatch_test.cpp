/*
 * Checks how DDL statements are routed: who may run them, which kinds are refused as unsupported,
 * and what schemas, enum types and extensions leave in the meta records. It also checks that a
 * successful statement is written to the audit tree and the change feed. Statements run through
 * the fixture's helpers, and the stored effects are read back through meta, a snapshot or
 * read_changes.
 */
#include "ddl_test_util.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

using ExecDdlDispatch = DdlTest;

// The objects these statements name were never created, and hstore is not an available extension.
// The answer is still 42501, so the role is checked before names are looked up; the wording
// depends on the kind of statement.
TEST_F(ExecDdlDispatch, AdminRuleComesFirstAndNamesTheOperation) {
  struct Case {
    const char* sql;
    const char* message;
  };
  const Case cases[] = {
      {"CREATE TABLE t (a int)", "changing the schema needs an admin key"},
      {"CREATE SCHEMA s", "changing the schema needs an admin key"},
      {"CREATE EXTENSION hstore", "changing the schema needs an admin key"},
      {"DROP TABLE missing", "changing the schema needs an admin key"},
      {"GRANT SELECT ON t TO r", "granting privileges needs an admin key"},
      {"REVOKE SELECT ON t FROM r", "revoking privileges needs an admin key"},
      {"DROP FUNCTION f", "dropping functions needs an admin key"},
      {"DROP PROCEDURE p", "dropping procedures needs an admin key"},
      {"CREATE POLICY p ON t USING (true)", "changing policies needs an admin key"},
      {"DROP POLICY p ON t", "changing policies needs an admin key"},
      {"DROP TRIGGER tr ON t", "dropping triggers needs an admin key"},
      {"CREATE FUNCTION f() RETURNS int LANGUAGE sql AS 'SELECT 1'", "creating functions needs an admin key"},
  };
  for (const auto& c : cases) {
    auto e = fail(c.sql, user);
    EXPECT_EQ(e.code, "42501") << c.sql << ": " << e.message;
    EXPECT_EQ(e.message, c.message) << c.sql;
  }
}

TEST_F(ExecDdlDispatch, OtherKindsAreRefusedByTheirFirstTwoWords) {
  // Both principals get 0A000. For an unsupported kind the user is not told 42501, so this refusal
  // does not depend on the role.
  for (const auto* who : {&admin, &user}) {
    auto e = fail("CREATE SEQUENCE s", *who);
    EXPECT_EQ(e.code, "0A000");
    EXPECT_EQ(e.message, "CREATE SEQUENCE is not supported yet");
  }
  EXPECT_EQ(fail("ALTER VIEW v RENAME TO w").message, "ALTER VIEW is not supported yet");
  // What follows the first word is named only when it is a keyword: never a fragment of a
  // column list, a subquery or a name.
  for (const char* sql : {"COPY t (k, v) FROM STDIN", "COPY (SELECT 1) TO STDOUT", "COPY t FROM STDIN"})
    EXPECT_EQ(fail(sql).message, "COPY is not supported yet") << sql;
  EXPECT_EQ(fail("NOTIFY chan, 'x'").message, "NOTIFY is not supported yet");
  EXPECT_EQ(fail("DECLARE c_1 CURSOR FOR SELECT 1").message, "DECLARE is not supported yet");
}

TEST_F(ExecDdlDispatch, Schemas) {
  EXPECT_EQ(run("CREATE SCHEMA app").command, "CREATE SCHEMA");
  EXPECT_EQ(meta("schema/app"), "1");
  expect_error("CREATE SCHEMA app", "42P06", "schema \"app\" already exists");
  run("CREATE SCHEMA IF NOT EXISTS app");
  expect_error("CREATE SCHEMA public", "42P06", "schema \"public\" already exists");
  run("CREATE SCHEMA IF NOT EXISTS public");
  // The public schema counts as existing without a record of its own, and IF NOT EXISTS must not
  // write one.
  EXPECT_FALSE(meta("schema/public").has_value());
  expect_error("CREATE SCHEMA AUTHORIZATION joe", "0A000", "schema authorization is not supported");
  run("CREATE SCHEMA \"Mixed\"");
  // Quoting keeps the capital letter in the meta key too.
  EXPECT_TRUE(meta("schema/Mixed").has_value());
}

TEST_F(ExecDdlDispatch, EnumTypes) {
  EXPECT_EQ(run("CREATE TYPE mood AS ENUM ('sad', 'Happy')").command, "CREATE TYPE");
  // Labels are stored as a JSON array in the order they were declared, with their case kept.
  EXPECT_EQ(meta("enum/mood"), "[\"sad\",\"Happy\"]");
  expect_error("CREATE TYPE mood AS ENUM ('sad', 'Happy')", "42710", "type \"mood\" already exists");
  expect_error("CREATE TYPE pair AS (a int, b int)", "0A000", "only enum types are supported");
}

TEST_F(ExecDdlDispatch, Extensions) {
  EXPECT_EQ(run("CREATE EXTENSION vector").command, "CREATE EXTENSION");
  run("CREATE EXTENSION IF NOT EXISTS \"uuid-ossp\"");
  // A quoted name is not folded, so "Vector" does not match the available vector.
  expect_error("CREATE EXTENSION \"Vector\"", "0A000", "extension \"Vector\" is not available");
  expect_error("CREATE EXTENSION hstore", "0A000", "extension \"hstore\" is not available");
  // IF NOT EXISTS does not excuse an extension that is unavailable, whereas IF EXISTS on the DROP
  // below does.
  expect_error("CREATE EXTENSION IF NOT EXISTS hstore", "0A000", "extension \"hstore\" is not available");
  EXPECT_EQ(run("DROP EXTENSION IF EXISTS hstore").command, "DROP EXTENSION");
  // postgis was never created in this test, yet dropping it succeeds without IF EXISTS because its
  // name is a known one.
  run("DROP EXTENSION vector, postgis");
  expect_error("DROP EXTENSION hstore", "0A000", "extension \"hstore\" is not available");
}

TEST_F(ExecDdlDispatch, SuccessfulStatementsAreAuditedAndFedToTheChanges) {
  run("CREATE TABLE t (a int)");
  // This second CREATE fails because t exists. It must add neither an audit note nor a change,
  // which is why both counts below are 1.
  fail("CREATE TABLE t (a int)");
  auto tx = db->begin_snapshot().value();
  auto audit = tx.scan_tree("audit").value();
  int ddl_notes = 0;
  for (const auto& [key, value] : audit) {
    // The audit tree may hold entries of other kinds, so only the ddl ones are counted.
    if (value.find("\"ddl\"") == std::string::npos) continue;
    ++ddl_notes;
    EXPECT_NE(value.find("\"command\":\"CREATE TABLE\""), std::string::npos) << value;
    // The audited text is the statement printed back in normal form: the int that was typed
    // appears as INT.
    EXPECT_NE(value.find("CREATE TABLE t (a INT)"), std::string::npos) << value;
  }
  EXPECT_EQ(ddl_notes, 1);
  auto changes = db->read_changes(0, 10).value();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].op, "ddl");
  // A ddl change carries an empty table name, even though this statement created t.
  EXPECT_EQ(changes[0].table, "");
}

}  // namespace
