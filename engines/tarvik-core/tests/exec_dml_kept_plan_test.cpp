// An UPDATE whose WHERE fixes the primary key and an INSERT of one VALUES row, run again from
// a text with parameters or from another text of the same shape, are written from what their
// earlier runs kept. Every run must still write, count and refuse what the statement's first
// run would: the caller, the parameters, the text's own values and the table as it is now.

#include <gtest/gtest.h>

#include "sql_fixture.hpp"

namespace {

using namespace tarvik;
using namespace tarvik::core;
using tarvik::core::testing::SqlTest;

std::string outcome(const std::expected<StatementResult, SqlError>& r) {
  if (!r) return "error " + r.error().code + " " + r.error().message;
  return r->command + " " + std::to_string(r->row_count);
}

class KeptUpdate : public SqlTest {
 protected:
  void SetUp() override {
    SqlTest::SetUp();
    run("CREATE TABLE t (id int PRIMARY KEY, v text, n int)");
    run("INSERT INTO t VALUES (1, 'a', 10), (2, NULL, 20)");
    run("CREATE TABLE c (a text, b int, w text, PRIMARY KEY (a, b))");
    run("INSERT INTO c VALUES ('x', 1, 'one'), ('x', 2, 'two')");
  }
  // The outcome of `sql`, the same on each of three runs (the later ones from what the
  // earlier kept).
  std::string thrice(const std::string& sql, const Principal& who, const std::vector<Value>& params) {
    std::string first = outcome(db->run_sql(who, sql, params));
    for (int again = 0; again < 2; ++again) EXPECT_EQ(first, outcome(db->run_sql(who, sql, params))) << sql;
    return first;
  }
  std::string thrice(const std::string& sql, const std::vector<Value>& params) { return thrice(sql, admin, params); }
  std::string rows(const std::string& sql) {
    auto r = run(sql);
    std::string out;
    for (const auto& row : r.rows) {
      for (const auto& v : row) out += (v.is_null() ? std::string("null") : v.to_text()) + ",";
      out += ";";
    }
    return out;
  }
};

TEST_F(KeptUpdate, EveryRunWritesWhatItsTextSays) {
  const auto i = [](std::int64_t v) { return Value::integer(v); };
  struct Case {
    std::string sql;
    std::vector<Value> params;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"UPDATE t SET n = n + $2 WHERE id = $1", {i(1), i(5)}, "UPDATE 1"},
      {"UPDATE t SET n = n + $2 WHERE id = $1", {i(3), i(5)}, "UPDATE 0"},
      {"UPDATE t SET n = n + $2 WHERE id = $1", {Value::null(), i(5)}, "UPDATE 0"},
      // A key bound as text, as clients that bind every value as text send it.
      {"UPDATE t SET n = n + $2 WHERE id = $1", {Value::text("2"), i(1)}, "UPDATE 1"},
      {"UPDATE t SET n = n + $2 WHERE id = $1", {Value::text("02"), i(0)}, "UPDATE 1"},
      {"UPDATE t SET n = n + $2 WHERE id = $1", {Value::text("two"), i(0)}, "error 22P02 invalid input for int: \"two\""},
      {"UPDATE t SET n = n + $2 WHERE id = $1", {i(1)}, "error 22023 there is no parameter $2 (1 given)"},
      {"UPDATE t AS x SET v = x.v || $2, n = -(x.n * 2) / 2 WHERE x.id = $1", {i(1), Value::text("b")}, "UPDATE 1"},
      {"UPDATE t SET v = DEFAULT WHERE id = $1", {i(2)}, "UPDATE 1"},
      {"UPDATE c SET w = $3 WHERE b = $2 AND a = $1", {Value::text("x"), i(2), Value::text("deux")}, "UPDATE 1"},
      {"UPDATE t SET n = $2 WHERE id = $1", {i(2), Value::text("many")}, "error 22P02 column \"n\": invalid input for int: \"many\""},
      {"UPDATE t SET id = $2 WHERE id = $1", {i(1), i(1)}, "UPDATE 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(thrice(c.sql, c.params), c.outcome) << c.sql;
  // Each run of the first cases wrote once; the text's own arithmetic is applied each time.
  EXPECT_EQ(rows("SELECT id, v, n FROM t ORDER BY id"), "1,abbb,-25,;2,null,23,;");
  EXPECT_EQ(rows("SELECT w FROM c ORDER BY b"), "one,;deux,;");
}

TEST_F(KeptUpdate, CallerAndTimeAreTakenAtEachRun) {
  change_table("t", [](TableDef& d) {
    d.grants["app"] = {Privilege::Select, Privilege::Update};
    d.rls_enabled = false;
  });
  const std::string q = "UPDATE t SET v = current_user WHERE id = $1";
  EXPECT_EQ(thrice(q, {Value::integer(1)}), "UPDATE 1");
  EXPECT_EQ(rows("SELECT v FROM t WHERE id = 1"), "admin,;");
  EXPECT_EQ(thrice(q, user, {Value::integer(1)}), "UPDATE 1");
  EXPECT_EQ(rows("SELECT v FROM t WHERE id = 1"), "app,;");
}

TEST_F(KeptUpdate, GuardsAndDefinitionsAreReadOnEveryRun) {
  const std::string q = "UPDATE t SET n = n + 1 WHERE id = $1";
  const std::vector<Value> one = {Value::integer(1)};
  EXPECT_EQ(thrice(q, user, one), "error 42501 permission denied for table t");
  // A grant to the role, to every role, of another privilege alone, and of all of them. The
  // key the statement names is a stored column it reads, so UPDATE alone is not enough.
  const std::vector<std::pair<GrantMap, std::string>> grants = {
      {{{"app", {Privilege::Select, Privilege::Update}}}, "UPDATE 1"},
      {{{"public", {Privilege::Select, Privilege::Update}}}, "UPDATE 1"},
      {{{"app", {Privilege::Update}}}, "error 42501 permission denied for table t"},
      {{{"app", {Privilege::Select}}, {"other", {Privilege::Update}}}, "error 42501 permission denied for table t"},
      {{{"app", {Privilege::All}}}, "UPDATE 1"},
  };
  for (const auto& [g, expected] : grants) {
    change_table("t", [&](TableDef& d) {
      d.grants = g;
      d.rls_enabled = false;
    });
    EXPECT_EQ(thrice(q, user, one), expected);
  }
  EXPECT_EQ(rows("SELECT n FROM t WHERE id = 1"), "19,;");

  // Row-level security without a policy hides every row from the caller, not from the admin.
  change_table("t", [](TableDef& d) { d.rls_enabled = true; });
  EXPECT_EQ(thrice(q, user, one), "UPDATE 0");
  EXPECT_EQ(thrice(q, one), "UPDATE 1");
  change_table("t", [](TableDef& d) {
    d.rls_enabled = false;
    d.checks.push_back(CheckDef{"small", "n < 20"});
  });
  EXPECT_EQ(thrice(q, one), "error 23514 new row for relation \"t\" violates check constraint \"small\"");
  change_table("t", [](TableDef& d) {
    d.checks.clear();
    TriggerDef trigger;
    trigger.name = "audit";
    trigger.events = {TriggerEvent::Update};
    trigger.function = "f";
    d.triggers = {trigger};
  });
  EXPECT_EQ(thrice(q, one), "error 42883 trigger function f() does not exist");
  change_table("t", [](TableDef& d) { d.triggers.clear(); });
  EXPECT_EQ(thrice(q, one), "UPDATE 1");
  EXPECT_EQ(rows("SELECT n FROM t WHERE id = 1"), "25,;");

  // The same text after the table was made again with its columns in another order, and
  // after it is gone.
  run("DROP TABLE t");
  run("CREATE TABLE t (n int, id int PRIMARY KEY)");
  run("INSERT INTO t VALUES (5, 1)");
  EXPECT_EQ(thrice(q, one), "UPDATE 1");
  EXPECT_EQ(rows("SELECT n, id FROM t"), "8,1,;");
  run("DROP TABLE t");
  EXPECT_EQ(thrice(q, one), "error 42P01 relation \"t\" does not exist");
}

// Texts that write their values in share the plan of their shape: each run takes its key from
// its own text, and a text whose assignments hold other literals than the plan's is written
// the general way.
TEST_F(KeptUpdate, TextsOfOneShapeWriteTheirOwnLiterals) {
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(outcome(db->run_sql(admin, "UPDATE t SET n = n + 1 WHERE id = 1", {})), "UPDATE 1");
    EXPECT_EQ(outcome(db->run_sql(admin, "UPDATE t SET n = n + 1 WHERE id = 2", {})), "UPDATE 1");
    EXPECT_EQ(outcome(db->run_sql(admin, "UPDATE t SET n = n + 100 WHERE id = 1", {})), "UPDATE 1");
    EXPECT_EQ(outcome(db->run_sql(admin, "UPDATE t SET n = n + 1 WHERE id = 3", {})), "UPDATE 0");
    EXPECT_EQ(outcome(db->run_sql(admin, "UPDATE t SET n = n + 1 WHERE id = '2'", {})), "UPDATE 1");
    EXPECT_EQ(outcome(db->run_sql(admin, "UPDATE t SET n = n + 1 WHERE id = 1.5", {})), "UPDATE 0");
  }
  EXPECT_EQ(rows("SELECT id, n FROM t ORDER BY id"), "1,313,;2,26,;");
  EXPECT_EQ(outcome(db->run_sql(user, "UPDATE t SET n = n + 1 WHERE id = 1", {})),
            "error 42501 permission denied for table t");
  run("DROP TABLE t");
  run("CREATE TABLE t (n int, id int PRIMARY KEY)");
  run("INSERT INTO t VALUES (5, 1), (7, 2)");
  EXPECT_EQ(outcome(db->run_sql(admin, "UPDATE t SET n = n + 1 WHERE id = 2", {})), "UPDATE 1");
  EXPECT_EQ(outcome(db->run_sql(admin, "UPDATE t SET n = n + 1 WHERE id = 1", {})), "UPDATE 1");
  EXPECT_EQ(rows("SELECT n, id FROM t ORDER BY id"), "6,1,;8,2,;");
}

using KeptInsert = KeptUpdate;

// Each text is run with the rows of parameters given, one run each.
TEST_F(KeptInsert, EveryRunWritesItsOwnValues) {
  const auto i = [](std::int64_t v) { return Value::integer(v); };
  const auto t = [](const char* v) { return Value::text(v); };
  change_table("t", [](TableDef& d) {
    d.grants["app"] = {Privilege::Insert};
    d.rls_enabled = false;
  });
  struct Case {
    std::string sql;
    std::vector<std::vector<Value>> runs;
    std::string outcome;  // of every run
    const Principal* who = nullptr;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO t VALUES ($1, $2, $3)", {{i(10), t("x"), i(1)}, {i(11), t("y"), i(2)}, {i(12), t("z"), i(3)}}, "INSERT 1"},
      {"INSERT INTO t (n, id) VALUES ($1, $2)", {{i(4), i(13)}, {i(5), i(14)}, {i(6), i(15)}}, "INSERT 1"},
      {"INSERT INTO t VALUES ($1, DEFAULT, $2 * 10)", {{i(16), i(7)}, {i(17), i(8)}, {i(18), i(9)}}, "INSERT 1"},
      {"INSERT INTO t VALUES ($1, current_user, $2)", {{i(19), i(0)}}, "INSERT 1"},
      {"INSERT INTO t VALUES ($1, current_user, $2)", {{i(20), i(0)}, {i(21), i(0)}}, "INSERT 1", &user},
      {"INSERT INTO t VALUES ($1, $2, $3)", {{i(10), t("x"), i(1)}, {i(1), t("x"), i(1)}, {i(2), t("x"), i(1)}},
       "error 23505 duplicate key value violates unique constraint \"t_pkey\""},
      {"INSERT INTO t VALUES ($1, $2, $3)", {{i(30), t("x")}, {i(31), t("x")}, {i(32), t("x")}},
       "error 22023 there is no parameter $3 (2 given)"},
      {"INSERT INTO t VALUES ($1, $2, $3)", {{i(30), t("x"), t("many")}, {i(31), t("x"), t("many")}, {i(32), t("x"), t("many")}},
       "error 22P02 column \"n\": invalid input for int: \"many\""},
      {"INSERT INTO t VALUES ($1, 'a', 1, 2)", {{i(30)}, {i(31)}, {i(32)}},
       "error 42601 INSERT has more expressions than target columns"},
  };
  for (const auto& c : cases)
    for (const auto& params : c.runs)
      EXPECT_EQ(outcome(db->run_sql(c.who ? *c.who : admin, c.sql, params)), c.outcome) << c.sql;
  EXPECT_EQ(rows("SELECT id, v, n FROM t WHERE id >= 10 ORDER BY id"),
            "10,x,1,;11,y,2,;12,z,3,;13,null,4,;14,null,5,;15,null,6,;16,null,70,;17,null,80,;18,null,90,;"
            "19,admin,0,;20,app,0,;21,app,0,;");
}

TEST_F(KeptInsert, GuardsAndDefinitionsAreReadOnEveryRun) {
  const std::string q = "INSERT INTO t (id, n) VALUES ($1, $2)";
  std::int64_t next = 100;
  const auto insert = [&](const Principal& who) {
    return outcome(db->run_sql(who, q, {Value::integer(next++), Value::integer(1)}));
  };
  for (int run = 0; run < 3; ++run) EXPECT_EQ(insert(user), "error 42501 permission denied for table t");
  const std::vector<std::pair<GrantMap, std::string>> grants = {
      {{{"app", {Privilege::Insert}}}, "INSERT 1"},
      {{{"public", {Privilege::Insert}}}, "INSERT 1"},
      {{{"app", {Privilege::Update}}, {"other", {Privilege::Insert}}}, "error 42501 permission denied for table t"},
      {{{"app", {Privilege::All}}}, "INSERT 1"},
  };
  for (const auto& [g, expected] : grants) {
    change_table("t", [&](TableDef& d) {
      d.grants = g;
      d.rls_enabled = false;
    });
    for (int run = 0; run < 3; ++run) EXPECT_EQ(insert(user), expected);
  }
  EXPECT_EQ(rows("SELECT count(*) FROM t"), "11,;");
  change_table("t", [](TableDef& d) {
    TriggerDef trigger;
    trigger.name = "audit";
    trigger.events = {TriggerEvent::Insert};
    trigger.function = "f";
    d.triggers = {trigger};
  });
  for (int run = 0; run < 3; ++run) EXPECT_EQ(insert(admin), "error 42883 trigger function f() does not exist");
  change_table("t", [](TableDef& d) { d.triggers.clear(); });
  for (int run = 0; run < 3; ++run) EXPECT_EQ(insert(admin), "INSERT 1");

  // The same text after the table was made again with its columns in another order and a
  // serial key, and after it is gone.
  run("DROP TABLE t");
  run("CREATE TABLE t (n int, v text, id serial PRIMARY KEY)");
  const std::string serial = "INSERT INTO t (n) VALUES ($1)";
  for (int run = 0; run < 3; ++run) EXPECT_EQ(outcome(db->run_sql(admin, serial, {Value::integer(run)})), "INSERT 1");
  EXPECT_EQ(outcome(db->run_sql(admin, q, {Value::integer(10), Value::integer(3)})), "INSERT 1");
  EXPECT_EQ(outcome(db->run_sql(admin, serial, {Value::integer(4)})), "INSERT 1");
  EXPECT_EQ(rows("SELECT id, n FROM t ORDER BY id"), "1,0,;2,1,;3,2,;10,3,;11,4,;");
  run("DROP TABLE t");
  EXPECT_EQ(insert(admin), "error 42P01 relation \"t\" does not exist");
}

TEST_F(KeptInsert, TextsOfOneShapeWriteTheirOwnValues) {
  for (int id = 10; id < 14; ++id)
    EXPECT_EQ(outcome(db->run_sql(admin, "INSERT INTO t VALUES (" + std::to_string(id) + ", 'r" + std::to_string(id) +
                                             "', " + std::to_string(id * 2) + ")", {})),
              "INSERT 1");
  EXPECT_EQ(outcome(db->run_sql(admin, "INSERT INTO t VALUES (12, 'again', 0)", {})),
            "error 23505 duplicate key value violates unique constraint \"t_pkey\"");
  EXPECT_EQ(outcome(db->run_sql(admin, "INSERT INTO t VALUES (14, 'big', 2.5)", {})), "INSERT 1");
  EXPECT_EQ(rows("SELECT id, v, n FROM t WHERE id >= 10 ORDER BY id"), "10,r10,20,;11,r11,22,;12,r12,24,;13,r13,26,;14,big,3,;");
}

}  // namespace
