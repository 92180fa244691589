#include "exec_dml_fixture.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

using ExecDmlUpdateTest = DmlTest;
using ExecDmlDeleteTest = DmlTest;

TEST_F(ExecDmlUpdateTest, RightHandSidesSeeTheOldRow) {
  script({"CREATE TABLE t (id int PRIMARY KEY, a int, b int)", "INSERT INTO t VALUES (1, 1, 2), (2, 3, 4)"});
  auto r = run("UPDATE t SET a = b, b = a");
  EXPECT_EQ(r.command, "UPDATE");
  EXPECT_EQ(r.row_count, 2u);
  EXPECT_EQ(rows("SELECT a, b FROM t ORDER BY id"), "2,1;4,3");
  run("UPDATE t SET whatever.a = 0 WHERE id = 1");  // the qualifier is not looked at
  EXPECT_EQ(rows("SELECT a FROM t WHERE id = 1"), "0");
}

TEST_F(ExecDmlUpdateTest, EachRowChangesOnceWhenItsKeyMoves) {
  script({"CREATE TABLE t (id int PRIMARY KEY, u int UNIQUE)", "INSERT INTO t VALUES (1, 10), (2, 20), (3, 30)"});
  // Moved rows land past the scan position and are not selected again.
  EXPECT_EQ(run("UPDATE t SET id = id + 1 WHERE id >= 3").row_count, 1u);
  EXPECT_EQ(run("UPDATE t SET id = id + 1 WHERE id >= 2").row_count, 2u);
  EXPECT_EQ(rows("SELECT id, u FROM t ORDER BY id"), "1,10;3,20;5,30");
  // The unique entries follow the row to its new key.
  EXPECT_EQ(fail("INSERT INTO t VALUES (9, 20)").code, "23505");
  run("DELETE FROM t WHERE id = 3");
  run("INSERT INTO t VALUES (9, 20)");
  // A key moved onto another row's key is refused; nothing of the statement stays.
  EXPECT_EQ(fail("UPDATE t SET id = id + 4").message, "duplicate key value violates unique constraint \"t_pkey\"");
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY id"), "1;5;9");
}

TEST_F(ExecDmlUpdateTest, KeysAndUniqueValues) {
  script({"CREATE TABLE t (id int PRIMARY KEY, u int UNIQUE)", "INSERT INTO t VALUES (1, 1), (2, 2)"});
  run("UPDATE t SET u = u WHERE id = 1");  // same value: entry kept
  EXPECT_EQ(fail("UPDATE t SET u = 3 - u").message, "duplicate key value violates unique constraint \"t_u_key\"");
  EXPECT_EQ(fail("UPDATE t SET id = 2 WHERE id = 1").message,
            "duplicate key value violates unique constraint \"t_pkey\"");
  EXPECT_EQ(rows("SELECT id, u FROM t ORDER BY id"), "1,1;2,2");
  run("UPDATE t SET u = NULL");
  run("UPDATE t SET u = 5 WHERE id = 2");
  EXPECT_EQ(rows("SELECT id, u FROM t ORDER BY id"), "1,NULL;2,5");
}

TEST_F(ExecDmlUpdateTest, NewRowsPassTheColumnChecks) {
  script({"CREATE TABLE t (id int PRIMARY KEY, a int NOT NULL CHECK (a < 10), n serial)",
          "INSERT INTO t (id, a) VALUES (1, 1)"});
  EXPECT_EQ(fail("UPDATE t SET a = NULL").code, "23502");
  EXPECT_EQ(fail("UPDATE t SET a = 10").code, "23514");
  run("UPDATE t SET a = '4', n = 50");
  run("INSERT INTO t (id, a) VALUES (2, 1)");
  EXPECT_EQ(rows("SELECT id, a, n FROM t ORDER BY id"), "1,4,50;2,1,51");
}

