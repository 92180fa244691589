// GRANT/REVOKE and CREATE/DROP POLICY, and what a non-admin caller may then read and write.

#include "ddl_test_util.hpp"
#include "tarvik-values/catalog/routine_def.hpp"
#include "tarvik-values/catalog/view_def.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

class ExecDdlAccess : public DdlTest {
 protected:
  // Rows as "a,b;c,d", null as "NULL".
  std::string rows(const std::string& sql, const Principal& who) {
    std::string out;
    for (const auto& row : run(sql, who).rows) {
      if (!out.empty()) out += ";";
      for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "," : "") + (row[i].is_null() ? "NULL" : row[i].to_text());
    }
    return out;
  }
  Principal caller(const std::string& role, std::optional<std::string> tenant = std::nullopt) {
    Principal p;
    p.role = role;
    p.tenant = std::move(tenant);
    return p;
  }
  void put_meta(const std::string& key, const std::string& value) {
    StorageTx tx = StorageTx::direct(db->store().begin_write().value(), db->cipher());
    ASSERT_TRUE(tx.put_meta(key, value));
    ASSERT_TRUE(std::move(tx).commit());
  }
};

TEST_F(ExecDdlAccess, GrantAndRevokeKeepOneEntryPerRoleWhileItHoldsSomething) {
  run("CREATE TABLE t (id int PRIMARY KEY)");
  run("GRANT ALL ON t TO r");
  using P = Privilege;
  EXPECT_EQ(table("t").grants, (GrantMap{{"r", {P::Select, P::Insert, P::Update, P::Delete}}}));
  run("REVOKE ALL PRIVILEGES ON TABLE t FROM r");
  EXPECT_TRUE(table("t").grants.empty());

  run("GRANT SELECT, INSERT ON public.t TO \"Mixed\", PUBLIC WITH GRANT OPTION");
  run("REVOKE INSERT ON t FROM \"Mixed\"");
  run("REVOKE DELETE ON t FROM nobody");  // never granted: nothing changes, no error
  EXPECT_EQ(table("t").grants, (GrantMap{{"Mixed", {P::Select}}, {"public", {P::Select, P::Insert}}}));
  run("REVOKE SELECT ON t FROM \"Mixed\"");
  EXPECT_FALSE(table("t").grants.contains("Mixed"));
  EXPECT_EQ(run("GRANT SELECT ON t TO x").command, "GRANT");
  EXPECT_EQ(run("REVOKE SELECT ON t FROM x").command, "REVOKE");
}

TEST_F(ExecDdlAccess, GrantRefusals) {
  run("CREATE TABLE t (a int)");
  struct Case {
    const char* sql;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"GRANT SELECT (a) ON t TO r", "0A000", "privilege SELECT (a) is not supported"},
      {"GRANT TRUNCATE ON t TO r", "0A000", "privilege TRUNCATE is not supported"},
      {"GRANT SELECT ON t TO admin", "22023", "the admin role already has every privilege"},
      {"GRANT SELECT ON SCHEMA public TO r", "0A000", "privileges can be granted on tables only"},
      {"GRANT SELECT ON ALL TABLES IN SCHEMA public TO r", "0A000", "privileges can be granted on tables only"},
      {"GRANT SELECT ON t TO CURRENT_USER", "0A000", "grantee is not supported"},
      {"GRANT SELECT ON missing TO r", "42P01", "relation \"missing\" does not exist"},
      {"GRANT SELECT ON FUNCTION f() TO r", "22023", "functions take the EXECUTE privilege only"},
      {"GRANT EXECUTE ON FUNCTION nope() TO r", "42883", "function nope does not exist"},
  };
  for (const auto& c : cases) expect_error(c.sql, c.code, c.message);
  // A failing table later in the list undoes the grants already made by the statement.
  expect_error("GRANT SELECT ON t, missing TO r", "42P01", "relation \"missing\" does not exist");
  EXPECT_TRUE(table("t").grants.empty());
  expect_error("GRANT SELECT ON t TO r", "42501", "granting privileges needs an admin key", &user);
  expect_error("REVOKE SELECT ON t FROM r", "42501", "revoking privileges needs an admin key", &user);
}

