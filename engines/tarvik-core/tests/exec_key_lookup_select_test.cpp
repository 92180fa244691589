// A SELECT whose WHERE fixes the primary key is answered by one key lookup. Whatever its form,
// it must give what the same query gives on the general path, which a trailing OFFSET 0
// forces: the same columns, type names and rows, or the same error.

#include <gtest/gtest.h>

#include <functional>

#include "sql_fixture.hpp"
#include "tarvik-core/exec/table.hpp"

namespace {

using namespace tarvik;
using namespace tarvik::core;
using tarvik::core::testing::SqlTest;

std::string describe(const std::expected<StatementResult, SqlError>& r) {
  if (!r) return "error " + r.error().code + " " + r.error().message;
  std::string out = r->command + " " + std::to_string(r->row_count) + " [";
  for (const auto& c : r->columns) out += c.name + ":" + c.type + " ";
  out += "]";
  for (const auto& row : r->rows) {
    out += " (";
    for (const auto& v : row) out += (v.is_null() ? std::string("null") : std::string(v.kind_name()) + " " + v.to_text()) + ",";
    out += ")";
  }
  return out;
}

class KeyLookupSelect : public SqlTest {
 protected:
  void SetUp() override {
    SqlTest::SetUp();
    run("CREATE TABLE t (id int PRIMARY KEY, v text, n int)");
    run("INSERT INTO t VALUES (1, 'a', 10), (2, NULL, 20)");
    run("CREATE TABLE c (a text, b int, w text, PRIMARY KEY (a, b))");
    run("INSERT INTO c VALUES ('x', 1, 'one'), ('x', 2, 'two')");
  }
  // The answer of `sql`, after checking that the general path gives the same. The text is
  // run three times, since a statement run again is answered from what its earlier runs kept.
  std::string same_as_general(const std::string& sql, const Principal& who, const std::vector<Value>& params = {}) {
    std::string direct = describe(db->run_sql(who, sql, params));
    EXPECT_EQ(direct, describe(db->run_sql(who, sql + " OFFSET 0", params))) << sql;
    for (int again = 0; again < 2; ++again) EXPECT_EQ(direct, describe(db->run_sql(who, sql, params))) << sql;
    return direct;
  }
  std::string same_as_general(const std::string& sql, const std::vector<Value>& params = {}) {
    return same_as_general(sql, admin, params);
  }

  struct Case {
    std::string sql;
    std::vector<Value> params;
    std::string expected;  // empty: an error
  };
  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      std::string got = same_as_general(c.sql, c.params);
      if (!c.expected.empty()) {
        EXPECT_EQ(got, c.expected) << c.sql;
      } else {
        EXPECT_TRUE(got.starts_with("error ")) << c.sql << " -> " << got;
      }
    }
  }
};