TEST_F(ExecDmlUpdateTest, StatementErrors) {
  script({"CREATE TABLE t (a int, b int)", "CREATE TABLE u (a int)"});
  struct Case {
    const char* sql;
    const char* code;
    const char* message;
  } cases[] = {
      {"UPDATE t SET a = 1, a = 2", "42601", "multiple assignments to the same column \"a\""},
      {"UPDATE t SET zz = 1", "42703", "column \"zz\" of table \"t\" does not exist"},
      {"UPDATE t SET a = 1 FROM u", "0A000", "this UPDATE form is not supported yet"},
      {"UPDATE nope SET a = 1", "42P01", "relation \"nope\" does not exist"},
      {"UPDATE t SET a = zz", "42703", nullptr},
      {"DELETE FROM t USING u", "0A000", "this DELETE form is not supported yet"},
      {"DELETE FROM nope", "42P01", "relation \"nope\" does not exist"},
  };
  for (const auto& c : cases) {
    auto e = fail(c.sql);
    EXPECT_EQ(e.code, c.code) << c.sql << ": " << e.message;
    if (c.message) EXPECT_EQ(e.message, c.message) << c.sql;
  }
}

TEST_F(ExecDmlUpdateTest, NoMatchingRowGivesCountZero) {
  script({"CREATE TABLE t (a int)", "INSERT INTO t VALUES (1)"});
  auto r = run("UPDATE t SET a = 2 WHERE a > 5 OR a IS NULL");
  EXPECT_EQ(r.command, "UPDATE");
  EXPECT_EQ(r.row_count, 0u);
}

// A WHERE of exact key equalities is answered by the key lookup alone; anything more, or
// equalities that disagree, still meets the condition row by row.
TEST_F(ExecDmlUpdateTest, KeyFixedConditionsChangeExactlyTheirRows) {
  script({"CREATE TABLE t (id int PRIMARY KEY, a int)", "INSERT INTO t VALUES (1, 1), (2, 2), (3, 3)"});
  const Value two = Value::integer(2);
  EXPECT_EQ(run("UPDATE t SET a = a + 10 WHERE id = $1", admin, {two}).row_count, 1u);
  EXPECT_EQ(run("UPDATE t SET a = 0 WHERE id = 1 AND id = 2").row_count, 0u);
  EXPECT_EQ(run("UPDATE t SET a = 0 WHERE id = 3 AND a = 4").row_count, 0u);
  EXPECT_EQ(run("UPDATE t SET a = 0 WHERE id = 9").row_count, 0u);
  EXPECT_EQ(run("UPDATE t SET a = a * 2 WHERE id = '3'").row_count, 1u);
  EXPECT_EQ(rows("SELECT id, a FROM t ORDER BY id"), "1,1;2,12;3,6");
  EXPECT_EQ(run("DELETE FROM t WHERE id = 1 AND id = 2").row_count, 0u);
  EXPECT_EQ(run("DELETE FROM t WHERE id = 2 AND a = 2").row_count, 0u);
  EXPECT_EQ(result_text(run("DELETE FROM t WHERE id = $1 RETURNING a", admin, {two})), "12");
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY id"), "1;3");
}

TEST_F(ExecDmlUpdateTest, ReturningAndDefault) {
  script({"CREATE TABLE t (id int PRIMARY KEY, a int DEFAULT 42)", "INSERT INTO t VALUES (1, 1), (2, 2)"});
  auto r = run("UPDATE t AS x SET a = DEFAULT WHERE x.id = 2 RETURNING id, x.a");
  EXPECT_EQ(result_text(r), "2,42");
}

TEST_F(ExecDmlUpdateTest, PrivilegesAreChecked) {
  script({"CREATE TABLE t (a int)", "INSERT INTO t VALUES (1)"});
  EXPECT_EQ(fail("UPDATE t SET a = 2", user).message, "permission denied for table t");
  EXPECT_EQ(fail("DELETE FROM t", user).message, "permission denied for table t");
  // Changing rows does not let a caller read them: RETURNING needs the SELECT privilege too.
  edit_table("t", [](TableDef& def) {
    def.rls_enabled = false;
    def.grants["app"] = {Privilege::Update, Privilege::Delete};
  });
  EXPECT_EQ(run("UPDATE t SET a = 2", user).row_count, 1u);
  for (const char* sql : {"UPDATE t SET a = 3 RETURNING a", "DELETE FROM t RETURNING *"})
    EXPECT_EQ(fail(sql, user).message, "permission denied for table t") << sql;
  EXPECT_EQ(rows("SELECT a FROM t"), "2");
  edit_table("t", [](TableDef& def) { def.grants["app"].insert(Privilege::Select); });
  EXPECT_EQ(result_text(run("DELETE FROM t RETURNING a", user)), "2");
}

