// Joins of row sets, and the condition that JOIN ... USING stands for.

#include <gtest/gtest.h>

#include "storage_test_util.hpp"
#include "tarvik-core/exec/dispatch.hpp"
#include "tarvik-core/exec/from.hpp"
#include "tarvik-storage/storage_tx.hpp"

using namespace tarvik;
using namespace tarvik::core;
namespace sql = tarvik::sql;
using tarvik::core::testing::TempDir;
using tarvik::core::testing::fresh_store;

namespace {

Value I(std::int64_t v) { return Value::integer(v); }
Value F(double v) { return Value::real(v); }
Value T(std::string s) { return Value::text(std::move(s)); }
Value N() { return Value::null(); }

RowSet rows(std::string table, std::vector<std::string> columns, std::vector<std::vector<Value>> data) {
  RowSet out;
  for (auto& c : columns) out.columns.push_back(ScopeColumn{table, std::move(c)});
  out.types.resize(out.columns.size());
  out.rows = std::move(data);
  return out;
}

class ExecFromJoin : public ::testing::Test {
 protected:
  ExecFromJoin()
      : store(fresh_store(dir)), tx(StorageTx::snapshot(store.begin_read(), nullptr)), ctx(tx, Principal{}, {}, 0) {}

  SqlResult<RowSet> join(RowSet l, RowSet r, std::string_view on, JoinKind kind = JoinKind::Inner) {
    if (on.empty()) return execute_join(ctx, std::move(l), std::move(r), nullptr, kind);
    sql::Expr cond = parse_expr_text(on).value();
    return execute_join(ctx, std::move(l), std::move(r), &cond, kind);
  }

  TempDir dir;
  vellistor::Store store;
  StorageTx tx;
  ExecContext ctx;
};

TEST_F(ExecFromJoin, HashAndNestedLoopKeepTheSameRowsInTheSameOrder) {
  RowSet a = rows("a", {"id", "x", "z"}, {{I(1), I(1), I(9)}, {I(2), I(2), I(1)}, {I(3), I(1), I(7)}, {I(4), N(), I(9)}});
  RowSet b = rows("b", {"y", "w"}, {{F(1.0), T("p")}, {I(2), T("q")}, {I(1), T("r")}, {N(), T("s")}});
  struct Case {
    std::string on;
    std::vector<std::pair<std::int64_t, std::string>> expected;  // (a.id, b.w)
  } cases[] = {
      // int against float hashes as numbers; left order, then right order within each.
      {"a.x = b.y", {{1, "p"}, {1, "r"}, {2, "q"}, {3, "p"}, {3, "r"}}},
      {"b.y = a.x AND a.z > 5", {{1, "p"}, {1, "r"}, {3, "p"}, {3, "r"}}},
      {"a.x = b.y OR a.id = 4", {{1, "p"}, {1, "r"}, {2, "q"}, {3, "p"}, {3, "r"}, {4, "p"}, {4, "q"}, {4, "r"}, {4, "s"}}},
  };
  for (const auto& c : cases) {
    auto r = join(a, b, c.on);
    ASSERT_TRUE(r) << c.on << ": " << r.error().message;
    std::vector<std::pair<std::int64_t, std::string>> got;
    for (const auto& row : r->rows) got.emplace_back(row[0].as_int(), row[4].as_text());
    EXPECT_EQ(got, c.expected) << c.on;
    EXPECT_EQ(r->columns.size(), 5u);
  }
}

TEST_F(ExecFromJoin, MixedOrUnhashableValuesFallBackToTheNestedLoop) {
  // Text against int: the condition's own comparison decides (text '1' casts to 1).
  RowSet a = rows("a", {"k"}, {{T("1")}, {T("2")}});
  RowSet b = rows("b", {"k"}, {{I(2)}, {I(1)}});
  auto r = join(a, b, "a.k = b.k");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->rows.size(), 2u);
  EXPECT_EQ(r->rows[0][1], I(1));
  EXPECT_EQ(r->rows[1][1], I(2));

  RowSet ja = rows("a", {"j"}, {{Value::json(parse_json_value("{\"a\":1}").value())}});
  RowSet jb = rows("b", {"j"}, {{Value::json(parse_json_value("{\"a\":1}").value())}});
  auto j = join(ja, jb, "a.j = b.j");
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_EQ(j->rows.size(), 1u);
}