TEST_F(KeyLookupSelect, AnswersAsTheGeneralPathDoes) {
  const std::vector<Case> cases = {
      {"SELECT v FROM t WHERE id = $1", {Value::integer(1)}, "SELECT 1 [v:text ] (text a,)"},
      {"SELECT v FROM t WHERE id = $1", {Value::integer(3)}, "SELECT 0 [v:text ]"},
      {"SELECT v FROM t WHERE id = $1", {Value::text("1")}, "SELECT 1 [v:text ] (text a,)"},
      {"SELECT v FROM t WHERE id = $1", {Value::null()}, "SELECT 0 [v:text ]"},
      {"SELECT * FROM c WHERE a = $1 AND b = $2", {Value::text("x"), Value::text("2")},
       "SELECT 1 [a:text b:int w:text ] (text x,int 2,text two,)"},
      {"SELECT v FROM t WHERE id = $2", {Value::integer(1)}, ""},
      {"SELECT * FROM t WHERE $1 = id", {Value::integer(2)}, "SELECT 1 [id:int v:text n:int ] (int 2,null,int 20,)"},
      {"SELECT t.v, n AS m, id FROM t WHERE t.id = 1", {}, "SELECT 1 [v:text m:int id:int ] (text a,int 10,int 1,)"},
      {"SELECT x.n FROM t AS x WHERE x.id = 2", {}, "SELECT 1 [n:int ] (int 20,)"},
      {"SELECT t.v FROM t AS x WHERE x.id = 2", {}, ""},
      {"SELECT v FROM t AS x WHERE t.id = 2", {}, ""},
      {"SELECT nope FROM t WHERE id = 1", {}, ""},
      {"SELECT v FROM nope WHERE id = 1", {}, ""},
      {"SELECT V, \"n\" FROM T WHERE \"id\" = 1", {}, "SELECT 1 [v:text n:int ] (text a,int 10,)"},
      {"SELECT v FROM public.t WHERE id = 1", {}, "SELECT 1 [v:text ] (text a,)"},
      {"SELECT v FROM t WHERE id = 1 AND id = 2", {}, "SELECT 0 [v:text ]"},
      {"SELECT v FROM t WHERE id = 1 AND n = 11", {}, "SELECT 0 [v:text ]"},
      {"SELECT v FROM t WHERE id = '1'", {}, "SELECT 1 [v:text ] (text a,)"},
      {"SELECT v FROM t WHERE id = 1.0", {}, "SELECT 1 [v:text ] (text a,)"},
      {"SELECT v FROM t WHERE id = 1.5", {}, "SELECT 0 [v:text ]"},
      {"SELECT v FROM t WHERE id = CAST('x' AS int)", {}, ""},
      {"SELECT DISTINCT v FROM t WHERE id = 2", {}, "SELECT 1 [v:text ] (null,)"},
      {"SELECT w FROM c WHERE b = 2 AND a = 'x'", {}, "SELECT 1 [w:text ] (text two,)"},
      {"SELECT w FROM c WHERE a = $1 AND b = $2", {Value::text("x"), Value::integer(1)}, "SELECT 1 [w:text ] (text one,)"},
      {"SELECT w FROM c WHERE a = 'x'", {}, "SELECT 2 [w:text ] (text one,) (text two,)"},
      {"SELECT w FROM c WHERE a = 'X' AND b = 1", {}, "SELECT 0 [w:text ]"},
      {"WITH t AS (SELECT 7 AS id, 'cte' AS v) SELECT v FROM t WHERE id = 7", {}, "SELECT 1 [v:text ] (text cte,)"},
  };
  check(cases);
  // A key bound as text: only the int's own spelling is read as that int here, every other
  // text is compared the general way.
  run("INSERT INTO t VALUES (-4, 'minus', 0), (0, 'zero', 0), (9223372036854775807, 'top', 0)");
  for (const char* text : {"1", "-4", "0", "-0", "+1", "01", " 1", "1 ", "1.0", "", "x", "9223372036854775807",
                           "9223372036854775808", "-9223372036854775808"})
    same_as_general("SELECT v FROM t WHERE id = $1", {Value::text(text)});
}

TEST_F(KeyLookupSelect, GuardsAndDefinitionsAreReadOnEveryRun) {
  // Texts with parameters keep their parsed statement, and with it what their runs kept.
  const std::string q = "SELECT v FROM t WHERE id = $1";
  const std::vector<Value> one = {Value::integer(1)};
  const std::vector<Value> two = {Value::integer(2)};
  EXPECT_EQ(same_as_general(q, user, one), "error 42501 permission denied for table t");
  change_table("t", [](TableDef& d) {
    d.grants["app"] = {Privilege::Select};
    d.rls_enabled = false;
  });
  EXPECT_EQ(same_as_general(q, user, one), "SELECT 1 [v:text ] (text a,)");
  // A grant to every role, a grant of another privilege alone, and a grant of all of them.
  const std::vector<std::pair<GrantMap, std::string>> grants = {
      {{{"public", {Privilege::Select}}}, "SELECT 1 [v:text ] (text a,)"},
      {{{"app", {Privilege::Insert}}, {"other", {Privilege::Select}}}, "error 42501 permission denied for table t"},
      {{{"app", {Privilege::All}}}, "SELECT 1 [v:text ] (text a,)"},
  };
  for (const auto& [g, expected] : grants) {
    change_table("t", [&](TableDef& d) { d.grants = g; });
    EXPECT_EQ(same_as_general(q, user, one), expected);
  }
  // Row-level security on, with a policy that hides the row.
  change_table("t", [](TableDef& d) {
    d.rls_enabled = true;
    PolicyDef p;
    p.name = "small";
    p.command = PolicyCommand::Select;
    p.using_sql = "n > 15";
    d.policies.push_back(p);
  });
  EXPECT_EQ(same_as_general(q, user, one), "SELECT 0 [v:text ]");
  EXPECT_EQ(same_as_general(q, user, two), "SELECT 1 [v:text ] (null,)");
  EXPECT_EQ(same_as_general(q, one), "SELECT 1 [v:text ] (text a,)");

  // A statement run before a column was added sees it afterwards.
  const std::string all = "SELECT * FROM t WHERE id = $1";
  EXPECT_EQ(same_as_general(all, two), "SELECT 1 [id:int v:text n:int ] (int 2,null,int 20,)");
  change_table("t", [](TableDef& d) {
    auto m = d.columns[2];
    m.name = "m";
    d.columns.push_back(m);
  });
  run("UPDATE t SET m = 7 WHERE id = 2");
  EXPECT_EQ(same_as_general(all, two), "SELECT 1 [id:int v:text n:int m:int ] (int 2,null,int 20,int 7,)");

  // The same text after the table was made again with other columns.
  run("DROP TABLE t");
  run("CREATE TABLE t (id int PRIMARY KEY, v int)");
  run("INSERT INTO t VALUES (1, 5)");
  EXPECT_EQ(same_as_general(q, one), "SELECT 1 [v:int ] (int 5,)");
}