// A caller who may change rows but not read them learns nothing of what they hold: a
// statement whose condition or new values read the table's stored columns would tell it
// through its row count, so it needs SELECT too. One that reads none needs only its own
// privilege. The subqueries read u, which the caller may read.
TEST_F(ExecDmlUpdateTest, ReadingStoredColumnsNeedsSelect) {
  script({"CREATE TABLE t (id int PRIMARY KEY, secret text, flag bool, n int, info json)",
          "CREATE TABLE u (x int, n int)", "INSERT INTO u VALUES (1, 1)"});
  const std::string seeded = "1,abc,false,1;2,xyz,false,2";
  edit_table("t", [](TableDef& def) {
    def.rls_enabled = false;
    def.grants["app"] = {Privilege::Insert, Privilege::Update, Privilege::Delete};
  });
  edit_table("u", [](TableDef& def) {
    def.rls_enabled = false;
    def.grants["app"] = {Privilege::Select};
  });
  constexpr int denied = -1;
  const std::string upsert = "INSERT INTO t VALUES (1, 's', true, 1) ON CONFLICT (id) DO ";
  struct Case {
    std::string sql;
    int count;  // the row count, or denied
  } cases[] = {
      {"UPDATE t SET flag = true", 2},
      {"UPDATE t SET flag = DEFAULT, n = 7 WHERE current_user = 'app'", 2},
      {"UPDATE t SET n = (SELECT max(x) FROM u) WHERE EXISTS (SELECT 1 FROM u WHERE n = 1)", 2},
      {"DELETE FROM t WHERE 1 = 1", 2},
      {upsert + "NOTHING", 0},
      {upsert + "UPDATE SET flag = excluded.flag WHERE excluded.secret = 's'", 1},
      {"UPDATE t SET flag = flag", denied},
      {"UPDATE t SET n = n + 1", denied},
      {"UPDATE t SET n = length(secret)", denied},
      {"UPDATE t SET flag = true WHERE secret LIKE 'a%'", denied},
      {"UPDATE t SET flag = true WHERE id = 1", denied},
      {"UPDATE t AS a SET flag = true WHERE a.secret = 'x'", denied},
      {"UPDATE t SET flag = true WHERE info.k IS NOT NULL", denied},
      {"UPDATE t SET flag = true WHERE EXISTS (SELECT 1 FROM u WHERE x = id)", denied},
      {"UPDATE t SET flag = (SELECT true FROM u WHERE u.x = t.n)", denied},
      {"DELETE FROM t WHERE secret = 'abc'", denied},
      {"DELETE FROM t WHERE id = 1", denied},
      {"DELETE FROM t WHERE n IN (SELECT x FROM u)", denied},
      {upsert + "UPDATE SET n = t.n + 1", denied},
      {upsert + "UPDATE SET flag = (SELECT true FROM u WHERE x = t.n)", denied},
      {"INSERT INTO t AS a VALUES (1, 's', true, 1) ON CONFLICT (id) DO UPDATE SET flag = true WHERE a.secret = 'x'",
       denied},
  };
  for (const auto& c : cases) {
    script({"DELETE FROM t", "INSERT INTO t VALUES (1, 'abc', false, 1, NULL), (2, 'xyz', false, 2, '{\"k\": 1}')"});
    if (c.count == denied) {
      auto e = fail(c.sql, user);
      EXPECT_EQ(e.code, "42501") << c.sql;
      EXPECT_EQ(e.message, "permission denied for table t") << c.sql;
      EXPECT_EQ(rows("SELECT id, secret, flag, n FROM t ORDER BY id"), seeded) << c.sql;
    } else {
      EXPECT_EQ(run(c.sql, user).row_count, static_cast<std::size_t>(c.count)) << c.sql;
    }
  }
  // A reader may.
  edit_table("t", [](TableDef& def) { def.grants["app"].insert(Privilege::Select); });
  EXPECT_EQ(run("UPDATE t SET n = n + 1 WHERE secret LIKE 'a%'", user).row_count, 1u);
  EXPECT_EQ(run(upsert + "UPDATE SET n = t.n + 1", user).row_count, 1u);
  EXPECT_EQ(rows("SELECT id, n FROM t ORDER BY id"), "1,3;2,2");
}