TEST_F(ExecFromJoin, LeftJoinPadsUnmatchedRowsAndNullsNeverMatch) {
  RowSet a = rows("a", {"id"}, {{I(1)}, {N()}, {I(2)}});
  RowSet b = rows("b", {"a_id", "v"}, {{I(2), T("two")}, {N(), T("null")}});
  auto r = join(a, b, "a.id = b.a_id", JoinKind::Left);
  ASSERT_TRUE(r) << r.error().message;
  std::vector<std::vector<Value>> expected = {{I(1), N(), N()}, {N(), N(), N()}, {I(2), I(2), T("two")}};
  EXPECT_EQ(r->rows, expected);

  auto empty = join(a, rows("b", {"v"}, {}), "", JoinKind::Left);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->rows.size(), 3u);
  auto cross = join(a, rows("b", {"v"}, {{I(1)}, {I(2)}}), "");
  EXPECT_EQ(cross->rows.size(), 6u);
}

TEST_F(ExecFromJoin, ErrorsOfTheJoin) {
  RowSet a = rows("t", {"id"}, {{I(1)}});
  EXPECT_EQ(join(a, a, "true").error().message, "table name \"t\" specified more than once");
  RowSet b = rows("u", {"id"}, {{I(1)}});
  EXPECT_EQ(join(a, b, "id = 1").error().code, "42702");
  EXPECT_EQ(join(a, b, "t.id = u.nope").error().code, "42703");
  EXPECT_EQ(join(a, rows("u", {"s"}, {{T("x")}}), "t.id + u.s = 1").error().code, "22P02");
  // A side without columns shares no qualifier.
  RowSet none;
  none.rows.emplace_back();
  EXPECT_TRUE(join(none, a, ""));
}

TEST_F(ExecFromJoin, UsingNamesStayWholeIdentifiers) {
  // Quotes inside a name (and a table name with a dot) must not change the condition's shape.
  std::vector<sql::Ident> cols = {sql::Ident{"we\"ird", true}, sql::Ident{"id", false}};
  auto cond = using_join_condition(cols, "my\"t.x", "u");
  ASSERT_TRUE(cond);
  RowSet l = rows("my\"t.x", {"we\"ird", "id"}, {{I(1), I(1)}, {I(1), I(2)}});
  RowSet r = rows("u", {"id", "we\"ird"}, {{I(2), I(1)}, {I(1), I(1)}});
  auto j = execute_join(ctx, std::move(l), std::move(r), &*cond, JoinKind::Inner);
  ASSERT_TRUE(j) << j.error().message;
  ASSERT_EQ(j->rows.size(), 2u);
  EXPECT_EQ(j->rows[0], (std::vector<Value>{I(1), I(1), I(1), I(1)}));
  EXPECT_EQ(j->rows[1], (std::vector<Value>{I(1), I(2), I(2), I(1)}));
}

}  // namespace

#include "sql_fixture.hpp"
#include "tarvik-core/exec/table.hpp"