// The same SELECT over a view whose query names plain columns of one table is planned down
// to that table; over any other view it keeps to the general path. Either way it answers as
// the general path does, under the view's names.
TEST_F(KeyLookupSelect, ThroughAViewAsTheGeneralPathDoes) {
  run("CREATE TABLE w (id bigint PRIMARY KEY, big bigint, d numeric, f boolean)");
  run("INSERT INTO w VALUES (5000000000, 6000000000, 1.50, true), (7, 8, NULL, false)");
  run("CREATE VIEW tv AS SELECT * FROM t");
  run("CREATE VIEW named (k, label) AS SELECT id, v FROM t");
  run("CREATE VIEW aliased AS SELECT n AS amount, id AS key FROM t");
  run("CREATE VIEW cv AS SELECT w AS word, b, a FROM c");
  run("CREATE VIEW wv AS SELECT * FROM w");
  run("CREATE VIEW keyless AS SELECT v, n FROM t");
  run("CREATE VIEW twice (one, two, label) AS SELECT id, id, v FROM t");
  run("CREATE VIEW filtered AS SELECT id, v FROM t WHERE n > 15");
  run("CREATE VIEW over AS SELECT * FROM tv");
  const std::vector<Case> cases = {
      {"SELECT v FROM tv WHERE id = $1", {Value::integer(1)}, "SELECT 1 [v:text ] (text a,)"},
      {"SELECT v FROM tv WHERE id = $1", {Value::integer(3)}, "SELECT 0 [v:text ]"},
      {"SELECT * FROM tv WHERE id = $1", {Value::text("2")}, "SELECT 1 [id:int v:text n:int ] (int 2,null,int 20,)"},
      {"SELECT label, k FROM named WHERE k = $1", {Value::integer(1)}, "SELECT 1 [label:text k:int ] (text a,int 1,)"},
      {"SELECT x.label AS l FROM named x WHERE x.k = 2", {}, "SELECT 1 [l:text ] (null,)"},
      {"SELECT * FROM named WHERE k = 1", {}, "SELECT 1 [k:int label:text ] (int 1,text a,)"},
      {"SELECT named.label FROM named WHERE named.k = 1", {}, "SELECT 1 [label:text ] (text a,)"},
      {"SELECT amount FROM aliased WHERE key = 2", {}, "SELECT 1 [amount:int ] (int 20,)"},
      {"SELECT word FROM cv WHERE a = 'x' AND b = $1", {Value::integer(2)}, "SELECT 1 [word:text ] (text two,)"},
      {"SELECT * FROM wv WHERE id = $1", {Value::integer(5000000000)},
       "SELECT 1 [id:int big:int d:numeric f:bool ] (int 5000000000,int 6000000000,numeric 1.5,bool true,)"},
      {"SELECT big, d FROM wv WHERE id = 7", {}, "SELECT 1 [big:int d:numeric ] (int 8,null,)"},
      // Names the view does not have, or has under another name, are the general path's errors.
      {"SELECT id FROM named WHERE k = 1", {}, ""},
      {"SELECT label FROM named WHERE id = 1", {}, ""},
      {"SELECT t.v FROM tv WHERE id = 1", {}, ""},
      {"SELECT tv.v FROM tv AS x WHERE x.id = 1", {}, ""},
      // Views of other forms, and views whose WHERE cannot fix the table's key.
      {"SELECT v FROM keyless WHERE n = 10", {}, "SELECT 1 [v:text ] (text a,)"},
      {"SELECT label FROM twice WHERE one = 1", {}, "SELECT 1 [label:text ] (text a,)"},
      {"SELECT v FROM filtered WHERE id = 1", {}, "SELECT 0 [v:text ]"},
      {"SELECT v FROM filtered WHERE id = 2", {}, "SELECT 1 [v:text ] (null,)"},
      {"SELECT v FROM over WHERE id = 1", {}, "SELECT 1 [v:text ] (text a,)"},
      {"WITH tv AS (SELECT 7 AS id, 'cte' AS v) SELECT v FROM tv WHERE id = 7", {}, "SELECT 1 [v:text ] (text cte,)"},
  };
  check(cases);
}