TEST_F(ExecDdlAccess, ViewGrantsChangeTheViewRecord) {
  run("CREATE TABLE t (a int)");
  ViewDef v;
  v.name = "v";
  v.sql = "SELECT a FROM t";
  put_meta("view/v", encode_view_def(v));
  run("GRANT SELECT ON v TO r");
  auto stored = decode_view_def(*meta("view/v"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->grants, (GrantMap{{"r", {Privilege::Select}}}));
  EXPECT_TRUE(table("t").grants.empty());
}

TEST_F(ExecDdlAccess, RoutineExecuteSetsStoreEveryoneAsAbsent) {
  RoutineDef f;
  f.name = "f";
  f.language = "sql";
  f.body = "SELECT 1";
  put_meta("routine/f", encode_routine_def(f));
  auto execute = [&] { return decode_routine_def(*meta("routine/f")).value().execute; };

  run("REVOKE EXECUTE ON FUNCTION f() FROM PUBLIC");
  EXPECT_EQ(execute(), std::set<std::string>{});  // nobody, which is not the same as absent
  run("GRANT EXECUTE ON FUNCTION f TO PUBLIC");
  EXPECT_EQ(execute(), std::nullopt);
  run("GRANT ALL ON FUNCTION f TO r, admin");  // the admin refusal is for tables only
  EXPECT_EQ(execute(), (std::set<std::string>{"admin", "public", "r"}));
  run("REVOKE EXECUTE ON FUNCTION f FROM public, admin");
  EXPECT_EQ(execute(), std::set<std::string>{"r"});
  EXPECT_EQ(decode_routine_def(*meta("routine/f")).value().body, "SELECT 1");
}

TEST_F(ExecDdlAccess, CreatePolicyStoresFoldedNamesAndRoles) {
  run("CREATE TABLE t (a int, tenant text)");
  run("CREATE POLICY P ON t USING (tenant = current_setting('tarvik.tenant'))");
  run("CREATE POLICY ins ON t FOR INSERT TO analyst, public, \"Ops\" WITH CHECK (a > 0)");
  run("CREATE POLICY everyone ON t TO PUBLIC USING (true)");
  auto t = table("t");
  ASSERT_EQ(t.policies.size(), 3u);
  EXPECT_EQ(t.policies[0].name, "p");
  EXPECT_EQ(t.policies[0].command, PolicyCommand::All);
  EXPECT_EQ(t.policies[0].using_sql, "tenant = current_setting('tarvik.tenant')");
  EXPECT_EQ(t.policies[1].command, PolicyCommand::Insert);
  EXPECT_EQ(t.policies[1].roles, (std::vector<std::string>{"analyst", "Ops"}));
  EXPECT_EQ(t.policies[1].using_sql, std::nullopt);
  EXPECT_EQ(t.policies[1].with_check, "a > 0");
  EXPECT_TRUE(t.policies[2].roles.empty());
}

TEST_F(ExecDdlAccess, PolicyRefusals) {
  run("CREATE TABLE t (a int)");
  run("CREATE POLICY p ON t USING (true)");
  struct Case {
    const char* sql;
    const char* code;
  };
  const Case cases[] = {
      {"CREATE POLICY q ON t AS RESTRICTIVE USING (true)", "0A000"},
      {"CREATE POLICY q ON t FOR SELECT WITH CHECK (a > 0)", "42601"},
      {"CREATE POLICY q ON t FOR DELETE WITH CHECK (a > 0)", "42601"},
      {"CREATE POLICY q ON t FOR INSERT USING (a > 0)", "42601"},
      {"CREATE POLICY q ON t TO CURRENT_USER USING (true)", "0A000"},
      {"CREATE POLICY p ON t USING (true)", "42710"},
      {"CREATE POLICY q ON t USING (nope > 0)", "42703"},
      {"CREATE POLICY q ON missing USING (true)", "42P01"},
      {"DROP POLICY nope ON t", "42704"},
      {"DROP POLICY IF EXISTS p ON missing", "42P01"},
  };
  for (const auto& c : cases) EXPECT_EQ(fail(c.sql).code, c.code) << c.sql;
  EXPECT_EQ(table("t").policies.size(), 1u);  // the failed ones left nothing behind
  expect_error("CREATE POLICY p ON t USING (true)", "42710", "policy \"p\" for table \"t\" already exists");
  expect_error("CREATE POLICY q ON t USING (true)", "42501", "changing policies needs an admin key", &user);
  run("DROP POLICY IF EXISTS nope ON t");
  EXPECT_EQ(run("DROP POLICY P ON t").command, "DROP POLICY");
  EXPECT_TRUE(table("t").policies.empty());
}

TEST_F(ExecDdlAccess, TenantsReadAndWriteOnlyTheirRows) {
  run("CREATE TABLE notes (id int PRIMARY KEY, tenant text, body text)");
  run("INSERT INTO notes VALUES (1, 'a', 'one'), (2, 'b', 'two'), (3, 'a', 'three')");
  const Principal a = caller("app", "a"), b = caller("app", "b"), other = caller("guest", "a");
  EXPECT_EQ(fail("SELECT * FROM notes", a).code, "42501");

  run("GRANT SELECT, INSERT, UPDATE, DELETE ON notes TO app");
  EXPECT_EQ(rows("SELECT id FROM notes", a), "");  // row-level security on, no policy yet
  run("CREATE POLICY own ON notes USING (tenant = current_setting('tarvik.tenant'))");
  EXPECT_EQ(rows("SELECT id FROM notes ORDER BY id", a), "1;3");
  EXPECT_EQ(rows("SELECT id FROM notes", b), "2");
  EXPECT_EQ(rows("SELECT count(*) FROM notes WHERE id = 2", a), "0");
  EXPECT_EQ(fail("SELECT * FROM notes", other).code, "42501");  // the policy is no grant

  // Writes reach only visible rows, and a new row must pass the policy (USING doubles as the
  // check when no WITH CHECK is written).
  EXPECT_EQ(run("UPDATE notes SET body = 'x'", a).row_count, 2u);
  EXPECT_EQ(run("DELETE FROM notes WHERE id = 2", a).row_count, 0u);
  run("INSERT INTO notes VALUES (4, 'a', 'four')", a);
  expect_error("INSERT INTO notes VALUES (5, 'b', 'five')", "42501",
               "new row violates row-level security policy for table \"notes\"", &a);
  EXPECT_EQ(fail("UPDATE notes SET tenant = 'b' WHERE id = 1", a).code, "42501");
  EXPECT_EQ(rows("SELECT id, body FROM notes ORDER BY id", admin), "1,x;2,two;3,x;4,four");

  // A policy for one command and one role adds to what the others allow.
  run("CREATE POLICY audit ON notes FOR SELECT TO auditor USING (true)");
  run("GRANT SELECT ON notes TO auditor");
  EXPECT_EQ(rows("SELECT count(*) FROM notes", caller("auditor")), "4");
  EXPECT_EQ(rows("SELECT count(*) FROM notes", a), "3");
  run("REVOKE DELETE ON notes FROM app");
  EXPECT_EQ(fail("DELETE FROM notes", a).code, "42501");
  run("ALTER TABLE notes DISABLE ROW LEVEL SECURITY");
  EXPECT_EQ(rows("SELECT count(*) FROM notes", b), "4");
}

TEST_F(ExecDdlAccess, WithCheckGuardsNewRowsApartFromUsing) {
  run("CREATE TABLE t (id int PRIMARY KEY, n int)");
  run("INSERT INTO t VALUES (1, 1), (2, 50), (3, 5)");
  run("GRANT ALL ON t TO PUBLIC");
  run("CREATE POLICY small ON t FOR UPDATE USING (n < 10) WITH CHECK (n < 100)");
  run("CREATE POLICY add ON t FOR INSERT WITH CHECK (n >= 0)");
  run("CREATE POLICY look ON t FOR SELECT USING (true)");
  EXPECT_EQ(run("UPDATE t SET n = n + 90", user).row_count, 2u);  // the rows USING lets through
  run("INSERT INTO t VALUES (4, 2)", user);
  EXPECT_EQ(fail("INSERT INTO t VALUES (5, -1)", user).code, "42501");
  EXPECT_EQ(fail("UPDATE t SET n = 500 WHERE id = 4", user).code, "42501");
  EXPECT_EQ(rows("SELECT id, n FROM t ORDER BY id", user), "1,91;2,50;3,95;4,2");
}

}  // namespace