namespace {

using tarvik::core::testing::SqlTest;

// Statement tests over real tables; definitions the SQL front cannot write yet (grants,
// row-level security, secondary indexes) are changed in the catalog directly.
class ExecFromSql : public SqlTest {
 protected:
  std::vector<std::vector<Value>> rows_of(const std::string& sql, const Principal& who) { return run(sql, who).rows; }
  std::vector<std::vector<Value>> rows_of(const std::string& sql) { return run(sql).rows; }
  std::vector<std::string> explain(const std::string& sql) {
    auto r = db->explain(admin, sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
    return r ? *r : std::vector<std::string>{};
  }
  bool explain_has(const std::string& sql, const std::string& line) {
    for (const auto& l : explain(sql))
      if (l.find(line) != std::string::npos) return true;
    return false;
  }
};

TEST_F(ExecFromSql, SubqueriesNeedAnAliasAndTakeItsColumnNames) {
  auto no_alias = fail("SELECT * FROM (SELECT 1 AS a)");
  EXPECT_EQ(no_alias.code, "42601");
  EXPECT_NE(no_alias.message.find("subquery in FROM must have an alias"), std::string::npos);
  EXPECT_EQ(rows_of("SELECT s.a FROM (SELECT 1 AS a) s"), (std::vector<std::vector<Value>>{{I(1)}}));
  EXPECT_EQ(fail("SELECT * FROM (SELECT 1, 2) AS s(x, y, z)").message, "too many column names: 3 given for 2 columns");
  auto r = run("SELECT s.x, s.b FROM (SELECT 1 AS a, 2 AS b) AS s(x)");
  EXPECT_EQ(r.rows, (std::vector<std::vector<Value>>{{I(1), I(2)}}));
  EXPECT_EQ(fail("SELECT * FROM LATERAL (SELECT 1) s").message, "only tables and subqueries are supported in FROM yet");
}

TEST_F(ExecFromSql, TablesAreQualifiedByAliasOrLastNamePart) {
  run("CREATE TABLE t (id int PRIMARY KEY, n int)");
  run("INSERT INTO t VALUES (1, 10), (2, 20)");
  EXPECT_EQ(fail("SELECT * FROM t AS x(a)").message, "column aliases on tables are not supported");
  EXPECT_EQ(rows_of("SELECT x.id FROM t AS x ORDER BY 1"), (std::vector<std::vector<Value>>{{I(1)}, {I(2)}}));
  EXPECT_FALSE(db->run_sql(admin, "SELECT t.id FROM t AS x"));
  EXPECT_EQ(rows_of("SELECT t.n FROM public.t WHERE t.id = 2"), (std::vector<std::vector<Value>>{{I(20)}}));

  run("CREATE SCHEMA s");
  run("CREATE TABLE s.t (v text)");
  run("INSERT INTO s.t VALUES ('in s')");
  EXPECT_EQ(rows_of("SELECT t.v FROM s.t"), (std::vector<std::vector<Value>>{{T("in s")}}));
  // A CTE hides the table of its name, but not a qualified name.
  EXPECT_EQ(rows_of("WITH t AS (SELECT 5 AS id) SELECT t.id FROM t"), (std::vector<std::vector<Value>>{{I(5)}}));
  EXPECT_EQ(rows_of("WITH t AS (SELECT 5 AS id) SELECT count(*) FROM public.t"), (std::vector<std::vector<Value>>{{I(2)}}));
  EXPECT_EQ(rows_of("WITH c AS (SELECT 5 AS id) SELECT k.z FROM c AS k(z)"), (std::vector<std::vector<Value>>{{I(5)}}));
  EXPECT_EQ(fail("SELECT * FROM nope").code, "42P01");
}

TEST_F(ExecFromSql, PrivilegeAndRowLevelSecurityGuardTheRead) {
  run("CREATE TABLE t (id int PRIMARY KEY, owner text)");
  EXPECT_EQ(fail("SELECT * FROM t", user).message, "permission denied for table t");
  run("INSERT INTO t VALUES (1, 'app'), (2, 'other')");
  // New tables start with row-level security on; with it off a grant shows every row.
  change_table("t", [](TableDef& d) {
    d.grants["app"] = {Privilege::Select};
    d.rls_enabled = false;
  });
  EXPECT_EQ(run("SELECT id FROM t", user).rows.size(), 2u);

  change_table("t", [](TableDef& d) { d.rls_enabled = true; });
  EXPECT_TRUE(run("SELECT id FROM t", user).rows.empty());  // no policy: nothing, no error
  EXPECT_EQ(run("SELECT id FROM t").rows.size(), 2u);
  change_table("t", [](TableDef& d) {
    PolicyDef p;
    p.name = "mine";
    p.command = PolicyCommand::Select;
    p.using_sql = "owner = 'app'";
    d.policies.push_back(p);
  });
  EXPECT_EQ(run("SELECT id FROM t", user).rows, (std::vector<std::vector<Value>>{{I(1)}}));
  // A key lookup passes the same check.
  EXPECT_TRUE(run("SELECT id FROM t WHERE id = 2", user).rows.empty());
}

// A policy whose condition reads its own table would apply itself without end; a policy over
// another table, and a read by a security definer routine, do not.
TEST_F(ExecFromSql, StoredTextsThatReadTheirOwnTableAreRefused) {
  run("CREATE TABLE t (id int PRIMARY KEY, owner text, grp int)");
  run("CREATE TABLE g (grp int)");
  run("INSERT INTO t VALUES (1, 'app', 1), (2, 'other', 1), (3, 'other', 2)");
  run("INSERT INTO g VALUES (1)");
  run("CREATE FUNCTION own_groups() RETURNS SETOF int LANGUAGE sql AS $$ SELECT grp FROM t WHERE owner = current_user $$");
  run("CREATE FUNCTION own_groups_definer() RETURNS SETOF int LANGUAGE sql SECURITY DEFINER AS "
      "$$ SELECT grp FROM t WHERE owner = 'app' $$");
  run("GRANT SELECT, UPDATE, DELETE ON t TO app");
  run("GRANT SELECT ON g TO app");
  run("CREATE POLICY open_g ON g USING (true)");
  const std::vector<std::vector<Value>> first_group{{I(1)}, {I(2)}};
  for (const char* cond : {"grp IN (SELECT grp FROM t WHERE owner = current_user)",
                           "EXISTS (SELECT 1 FROM t AS u WHERE u.id = t.id)", "grp IN (SELECT * FROM own_groups())"}) {
    run(std::string("CREATE POLICY own ON t USING (") + cond + ")");
    for (const char* sql : {"SELECT id FROM t ORDER BY id", "UPDATE t SET grp = grp", "DELETE FROM t"}) {
      auto e = fail(sql, user);
      EXPECT_EQ(e.code, "42P17") << cond << " / " << sql;
      EXPECT_EQ(e.message, "infinite recursion detected in policy for relation \"t\"") << cond << " / " << sql;
    }
    EXPECT_EQ(run("SELECT count(*) FROM t").rows, (std::vector<std::vector<Value>>{{I(3)}}));  // admins pass by
    run("DROP POLICY own ON t");
  }
  for (const char* cond : {"grp IN (SELECT grp FROM g)", "grp IN (SELECT * FROM own_groups_definer())"}) {
    run(std::string("CREATE POLICY own ON t USING (") + cond + ")");
    EXPECT_EQ(run("SELECT id FROM t ORDER BY id", user).rows, first_group) << cond;
    run("DROP POLICY own ON t");
  }
  // Defaults and checks compile with the table as well: a subquery of theirs over the table
  // comes back to them for a caller that the policies are compiled for. Such texts are
  // refused when written now, but a definition stored before may still hold them.
  run("CREATE TABLE d (id int PRIMARY KEY, n int)");
  run("CREATE TABLE c (id int PRIMARY KEY, n int)");
  change_table("d", [](TableDef& def) { def.columns[1].default_sql = "(SELECT count(*) FROM d)"; });
  change_table("c", [](TableDef& def) { def.checks.push_back(CheckDef{"c_n", "n > (SELECT count(*) FROM c)"}); });
  run("GRANT SELECT, INSERT ON d, c TO app");
  run("CREATE POLICY open_d ON d USING (true)");
  run("CREATE POLICY open_c ON c USING (true)");
  run("INSERT INTO d (id) VALUES (1)");
  run("INSERT INTO c VALUES (1, 5)");
  for (const char* name : {"d", "c"}) {
    auto e = fail(std::string("SELECT * FROM ") + name, user);
    EXPECT_EQ(e.code, "42P17") << name;
    EXPECT_EQ(e.message, std::string("infinite recursion detected in default or check constraint for relation \"") +
                             name + "\"");
  }
  EXPECT_EQ(rows_of("SELECT n FROM d"), (std::vector<std::vector<Value>>{{I(0)}}));
}

TEST_F(ExecFromSql, MaterializedViewsMustBePopulated) {
  run("CREATE TABLE mv (a int)");
  change_table("mv", [](TableDef& d) { d.materialized = MaterializedDef{"SELECT 1 AS a", {}, false}; });
  auto e = fail("SELECT * FROM mv");
  EXPECT_EQ(e.code, "55000");
  EXPECT_EQ(e.message, "materialized view \"mv\" has not been populated; use REFRESH MATERIALIZED VIEW");
}

TEST_F(ExecFromSql, TableFunctions) {
  auto named = run("SELECT * FROM generate_series(1, 3) AS n");
  ASSERT_EQ(named.columns.size(), 1u);
  EXPECT_EQ(named.columns[0].name, "n");
  EXPECT_EQ(named.rows, (std::vector<std::vector<Value>>{{I(1)}, {I(2)}, {I(3)}}));
  EXPECT_EQ(run("SELECT * FROM generate_series(1, 2)").columns[0].name, "generate_series");
  EXPECT_EQ(rows_of("SELECT g.v FROM generate_series(5, 1, -2) AS g(v)"),
            (std::vector<std::vector<Value>>{{I(5)}, {I(3)}, {I(1)}}));
  EXPECT_EQ(fail("SELECT * FROM generate_series(1, 5, 0)").code, "22023");
  EXPECT_TRUE(run("SELECT * FROM generate_series(NULL, 3)").rows.empty());
  run("CREATE TABLE t (n int)");
  EXPECT_FALSE(db->run_sql(admin, "SELECT * FROM t, generate_series(1, t.n)"));
  EXPECT_EQ(fail("SELECT * FROM nosuch(1)").message, "function nosuch() does not exist");
}

// A grouped query folds a series as it is made, so a series longer than any that may be kept
// (ten million rows) is still counted; the folded answers are those of the series kept whole,
// as a subquery keeps it, and a query that cannot fold the rows keeps them as before.
TEST_F(ExecFromSql, SeriesFoldedAsTheyAreMade) {
  EXPECT_EQ(rows_of("SELECT count(*) FROM generate_series(1, 10000001)"), (std::vector<std::vector<Value>>{{I(10000001)}}));
  for (const std::string series : {
           "generate_series(1, 1000, 7)",
           "generate_series(9223372036854775806, 9223372036854775807)",
           "generate_series(0.5, 40, 0.25)",
           "generate_series(3, -20, -0.5)",
           "generate_series('2024-01-31'::timestamp, '2025-03-01', '1 month')",
           "generate_series('2024-01-01'::timestamp, '2024-01-02', '90 minutes')",
           "generate_series(NULL, 3)",
           "generate_series(1, 0)",
       }) {
    const auto folded = rows_of("SELECT count(*), min(g), max(g) FROM " + series + " AS g");
    EXPECT_EQ(folded, rows_of("SELECT count(*), min(g), max(g) FROM (SELECT * FROM " + series + ") AS s(g)"))
        << series;
    EXPECT_EQ(folded, rows_of("SELECT count(*), min(generate_series), max(generate_series) FROM " + series))
        << series;
  }
  EXPECT_EQ(rows_of("SELECT g % 3, count(*) FROM generate_series(1, 10) g GROUP BY 1 ORDER BY 1"),
            (std::vector<std::vector<Value>>{{I(0), I(3)}, {I(1), I(4)}, {I(2), I(3)}}));
  EXPECT_EQ(fail("SELECT count(*) FROM generate_series(1, 3) AS g(a, b)").message,
            "too many column names: 2 given for 1 columns");
  EXPECT_EQ(fail("SELECT count(*) FROM generate_series(1, 3, 0)").code, "22023");
}

TEST_F(ExecFromSql, JoinOperatorsAndQualifiers) {
  run("CREATE TABLE a (id int PRIMARY KEY, x int)");
  run("CREATE TABLE b (id int PRIMARY KEY, x int)");
  run("CREATE TABLE c (id int PRIMARY KEY, x int)");
  run("INSERT INTO a VALUES (1, 1), (2, 2)");
  run("INSERT INTO b VALUES (1, 5), (3, 6)");
  run("INSERT INTO c VALUES (1, 7), (2, 8)");
  EXPECT_EQ(fail("SELECT * FROM a RIGHT JOIN b ON true").message, "only INNER, LEFT and CROSS joins are supported yet");
  EXPECT_EQ(fail("SELECT * FROM a NATURAL JOIN b").message, "NATURAL joins are not supported");
  EXPECT_EQ(fail("SELECT * FROM a JOIN a ON true").message, "table name \"a\" specified more than once");
  EXPECT_EQ(fail("SELECT * FROM a, a").code, "42712");
  EXPECT_EQ(rows_of("SELECT p.id, q.id FROM a p JOIN a q ON p.id = q.id ORDER BY 1").size(), 2u);
  // An inner join in parentheses is joined with the leaves around it; under an outer join it
  // is not supported.
  EXPECT_EQ(rows_of("SELECT count(*) FROM a JOIN (b JOIN c ON true) ON true"),
            (std::vector<std::vector<Value>>{{I(8)}}));
  EXPECT_EQ(rows_of("SELECT a.id, b.x, c.x FROM a JOIN (b JOIN c ON b.id = c.id) ON a.id = b.id"),
            (std::vector<std::vector<Value>>{{I(1), I(5), I(7)}}));
  EXPECT_EQ(fail("SELECT * FROM a LEFT JOIN (b JOIN c ON true) ON true").code, "0A000");

  auto u = run("SELECT * FROM a JOIN b USING (id)");
  EXPECT_EQ(u.columns.size(), 4u);  // both id columns stay
  EXPECT_EQ(u.rows, (std::vector<std::vector<Value>>{{I(1), I(1), I(1), I(5)}}));
  EXPECT_EQ(fail("SELECT id FROM a JOIN b USING (id)").code, "42702");
  // The second USING compares c.id with a.id, the first column of the left side.
  EXPECT_EQ(rows_of("SELECT a.id, c.x FROM a LEFT JOIN b USING (id) JOIN c USING (id) ORDER BY 1"),
            (std::vector<std::vector<Value>>{{I(1), I(7)}, {I(2), I(8)}}));
  // A join condition sees only its own FROM entry.
  EXPECT_FALSE(db->run_sql(admin, "SELECT * FROM a, b JOIN c ON a.x = c.x"));
  EXPECT_EQ(rows_of("SELECT a.id, b.id FROM a, b ORDER BY 1, 2").size(), 4u);
  EXPECT_EQ(rows_of("SELECT a.id, b.x FROM a LEFT JOIN b ON a.id = b.id ORDER BY 1"),
            (std::vector<std::vector<Value>>{{I(1), I(5)}, {I(2), Value::null()}}));
}

// A left row meets several candidates; the ones the rest of the condition turns down must not
// take the left row's values with them, whether a later or an earlier candidate matched.
TEST_F(ExecFromSql, RejectedCandidatesKeepTheLeftRow) {
  run("CREATE TABLE l (id int PRIMARY KEY, k int, name text)");
  run("CREATE TABLE r (id int PRIMARY KEY, k int, x int)");
  run("INSERT INTO l VALUES (1, 1, 'one'), (2, 2, 'two'), (3, 3, 'three')");
  run("INSERT INTO r VALUES (10, 1, 5), (11, 1, 50), (12, 2, 50), (13, 2, 6), (14, 3, 7)");
  using Rows = std::vector<std::vector<Value>>;
  // Hash candidates by k: for l.id 1 the last one matches, for 2 only the first, 3 none.
  EXPECT_EQ(rows_of("SELECT l.name, r.id FROM l LEFT JOIN r ON l.k = r.k AND r.x > 10"),
            (Rows{{T("one"), I(11)}, {T("two"), I(12)}, {T("three"), Value::null()}}));
  EXPECT_EQ(rows_of("SELECT l.name, r.id FROM l JOIN r ON l.k = r.k AND r.x < 10"),
            (Rows{{T("one"), I(10)}, {T("two"), I(13)}, {T("three"), I(14)}}));
  // No equality: the nested loop, whose last candidate is every right row's last.
  EXPECT_EQ(rows_of("SELECT l.name, r.id FROM l LEFT JOIN r ON l.k < r.k AND r.x < 10"),
            (Rows{{T("one"), I(13)}, {T("one"), I(14)}, {T("two"), I(14)}, {T("three"), Value::null()}}));
}

TEST_F(ExecFromSql, UsingWorksWithQuotedNames) {
  run("CREATE TABLE \"Odd\"\"t\" (\"k\"\"ey\" int, v int)");
  run("CREATE TABLE u (\"k\"\"ey\" int, w int)");
  run("INSERT INTO \"Odd\"\"t\" VALUES (1, 10), (2, 20)");
  run("INSERT INTO u VALUES (2, 200), (3, 300)");
  EXPECT_EQ(rows_of("SELECT v, w FROM \"Odd\"\"t\" JOIN u USING (\"k\"\"ey\")"),
            (std::vector<std::vector<Value>>{{I(20), I(200)}}));
}

TEST_F(ExecFromSql, KeyLookupsAnswerPointQueries) {
  run("CREATE TABLE t (id int PRIMARY KEY, code text UNIQUE, a int, c int)");
  run("INSERT INTO t VALUES (1, 'x', 1, 1), (2, 'y', 1, 2), (7, 'z', 2, 3)");
  EXPECT_TRUE(explain_has("SELECT * FROM t WHERE id = 7", "Primary key lookup on t (id = 7)"));
  EXPECT_TRUE(explain_has("SELECT * FROM t WHERE 7 = t.id AND a > 0", "Primary key lookup on t (id = 7)"));
  EXPECT_TRUE(explain_has("SELECT * FROM t WHERE code = 'y'", "Unique index lookup on t using t_code_key (code = y)"));
  EXPECT_TRUE(explain_has("SELECT * FROM t WHERE id = NULL", "Full scan on t"));
  EXPECT_TRUE(explain_has("SELECT * FROM t WHERE id > 1", "Primary key range scan on t (id > 1)"));
  EXPECT_TRUE(explain_has("SELECT * FROM t x WHERE x.id = '7'", "Primary key lookup on t x (id = 7)"));

  EXPECT_EQ(rows_of("SELECT code FROM t WHERE id = 7"), (std::vector<std::vector<Value>>{{T("z")}}));
  EXPECT_EQ(run("SELECT code FROM t WHERE id = $1", admin, {I(2)}).rows, (std::vector<std::vector<Value>>{{T("y")}}));
  EXPECT_EQ(rows_of("SELECT id FROM t WHERE code = 'x'"), (std::vector<std::vector<Value>>{{I(1)}}));
  // The later conjunct picks the key; the whole filter still rejects the row.
  EXPECT_TRUE(rows_of("SELECT id FROM t WHERE id = 1 AND id = 2").empty());
  EXPECT_TRUE(rows_of("SELECT id FROM t WHERE id = 99").empty());
  EXPECT_EQ(rows_of("SELECT id FROM t WHERE id = 2 OR id = 7 ORDER BY 1").size(), 2u);

  // A secondary index serves a known leading part; updates and deletes keep it current.
  run("CREATE TABLE s (id int PRIMARY KEY, a int, c int)");
  change_table("s", [](TableDef& d) {
    IndexDef i;
    i.id = d.next_index_id++;
    i.name = "s_a_c";
    i.columns = {"a", "c"};
    d.indexes.push_back(i);
  });
  run("INSERT INTO s VALUES (3, 1, 9), (1, 1, 4), (2, 2, 4), (4, NULL, 4)");
  EXPECT_TRUE(explain_has("SELECT * FROM s WHERE a = 1", "Index scan on s using s_a_c (a = 1)"));
  EXPECT_TRUE(explain_has("SELECT * FROM s WHERE a = 1 AND c = 4", "Index scan on s using s_a_c (a = 1, c = 4)"));
  // Index order: by the indexed values, then by row key.
  EXPECT_EQ(rows_of("SELECT id FROM s WHERE a = 1"), (std::vector<std::vector<Value>>{{I(1)}, {I(3)}}));
  run("UPDATE s SET a = 1 WHERE id = 2");
  run("DELETE FROM s WHERE a = 1 AND c = 9");
  EXPECT_EQ(rows_of("SELECT id FROM s WHERE a = 1"), (std::vector<std::vector<Value>>{{I(1)}, {I(2)}}));
  EXPECT_EQ(rows_of("SELECT count(*) FROM s WHERE c = 4"), (std::vector<std::vector<Value>>{{I(3)}}));
}

// Each filter runs twice: as written, read by a primary-key range, and with the key column
// hidden in an expression, read by a full scan. Both must give the same rows in the same
// order; the EXPLAIN text shows which range was read.
TEST_F(ExecFromSql, PrimaryKeyRangesReadOnlyTheRangeAndAnswerLikeAFullScan) {
  run("CREATE TABLE n (id int PRIMARY KEY, v int)");
  run("CREATE TABLE s (code text PRIMARY KEY, v int)");
  run("CREATE TABLE p (a int, b int, v int, PRIMARY KEY (a, b))");
  run("INSERT INTO n VALUES (-3, 0), (1, 1), (2, 2), (3, 3), (5, 5), (8, 8), (13, 13)");
  run("INSERT INTO s VALUES ('a', 1), ('ab', 2), ('b', 3), ('bz', 4), ('c', 5)");
  run("INSERT INTO p VALUES (1, 1, 1), (1, 2, 2), (1, 5, 3), (2, 1, 4), (2, 2, 5)");
  struct Case {
    const char* table;
    const char* filter;
    const char* hidden;  // the same with the key columns hidden from the planner
    const char* plan;    // the key part of the EXPLAIN text; empty for a full scan
  };
  const Case cases[] = {
      {"n", "id >= 2 AND id < 8", "id + 0 >= 2 AND id + 0 < 8", "(id >= 2, id < 8)"},
      {"n", "id > 2 AND id <= 8", "id + 0 > 2 AND id + 0 <= 8", "(id > 2, id <= 8)"},
      {"n", "3 < id", "3 < id + 0", "(id > 3)"},
      {"n", "id BETWEEN 1 AND 5", "id + 0 BETWEEN 1 AND 5", "(id >= 1, id <= 5)"},
      {"n", "id > 1 AND id > 3 AND id >= 3 AND id < 99 AND id <= 13", "id + 0 > 3 AND id + 0 <= 13",
       "(id > 3, id <= 13)"},
      {"n", "id > 5 AND id < 3", "false", "(id > 5, id < 3)"},
      {"n", "id >= 13", "id + 0 >= 13", "(id >= 13)"},
      {"n", "id < -3", "id + 0 < -3", "(id < -3)"},
      {"n", "id <= CAST(-3 AS int)", "id + 0 <= -3", "(id <= -3)"},
      {"n", "id > '2'", "id + 0 > 2", "(id > 2)"},
      {"n", "id < 3.0", "id + 0 < 3", "(id < 3)"},
      // No exact int for 2.5: no range, and the full scan still compares as written.
      {"n", "id > 2.5", "id + 0 > 2.5", ""},
      {"n", "id NOT BETWEEN 2 AND 5", "id + 0 NOT BETWEEN 2 AND 5", ""},
      {"n", "id > 2 OR id < 0", "id + 0 > 2 OR id + 0 < 0", ""},
      {"s", "code >= 'ab' AND code < 'bz'", "code || '' >= 'ab' AND code || '' < 'bz'", "(code >= ab, code < bz)"},
      {"s", "code > 'b'", "code || '' > 'b'", "(code > b)"},
      {"p", "a = 1 AND b > 1", "a + 0 = 1 AND b + 0 > 1", "(a = 1, b > 1)"},
      {"p", "a = 2", "a + 0 = 2", "(a = 2)"},
      {"p", "a = 1 AND b BETWEEN 2 AND 5", "a + 0 = 1 AND b + 0 BETWEEN 2 AND 5", "(a = 1, b >= 2, b <= 5)"},
      // A bound on the second key column alone narrows nothing.
      {"p", "b > 1", "b + 0 > 1", ""},
  };
  for (const auto& c : cases) {
    std::string table = c.table;
    std::string query = "SELECT * FROM " + table + " WHERE ";
    EXPECT_EQ(rows_of(query + c.filter), rows_of(query + c.hidden)) << c.filter;
    std::string access = *c.plan ? "Primary key range scan on " + table + " " + c.plan : "Full scan on " + table;
    EXPECT_TRUE(explain_has(query + c.filter, access)) << c.filter << " -> " << explain(query + c.filter).back();
  }
  // Bound parameters make ranges too, and so do UPDATE and DELETE.
  EXPECT_EQ(run("SELECT id FROM n WHERE id >= $1 AND id < $2", admin, {I(2), I(5)}).rows,
            (std::vector<std::vector<Value>>{{I(2)}, {I(3)}}));
  EXPECT_TRUE(explain_has("UPDATE n SET v = 0 WHERE id < 2", "Primary key range scan on n (id < 2)"));
  EXPECT_EQ(run("UPDATE n SET v = v + 100 WHERE id > 3 AND id < 13").row_count, 2u);
  EXPECT_EQ(run("DELETE FROM n WHERE id <= 1").row_count, 2u);
  EXPECT_EQ(rows_of("SELECT id, v FROM n ORDER BY id"),
            (std::vector<std::vector<Value>>{{I(2), I(2)}, {I(3), I(3)}, {I(5), I(105)}, {I(8), I(108)}, {I(13), I(13)}}));
}

}  // namespace