TEST_F(ExecDmlDeleteTest, DeletesWhatTheConditionSelects) {
  script({"CREATE TABLE t (id int PRIMARY KEY, a text UNIQUE)", "INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, NULL)"});
  auto r = run("DELETE FROM t WHERE id = 2 OR a IS NULL RETURNING *");
  EXPECT_EQ(r.command, "DELETE");
  EXPECT_EQ(result_text(r), "2,y;3,NULL");
  EXPECT_EQ(rows("SELECT id FROM t"), "1");
  run("INSERT INTO t VALUES (2, 'y')");  // the unique entry went with the row
  EXPECT_EQ(run("DELETE FROM t").row_count, 2u);
  EXPECT_EQ(run("DELETE FROM t").row_count, 0u);
}

TEST_F(ExecDmlDeleteTest, ChangeRecordsCarryTheOldRow) {
  script({"CREATE TABLE t (id int PRIMARY KEY, a int)", "INSERT INTO t VALUES (1, 1)", "UPDATE t SET a = 2",
          "DELETE FROM t"});
  auto changes = db->read_changes(0, 100);
  ASSERT_TRUE(changes.has_value());
  std::vector<const Change*> rowchanges;
  for (const auto& c : *changes)
    if (c.table == "t" && c.op != "ddl") rowchanges.push_back(&c);
  ASSERT_EQ(rowchanges.size(), 3u);
  EXPECT_EQ(rowchanges[1]->op, "update");
  ASSERT_TRUE(rowchanges[1]->old_row && rowchanges[1]->new_row);
  EXPECT_EQ(*rowchanges[1]->old_row->find("a"), JsonValue(1));
  EXPECT_EQ(*rowchanges[1]->new_row->find("a"), JsonValue(2));
  EXPECT_EQ(rowchanges[2]->op, "delete");
  EXPECT_TRUE(rowchanges[2]->old_row.has_value());
  EXPECT_FALSE(rowchanges[2]->new_row.has_value());
}

}  // namespace