// A plan kept through a view serves only while the view, its table and the table's indexes
// are as they were: every change is seen by the next run of the same text.
TEST_F(KeyLookupSelect, APlanThroughAViewFollowsEveryChange) {
  run("CREATE VIEW tv AS SELECT id, v FROM t");
  const std::string q = "SELECT * FROM tv WHERE id = $1";
  const std::vector<Value> one = {Value::integer(1)};
  EXPECT_EQ(same_as_general(q, one), "SELECT 1 [id:int v:text ] (int 1,text a,)");
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"CREATE OR REPLACE VIEW tv AS SELECT id, v, n FROM t", "SELECT 1 [id:int v:text n:int ] (int 1,text a,int 10,)"},
      {"CREATE OR REPLACE VIEW tv AS SELECT id, v, n FROM t WHERE n > 15", "SELECT 0 [id:int v:text n:int ]"},
      {"CREATE OR REPLACE VIEW tv AS SELECT id, v, -n AS n FROM t", "SELECT 1 [id:int v:text n:int ] (int 1,text a,int -10,)"},
      {"DROP VIEW tv", "error 42P01"},
      {"CREATE VIEW tv (id, label) AS SELECT id, n FROM t", "SELECT 1 [id:int label:int ] (int 1,int 10,)"},
      {"CREATE INDEX tv_label ON t (n)", "SELECT 1 [id:int label:int ] (int 1,int 10,)"},
      {"UPDATE t SET n = 11 WHERE id = 1", "SELECT 1 [id:int label:int ] (int 1,int 11,)"},
      {"DROP INDEX tv_label", "SELECT 1 [id:int label:int ] (int 1,int 11,)"},
      {"ALTER TABLE t ADD COLUMN extra text DEFAULT 'e'", "SELECT 1 [id:int label:int ] (int 1,int 11,)"},
      {"ALTER TABLE t DROP COLUMN extra", "SELECT 1 [id:int label:int ] (int 1,int 11,)"},
      {"DROP VIEW tv", "error 42P01"},
      {"DROP TABLE t", "error 42P01"},
      {"CREATE TABLE t (id text PRIMARY KEY, n int)", "error 42P01"},
      {"INSERT INTO t VALUES ('1', 99)", "error 42P01"},
      {"CREATE VIEW tv AS SELECT n, id FROM t", "SELECT 1 [n:int id:text ] (int 99,text 1,)"},
      // A view that names its table's key under a table of the same name's replacement.
      {"DROP VIEW tv", "error 42P01"},
      {"CREATE TABLE tv (id int PRIMARY KEY, v text)", "SELECT 0 [id:int v:text ]"},
      {"INSERT INTO tv VALUES (1, 'table')", "SELECT 1 [id:int v:text ] (int 1,text table,)"},
  };
  for (const auto& [change, expected] : steps) {
    auto done = db->run_sql(admin, change, {});
    if (!done) {
      // A change refused leaves the answer as it was; say so in the expectation instead.
      ADD_FAILURE() << change << ": " << done.error().message;
      continue;
    }
    std::string got = same_as_general(q, one);
    if (expected.starts_with("error")) {
      EXPECT_TRUE(got.starts_with(expected)) << change << " -> " << got;
    } else {
      EXPECT_EQ(got, expected) << change;
    }
  }
}

// Through a view the caller needs the right to read the view, not its table, and row-level
// security of the table still filters what the caller sees.
TEST_F(KeyLookupSelect, APlanThroughAViewKeepsItsRights) {
  run("CREATE VIEW tv AS SELECT id, v, n FROM t");
  run("ALTER TABLE t DISABLE ROW LEVEL SECURITY");
  const std::string q = "SELECT v FROM tv WHERE id = $1";
  const std::vector<Value> one = {Value::integer(1)};
  const std::vector<Value> two = {Value::integer(2)};
  EXPECT_EQ(same_as_general(q, user, one), "error 42501 permission denied for view tv");
  run("GRANT SELECT ON tv TO app");
  EXPECT_EQ(same_as_general(q, user, one), "SELECT 1 [v:text ] (text a,)");
  EXPECT_EQ(same_as_general("SELECT v FROM t WHERE id = $1", user, one), "error 42501 permission denied for table t");
  run("REVOKE SELECT ON tv FROM app");
  EXPECT_EQ(same_as_general(q, user, one), "error 42501 permission denied for view tv");
  run("GRANT SELECT ON tv TO public");
  EXPECT_EQ(same_as_general(q, user, one), "SELECT 1 [v:text ] (text a,)");
  run("ALTER TABLE t ENABLE ROW LEVEL SECURITY");
  EXPECT_EQ(same_as_general(q, user, one), "SELECT 0 [v:text ]");
  run("CREATE POLICY big ON t FOR SELECT TO app USING (n > 15)");
  EXPECT_EQ(same_as_general(q, user, one), "SELECT 0 [v:text ]");
  EXPECT_EQ(same_as_general(q, user, two), "SELECT 1 [v:text ] (null,)");
  EXPECT_EQ(same_as_general(q, one), "SELECT 1 [v:text ] (text a,)");
}

