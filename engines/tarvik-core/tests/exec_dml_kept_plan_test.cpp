// An UPDATE whose WHERE fixes the primary key, run again from a text with parameters, is
// written from what its earlier runs kept. Every run must still write, count and refuse what
// the statement's first run would: the caller, the parameters and the table as it is now.

#include <gtest/gtest.h>

#include "sql_fixture.hpp"

namespace {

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
      // A key of another kind is cast the general way.
      {"UPDATE t SET n = n + $2 WHERE id = $1", {Value::text("2"), i(1)}, "UPDATE 1"},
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
    d.grants["app"] = {Privilege::Update};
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
  // A grant to the role, to every role, of another privilege alone, and of all of them.
  const std::vector<std::pair<GrantMap, std::string>> grants = {
      {{{"app", {Privilege::Update}}}, "UPDATE 1"},
      {{{"public", {Privilege::Update}}}, "UPDATE 1"},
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
  EXPECT_EQ(thrice(q, one), "error 0A000 triggers are not supported yet");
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

}  // namespace