namespace {

// Grants and policies written straight into the stored definition (their statements come
// later): the caller "app" may change rows with a < 10 into rows with a < 100.
class ExecDmlRowSecurityTest : public DmlTest {
 protected:
  void SetUp() override {
    DmlTest::SetUp();
    script({"CREATE TABLE t (id int PRIMARY KEY, a int)", "INSERT INTO t VALUES (1, 1), (2, 5), (3, 50)"});
    edit_table("t", [](TableDef& def) {
      def.rls_enabled = true;
      def.grants["app"] = {Privilege::Select, Privilege::Insert, Privilege::Update, Privilege::Delete};
      def.policies = {PolicyDef{"small", Privilege::All, {"app"}, "a < 10", "a < 100"}};
    });
  }
};

TEST_F(ExecDmlRowSecurityTest, HiddenRowsAreNotChangedAndNewRowsAreChecked) {
  EXPECT_EQ(run("UPDATE t SET a = a + 1", user).row_count, 2u);
  EXPECT_EQ(rows("SELECT id, a FROM t ORDER BY id"), "1,2;2,6;3,50");
  EXPECT_EQ(fail("UPDATE t SET a = 100 WHERE id = 1", user).code, "42501");
  EXPECT_EQ(fail("INSERT INTO t VALUES (4, 100)", user).code, "42501");
  run("INSERT INTO t VALUES (4, 99)", user);
  EXPECT_EQ(result_text(run("DELETE FROM t RETURNING id", user)), "1;2");
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY id"), "3;4");
}

// "app" may read rows with a < 10 but change rows with a < 100: row 3 may be changed unseen
// only by a statement that reads nothing of it, row 4 is out of its reach altogether.
TEST_F(ExecDmlRowSecurityTest, ChangesNeverHandBackOrProbeUnreadableRows) {
  run("INSERT INTO t VALUES (4, 500)");
  edit_table("t", [](TableDef& def) {
    def.policies = {PolicyDef{"see", Privilege::Select, {"app"}, "a < 10", std::nullopt},
                    PolicyDef{"add", Privilege::Insert, {"app"}, std::nullopt, "true"},
                    PolicyDef{"change", Privilege::Update, {"app"}, "a < 100", std::nullopt},
                    PolicyDef{"drop", Privilege::Delete, {"app"}, "a < 100", std::nullopt}};
  });
  // A condition that would fail over row 4 is never evaluated there; one that reads the rows
  // meets only readable ones, so its count tells nothing of row 3.
  EXPECT_EQ(run("UPDATE t SET a = a WHERE 1 / (a - 500) = 0", user).row_count, 2u);
  EXPECT_EQ(run("DELETE FROM t WHERE 1 / (a - 500) = 7", user).row_count, 0u);
  // RETURNING gives back only rows the caller may read, and changes only those.
  EXPECT_EQ(result_text(run("UPDATE t SET a = a + 1 RETURNING id, a", user)), "1,2;2,6");
  EXPECT_EQ(result_text(run("DELETE FROM t WHERE id >= 3 RETURNING a", user)), "");
  auto e = fail("INSERT INTO t VALUES (3, 7) ON CONFLICT (id) DO UPDATE SET id = excluded.id RETURNING a", user);
  EXPECT_EQ(e.code, "42501");
  EXPECT_EQ(e.message, "new row violates row-level security policy (USING expression) for table \"t\"");
  EXPECT_EQ(rows("SELECT id, a FROM t ORDER BY id"), "1,2;2,6;3,50;4,500");
  // Without RETURNING, a change that reads nothing of the row is the change policies' alone.
  EXPECT_EQ(run("INSERT INTO t VALUES (3, 7) ON CONFLICT (id) DO UPDATE SET a = 51", user).row_count, 1u);
  // One that reads the row, by its key or its values, leaves an unreadable row as it is.
  for (const char* sql : {"UPDATE t SET a = 52 WHERE id = 3", "UPDATE t SET a = a WHERE id = 3 AND a = 51",
                          "UPDATE t SET a = a + 1 WHERE id = 3", "DELETE FROM t WHERE id >= 3", "DELETE FROM t WHERE a = 51"})
    EXPECT_EQ(run(sql, user).row_count, 0u) << sql;
  for (const char* sql : {"INSERT INTO t VALUES (3, 7) ON CONFLICT (id) DO UPDATE SET a = t.a + 1",
                          "INSERT INTO t VALUES (3, 7) ON CONFLICT (id) DO UPDATE SET a = 7 WHERE t.a = 51",
                          "INSERT INTO t VALUES (3, 7) ON CONFLICT (id) DO UPDATE SET a = 7 WHERE t.a = 0"}) {
    auto refused = fail(sql, user);
    EXPECT_EQ(refused.code, "42501") << sql;
  }
  EXPECT_EQ(rows("SELECT id, a FROM t ORDER BY id"), "1,2;2,6;3,51;4,500");
  EXPECT_EQ(run("DELETE FROM t", user).row_count, 3u);
  EXPECT_EQ(rows("SELECT id, a FROM t ORDER BY id"), "4,500");
}

}  // namespace

namespace {

using ExecDmlTriggerTest = DmlTest;

// A write fires the triggers of its table, also when it is reached through a foreign-key
// action; a trigger whose function is gone fails the write.
TEST_F(ExecDmlTriggerTest, WritesFireTheTriggersOfTheirTable) {
  script({"CREATE TABLE p (id int PRIMARY KEY)", "CREATE TABLE c (id int PRIMARY KEY, pid int REFERENCES p ON DELETE CASCADE)",
          "INSERT INTO p VALUES (1), (2)", "INSERT INTO c VALUES (1, 1)"});
  edit_table("c", [](TableDef& def) {
    def.triggers = {TriggerDef{.name = "audit", .events = {TriggerEvent::Delete}, .function = "f"}};
  });
  run("INSERT INTO c VALUES (2, 2)");
  run("UPDATE c SET pid = 2 WHERE id = 2");
  for (const char* sql : {"DELETE FROM c", "DELETE FROM p WHERE id = 1"}) {
    auto e = fail(sql);
    EXPECT_EQ(e.code, "42883") << sql;
    EXPECT_EQ(e.message, "trigger function f() does not exist") << sql;
  }
  run("DELETE FROM p WHERE id = 3");
  edit_table("c", [](TableDef& def) { def.triggers[0].enabled = false; });
  run("DELETE FROM p WHERE id = 1");
  EXPECT_EQ(rows("SELECT id FROM c"), "2");
}

}  // namespace