// UPDATE and DELETE read their target by the same key lookup when the WHERE fixes the key.
TEST_F(KeyLookupSelect, WritesFindTheRowsTheirFilterKeeps) {
  struct Case {
    std::string sql;
    std::vector<Value> params;
    std::uint64_t changed;
  };
  const std::vector<Case> cases = {
      {"UPDATE t SET n = n + 1 WHERE id = $1", {Value::integer(1)}, 1},
      {"UPDATE t SET n = n + 1 WHERE $1 = id", {Value::text("2")}, 1},
      {"UPDATE t SET n = n + 1 WHERE id = $1", {Value::integer(3)}, 0},
      {"UPDATE t SET n = n + 1 WHERE id = 1 AND id = 2", {}, 0},
      {"UPDATE t SET n = n + 1 WHERE id = 1 AND n = 999", {}, 0},
      {"UPDATE t AS x SET n = n + 1 WHERE x.id = 1.0", {}, 1},
      {"UPDATE c SET w = 'uno' WHERE b = 1 AND a = $1", {Value::text("x")}, 1},
      {"DELETE FROM c WHERE a = 'x' AND b = $1", {Value::integer(2)}, 1},
      {"DELETE FROM t WHERE id = $1", {Value::null()}, 0},
  };
  for (const auto& c : cases) {
    auto r = db->run_sql(admin, c.sql, c.params);
    ASSERT_TRUE(r) << c.sql << ": " << r.error().message;
    EXPECT_EQ(r->row_count, c.changed) << c.sql;
  }
  EXPECT_EQ(describe(db->run_sql(admin, "SELECT id, n FROM t ORDER BY id", {})),
            "SELECT 2 [id:int n:int ] (int 1,int 12,) (int 2,int 21,)");
  EXPECT_EQ(describe(db->run_sql(admin, "SELECT * FROM c", {})), "SELECT 1 [a:text b:int w:text ] (text x,int 1,text uno,)");
  EXPECT_EQ(fail("UPDATE t SET n = 0 WHERE nope = 1").code, "42703");
}

// A table found by one snapshot is kept for the next reader of the same committed state. Two
// databases with the same history reach the same generations: neither may see the other's.
TEST_F(KeyLookupSelect, TablesKeptForASnapshotBelongToItsDatabase) {
  auto other = Database::make(tarvik::core::testing::fresh_store(dir, "other.tarvik"), nullptr, sql_statement_engine());
  auto in_other = [&](const std::string& sql) {
    auto r = other->run_sql(admin, sql, {});
    EXPECT_TRUE(r) << sql;
    return describe(r);
  };
  in_other("CREATE TABLE t (id int PRIMARY KEY, v int, n int)");
  in_other("INSERT INTO t VALUES (1, 5, 10), (2, 6, 20)");
  in_other("CREATE TABLE c (a int)");
  in_other("INSERT INTO c VALUES (1)");
  ASSERT_EQ(db->store().stats().generation, other->store().stats().generation);

  const std::string q = "SELECT v FROM t WHERE id = 1";
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(describe(db->run_sql(admin, q, {})), "SELECT 1 [v:text ] (text a,)");
    EXPECT_EQ(in_other(q), "SELECT 1 [v:int ] (int 5,)");
    EXPECT_EQ(in_other("SELECT count(*) FROM t"), "SELECT 1 [count:int ] (int 2,)");
  }
  // A change of the definition is a new state: the next read sees it.
  change_table("t", [](TableDef& d) { d.columns[1].name = "w"; });
  EXPECT_EQ(describe(db->run_sql(admin, q, {})).substr(0, 12), "error 42703 ");
  EXPECT_EQ(describe(db->run_sql(admin, "SELECT w FROM t WHERE id = 1", {})), "SELECT 1 [w:text ] (text a,)");
}

}  // namespace
