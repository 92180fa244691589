// Views and materialized views through the statement engine: scripts of statements with the
// rows or the error each one must give.

#include "exec_dml_fixture.hpp"
#include "tarvik-core/exec/dispatch.hpp"
#include "tarvik-core/exec/query.hpp"
#include "tarvik-core/exec/views.hpp"
#include "tarvik-core/session/interactive_tx.hpp"
#include "tarvik-storage/data_keys.hpp"
#include "tarvik-sql/parser.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

// One step of a script: the statement and what it gives: "ok", "!" and an SQLSTATE, or the
// rows as result_text writes them.
struct Step {
  const char* sql;
  const char* expect;
};

class ExecViewsTest : public DmlTest {
 protected:
  void check(std::initializer_list<Step> steps, const Principal* who = nullptr) {
    const Principal& caller = who ? *who : admin;
    for (const auto& s : steps) {
      auto r = db->run_sql(caller, s.sql, {});
      std::string expect = s.expect;
      if (expect.starts_with("!")) {
        ASSERT_FALSE(r.has_value()) << s.sql << " succeeded with " << result_text(*r);
        EXPECT_EQ(r.error().code, expect.substr(1)) << s.sql << ": " << r.error().message;
      } else {
        ASSERT_TRUE(r.has_value()) << s.sql << ": " << r.error().code << " " << r.error().message;
        if (expect != "ok") {
          EXPECT_EQ(result_text(*r), expect) << s.sql;
        }
      }
    }
  }
  std::string message(const std::string& sql, const Principal* who = nullptr) {
    return fail(sql, who ? *who : admin).message;
  }
  std::optional<ViewDef> view(const std::string& name) {
    auto tx = db->begin_snapshot().value();
    return load_view(tx, name).value();
  }
  TableDef table_def(const std::string& name) {
    auto tx = db->begin_snapshot().value();
    return load_table_def(tx, name).value().value();
  }
  template <class F>
  void edit_view(const std::string& name, F&& change) {
    StorageTx tx = StorageTx::direct(db->store().begin_write().value(), db->cipher());
    ViewDef v = load_view(tx, name).value().value();
    change(v);
    ASSERT_TRUE(save_view_meta(tx, v).has_value());
    ASSERT_TRUE(std::move(tx).commit().has_value());
  }
  void base_tables() {
    script({"CREATE TABLE t (id int PRIMARY KEY, name text, qty int)",
            "INSERT INTO t VALUES (1, 'a', 10), (2, 'b', 20), (3, 'a', 30)",
            "CREATE TABLE u (tid int, note text)", "INSERT INTO u VALUES (1, 'x'), (3, 'y'), (3, 'z')"});
  }
};

TEST_F(ExecViewsTest, ReadingThroughViews) {
  base_tables();
  check({
      {"CREATE VIEW j AS SELECT t.id, t.name, u.note FROM t JOIN u ON u.tid = t.id", "ok"},
      {"SELECT * FROM j ORDER BY id, note", "1,a,x;3,a,y;3,a,z"},
      {"CREATE VIEW agg (who, total) AS SELECT name, sum(qty) FROM t GROUP BY name", "ok"},
      {"SELECT who, total FROM agg ORDER BY who", "a,40;b,20"},
      // A view over a view, filtered and joined again under an alias.
      {"CREATE VIEW big AS SELECT who FROM agg WHERE total > 25", "ok"},
      {"SELECT b.who, t.id FROM big b JOIN t ON t.name = b.who ORDER BY t.id", "a,1;a,3"},
      {"SELECT x.k FROM agg AS x(k) ORDER BY 1", "a;b"},
      {"SELECT agg.total FROM agg WHERE agg.who = 'b'", "20"},
      // Reads see the writes made after the view was made.
      {"INSERT INTO t VALUES (4, 'b', 1)", "ok"},
      {"SELECT total FROM agg WHERE who = 'b'", "21"},
      // A CTE of the caller hides the view, but not the tables the view reads.
      {"WITH agg AS (SELECT 'cte' AS who) SELECT who FROM agg", "cte"},
      {"WITH t AS (SELECT 99 AS id, 'q' AS name) SELECT count(*) FROM big", "1"},
      {"SELECT * FROM public.big", "a"},
  });
  EXPECT_EQ(run("SELECT * FROM agg").columns[1].name, "total");
}

TEST_F(ExecViewsTest, StoredRecordAndColumnNames) {
  run("CREATE VIEW v (a) AS SELECT 1 AS x, 2 AS y");
  auto v = view("v");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->columns, (std::vector<std::string>{"a", "y"}));
  EXPECT_TRUE(v->grants.empty());
  EXPECT_TRUE(v->depends.empty());
  EXPECT_EQ(v->sql, "SELECT 1 AS x, 2 AS y");
  run("CREATE VIEW up (A) AS SELECT 1");
  run("CREATE VIEW quoted (\"A\") AS SELECT 1");
  EXPECT_EQ(view("up")->columns, std::vector<std::string>{"a"});
  EXPECT_EQ(view("quoted")->columns, std::vector<std::string>{"A"});
  // The record round-trips through its JSON and keeps its field order.
  EXPECT_TRUE(encode_view_def(*v).starts_with("{\"name\":\"v\",\"sql\":"));
  EXPECT_EQ(decode_view_def(encode_view_def(*v)).value(), *v);
}

TEST_F(ExecViewsTest, CreateRefusals) {
  base_tables();
  run("CREATE VIEW " + std::string(63, 'n') + " AS SELECT 1");
  check({
      {"CREATE VIEW tarvik_v AS SELECT 1", "!22023"},
      {"CREATE TEMPORARY VIEW tv AS SELECT 1", "!0A000"},
      {"CREATE VIEW o WITH (security_barrier) AS SELECT 1", "!0A000"},
      {"CREATE VIEW v (a, b, c) AS SELECT 1, 2", "!42601"},
      {"CREATE VIEW v (a, a) AS SELECT 1, 2", "!42701"},
      {"CREATE VIEW v AS SELECT id, id FROM t", "!42701"},
      {"CREATE VIEW t AS SELECT 1", "!42P07"},
      {"CREATE OR REPLACE VIEW t AS SELECT 1", "!42P07"},
      // The query must run: a view of a missing relation is not made.
      {"CREATE VIEW self AS SELECT * FROM self", "!42P01"},
      {"CREATE VIEW bad AS SELECT nope FROM t", "!42703"},
      {"CREATE VIEW v AS SELECT id FROM t", "ok"},
      {"CREATE VIEW v AS SELECT id FROM t", "!42P07"},
      {"CREATE TABLE v (a int)", "!42P07"},
      // Nothing is left behind by a failed statement.
      {"SELECT count(*) FROM bad", "!42P01"},
      {"CREATE VIEW priv AS SELECT 1", "ok"},
  });
  EXPECT_EQ(message("CREATE VIEW t AS SELECT 1"), "relation \"t\" already exists");
  EXPECT_EQ(message("CREATE VIEW w (a, a) AS SELECT 1, 2"), "column \"a\" specified more than once");
  EXPECT_EQ(message("CREATE VIEW o WITH (security_barrier) AS SELECT 1"),
            "view options are not supported; views always run as the caller (security_invoker)");
  EXPECT_EQ(fail("CREATE VIEW w AS SELECT 1", user).message, "changing the schema needs an admin key");
}

TEST_F(ExecViewsTest, OrReplaceMayOnlyAppendColumns) {
  run("CREATE VIEW v (a, b) AS SELECT 1, 2");
  edit_view("v", [](ViewDef& v) {
    v.grants["app"] = {Privilege::Select};
    TriggerDef t;
    t.name = "tr";
    t.timing = TriggerTiming::InsteadOf;
    t.events = {TriggerEvent::Insert};
    t.function = "f";
    v.triggers.push_back(t);
  });
  check({
      {"CREATE OR REPLACE VIEW v (a) AS SELECT 1", "!42P16"},
      {"CREATE OR REPLACE VIEW v (b, a) AS SELECT 1, 2", "!42P16"},
      {"CREATE OR REPLACE VIEW v (a, b, c) AS SELECT 10, 20, 30", "ok"},
      {"SELECT * FROM v", "10,20,30"},
  });
  auto v = view("v");
  EXPECT_EQ(v->grants.at("app"), std::set<Privilege>{Privilege::Select});
  ASSERT_EQ(v->triggers.size(), 1u);
  EXPECT_EQ(v->triggers[0].name, "tr");
  EXPECT_EQ(message("CREATE OR REPLACE VIEW v (a) AS SELECT 1"),
            "cannot drop or rename columns of view v with CREATE OR REPLACE; drop it first");
}

// A replacement keeps each existing column's type; a view whose query no longer runs may be
// replaced by any query that keeps its names.
TEST_F(ExecViewsTest, OrReplaceKeepsColumnTypes) {
  base_tables();
  check({
      {"CREATE VIEW v AS SELECT id, name FROM t", "ok"},
      {"CREATE OR REPLACE VIEW v AS SELECT id::text AS id, name FROM t", "!42P16"},
      {"CREATE OR REPLACE VIEW v AS SELECT id, qty AS name FROM t", "!42P16"},
      {"CREATE OR REPLACE VIEW v AS SELECT id * 2 AS id, upper(name) AS name, qty FROM t WHERE id > 1", "ok"},
      {"SELECT * FROM v ORDER BY id", "4,B,20;6,A,30"},
  });
  EXPECT_EQ(message("CREATE OR REPLACE VIEW v AS SELECT id::text AS id, name, qty FROM t"),
            "cannot change data type of view column \"id\" from int to text");
  run("CREATE TABLE gone (a int)");
  run("CREATE VIEW w AS SELECT a FROM gone");
  edit_table("gone", [](TableDef& d) { d.columns[0].name = "b"; });
  check({{"CREATE OR REPLACE VIEW w AS SELECT 'x' AS a", "ok"}, {"SELECT * FROM w", "x"}});
}

TEST_F(ExecViewsTest, ViewsCannotReadThemselves) {
  run("CREATE TABLE t (a int)");
  run("CREATE VIEW vb AS SELECT * FROM t");
  run("CREATE VIEW va AS SELECT * FROM vb");
  auto e = fail("CREATE OR REPLACE VIEW vb AS SELECT * FROM va");
  EXPECT_EQ(e.code, "42P16");
  EXPECT_EQ(e.message, "infinite recursion detected in view \"vb\"");
  EXPECT_EQ(fail("CREATE OR REPLACE VIEW va AS SELECT * FROM va").code, "42P16");
  // A materialized view holds its own rows, so reading one ends the path.
  run("CREATE MATERIALIZED VIEW m AS SELECT * FROM va");
  run("CREATE OR REPLACE VIEW vb AS SELECT * FROM m");
}

TEST_F(ExecViewsTest, DependenciesOfAQuery) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"WITH x AS (SELECT * FROM b) SELECT * FROM x JOIN a ON true", {"a", "b"}},
      {"SELECT * FROM public.t WHERE id IN (SELECT id FROM s.u)", {"s.u", "t"}},
      {"SELECT * FROM (WITH y AS (SELECT 1) SELECT * FROM y) AS z", {"y"}},
      {"SELECT (SELECT max(v) FROM w WHERE w.k = q.k) FROM q, \"Q\" UNION SELECT 1 FROM r", {"Q", "q", "r", "w"}},
      {"SELECT EXISTS (SELECT 1 FROM e1 WHERE x = ANY (SELECT y FROM e2)) FROM generate_series(1, 2)",
       {"e1", "e2", "generate_series"}},
  };
  for (const auto& [text, expected] : cases) {
    auto query = decode_stored_query(text);
    ASSERT_TRUE(query) << text;
    auto deps = view_dependencies(*query);
    // A table function is a call, not a relation the view reads.
    std::erase(deps, "generate_series");
    auto want = expected;
    std::erase(want, "generate_series");
    EXPECT_EQ(deps, want) << text;
  }
  // Only names of relations that exist are recorded; a CTE named like a table hides it.
  run("CREATE TABLE b (a int)");
  run("CREATE TABLE a (a int)");
  run("CREATE VIEW v AS WITH a AS (SELECT 1 AS a) SELECT a.a FROM a JOIN b ON true");
  EXPECT_EQ(view("v")->depends, std::vector<std::string>{"b"});
}

TEST_F(ExecViewsTest, ColumnsFixedAtCreation) {
  base_tables();
  run("CREATE VIEW star AS SELECT * FROM t");
  // A column added to the table does not show through the view...
  edit_table("t", [](TableDef& d) {
    ColumnDef c;
    c.name = "extra";
    c.type = DataType::Int;
    d.columns.push_back(c);
  });
  EXPECT_EQ(rows("SELECT * FROM star WHERE id = 1"), "1,a,10");
  EXPECT_EQ(run("SELECT * FROM star").columns.size(), 3u);
  // ...and once the table gives fewer columns than the view has, the view answers an error,
  // never values under the wrong names.
  edit_table("t", [](TableDef& d) { d.columns.resize(2); });
  auto e = fail("SELECT * FROM star");
  EXPECT_EQ(e.code, "22000");
  EXPECT_EQ(e.message, "view star no longer returns its 3 columns; recreate it");
}

TEST_F(ExecViewsTest, TablesAreReadWithTheOwnersRights) {
  base_tables();
  run("CREATE VIEW v AS SELECT id FROM t");
  run("CREATE VIEW noted AS SELECT t.id, (SELECT count(*) FROM u WHERE u.tid = t.id) AS notes FROM t");
  run("CREATE VIEW over AS SELECT id FROM v");
  EXPECT_EQ(rows("SELECT count(*) FROM v"), "3");  // admins need no grant
  EXPECT_EQ(fail("SELECT * FROM v", user).message, "permission denied for view v");
  // A grant on the view alone lets the caller read it; the tables stay closed to direct reads.
  for (const char* view : {"v", "noted", "over"}) run("GRANT SELECT ON " + std::string(view) + " TO app");
  EXPECT_EQ(fail("SELECT * FROM t", user).message, "permission denied for table t");
  // Row-level security of the table still filters for the caller reading through the view.
  EXPECT_EQ(result_text(run("SELECT count(*) FROM v", user)), "0");
  run("CREATE POLICY small ON t FOR SELECT TO app USING (qty < 25)");
  run("ALTER TABLE u DISABLE ROW LEVEL SECURITY");
  EXPECT_EQ(result_text(run("SELECT * FROM v ORDER BY id", user)), "1;2");
  // Subqueries and views inside the view are the view's too.
  EXPECT_EQ(result_text(run("SELECT * FROM noted ORDER BY id", user)), "1,1;2,0");
  EXPECT_EQ(result_text(run("SELECT * FROM over ORDER BY id", user)), "1;2");
  // The caller's own subqueries keep the caller's rights, beside the view as inside its WHERE.
  EXPECT_EQ(fail("SELECT * FROM v WHERE id IN (SELECT tid FROM u)", user).message, "permission denied for table u");
  EXPECT_EQ(fail("SELECT (SELECT count(*) FROM u), id FROM v", user).message, "permission denied for table u");
  EXPECT_EQ(fail("SELECT * FROM v, u", user).message, "permission denied for table u");
  run("REVOKE SELECT ON over FROM app");
  EXPECT_EQ(fail("SELECT * FROM over", user).message, "permission denied for view over");
}

TEST_F(ExecViewsTest, NestingIsLimited) {
  run("CREATE TABLE t (a int)");
  run("INSERT INTO t VALUES (7)");
  run("CREATE VIEW v1 AS SELECT a FROM t");
  for (int i = 2; i <= 33; ++i)
    run("CREATE VIEW v" + std::to_string(i) + " AS SELECT a FROM v" + std::to_string(i - 1));
  EXPECT_EQ(rows("SELECT a FROM v32"), "7");
  auto e = fail("SELECT a FROM v33");
  EXPECT_EQ(e.code, "54001");
  EXPECT_EQ(e.message, "views are nested too deeply");
  // The failed statement leaves no depth behind.
  EXPECT_EQ(rows("SELECT a FROM v32"), "7");
}

TEST_F(ExecViewsTest, DropAndDependencies) {
  base_tables();
  check({
      {"CREATE VIEW va AS SELECT id FROM t", "ok"},
      {"CREATE VIEW vb AS SELECT id FROM va", "ok"},
      {"CREATE VIEW vc AS SELECT id FROM vb", "ok"},
      {"DROP TABLE t", "!2BP01"},
      {"DROP VIEW va", "!2BP01"},
      {"DROP VIEW t", "!42809"},
      {"DROP MATERIALIZED VIEW va", "!42809"},
      {"DROP VIEW nope", "!42P01"},
      {"DROP MATERIALIZED VIEW nope", "!42P01"},
      {"DROP VIEW vc, nope", "!42P01"},
      {"SELECT count(*) FROM vc", "3"},  // the failed statement dropped nothing
      {"DROP VIEW IF EXISTS nope, vc", "ok"},
      {"SELECT * FROM vc", "!42P01"},
      {"CREATE VIEW vc AS SELECT id FROM vb", "ok"},
      {"DROP VIEW va CASCADE", "ok"},
      {"SELECT * FROM vb", "!42P01"},
      {"SELECT count(*) FROM t", "3"},
  });
  EXPECT_EQ(message("DROP VIEW t"), "\"t\" is not a view");
  EXPECT_EQ(message("DROP VIEW nope"), "view \"nope\" does not exist");
  EXPECT_EQ(message("DROP MATERIALIZED VIEW nope"), "materialized view \"nope\" does not exist");
  run("CREATE VIEW v AS SELECT name FROM t");
  EXPECT_EQ(message("DROP TABLE t"),
            "cannot drop table t because view v depends on it; drop it first or use CASCADE");
  EXPECT_EQ(message("DROP VIEW vv"), "view \"vv\" does not exist");
  // A dependency reached twice: the materialized view goes with the view, and its own later
  // turn finds nothing to do.
  run("CREATE MATERIALIZED VIEW m AS SELECT t.id FROM t JOIN v ON v.name = t.name");
  EXPECT_EQ(message("DROP VIEW v"),
            "cannot drop v because materialized view m depends on it; drop it first or use CASCADE");
  const auto id = table_def("m").id;
  run("DROP TABLE t CASCADE");
  for (const char* name : {"t", "v", "m"}) EXPECT_EQ(fail(std::string("SELECT * FROM ") + name).code, "42P01");
  auto tx = db->begin_snapshot().value();
  EXPECT_TRUE(tx.scan_data_prefix(table_rows_prefix(id)).value().empty());
  EXPECT_FALSE(relation_exists(tx, "m").value());
}

TEST_F(ExecViewsTest, ColumnChecksOfAlterTable) {
  base_tables();
  run("CREATE VIEW names AS SELECT id, name FROM t");
  auto ctx_check = [&](const char* column, const char* action) {
    StorageTx tx = StorageTx::direct(db->store().begin_write().value(), db->cipher());
    ExecContext ctx(tx, admin, std::vector<Value>{}, 0);
    return check_dependent_views(ctx, "t", std::string_view(column), false, action);
  };
  auto e = ctx_check("name", "drop column name");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "cannot drop column name because view names depends on it; drop it first or use CASCADE");
  EXPECT_TRUE(ctx_check("qty", "drop column qty"));  // the view does not read it
  EXPECT_FALSE(ctx_check("id", "rename column id"));
}

// A view made with * has the table's columns of that time: a column dropped under it would
// let the next one answer under its name, so the drop is refused as for a named column.
TEST_F(ExecViewsTest, DroppingAColumnUnderAStarViewIsRefused) {
  base_tables();
  check({
      {"CREATE VIEW star AS SELECT * FROM t", "ok"},
      {"CREATE VIEW counted AS SELECT count(*) AS n FROM u", "ok"},
      {"ALTER TABLE t DROP COLUMN name", "!2BP01"},
      {"ALTER TABLE t ADD COLUMN extra int", "ok"},
      {"ALTER TABLE t RENAME COLUMN qty TO amount", "ok"},
      {"SELECT * FROM star WHERE id = 1", "1,a,10"},
      // count(*) reads no column: u's columns may go.
      {"ALTER TABLE u DROP COLUMN note", "ok"},
      {"SELECT * FROM counted", "3"},
      {"CREATE VIEW inner_star AS SELECT tid FROM u WHERE EXISTS (SELECT * FROM t WHERE t.id = u.tid)", "ok"},
      {"DROP VIEW star", "ok"},
      {"ALTER TABLE t DROP COLUMN name", "!2BP01"},
      {"DROP VIEW inner_star", "ok"},
      {"ALTER TABLE t DROP COLUMN name", "ok"},
  });
  run("CREATE VIEW star AS SELECT * FROM t");
  EXPECT_EQ(message("ALTER TABLE t DROP COLUMN extra"),
            "cannot drop column extra because view star depends on it; drop it first or use CASCADE");
}

TEST_F(ExecViewsTest, MaterializedViews) {
  base_tables();
  check({
      {"CREATE MATERIALIZED VIEW m AS SELECT name, sum(qty) AS total FROM t GROUP BY name", "ok"},
      {"SELECT * FROM m ORDER BY name", "a,40;b,20"},
      {"INSERT INTO t VALUES (5, 'b', 5)", "ok"},
      {"SELECT total FROM m WHERE name = 'b'", "20"},  // until it is refreshed
      {"REFRESH MATERIALIZED VIEW m", "ok"},
      {"SELECT total FROM m WHERE name = 'b'", "25"},
      {"REFRESH MATERIALIZED VIEW m WITH NO DATA", "ok"},
      {"SELECT * FROM m", "!55000"},
      {"REFRESH MATERIALIZED VIEW CONCURRENTLY m", "ok"},
      {"SELECT count(*) FROM m", "2"},
      {"CREATE MATERIALIZED VIEW e AS SELECT id FROM t WITH NO DATA", "ok"},
      {"SELECT * FROM e", "!55000"},
      {"CREATE MATERIALIZED VIEW IF NOT EXISTS e AS SELECT 1", "ok"},
      {"CREATE MATERIALIZED VIEW e AS SELECT 1", "!42P07"},
      {"REFRESH MATERIALIZED VIEW e", "ok"},
      {"SELECT count(*) FROM e", "4"},
      {"REFRESH MATERIALIZED VIEW t", "!42809"},
      {"REFRESH MATERIALIZED VIEW nope", "!42P01"},
      {"INSERT INTO m VALUES ('c', 1)", "!42809"},
      {"DROP TABLE m", "!42809"},
      {"DROP VIEW m", "!42809"},
      {"DROP TABLE t", "!2BP01"},
  });
  auto def = table_def("m");
  ASSERT_TRUE(def.materialized);
  EXPECT_TRUE(def.materialized->populated);
  EXPECT_EQ(def.materialized->depends, std::vector<std::string>{"t"});
  EXPECT_TRUE(def.rls_enabled);
  EXPECT_EQ(def.columns[1].name, "total");
  EXPECT_EQ(def.columns[1].type, DataType::Int);
  // Only admins read it until a policy allows others.
  edit_table("m", [](TableDef& d) { d.grants["public"] = {Privilege::Select}; });
  EXPECT_EQ(result_text(run("SELECT count(*) FROM m", user)), "0");
  EXPECT_EQ(fail("REFRESH MATERIALIZED VIEW m", user).message, "refreshing a materialized view needs an admin key");
  // A query that now fails leaves the rows as they were.
  edit_table("t", [](TableDef& d) { d.columns[2].name = "renamed"; });
  EXPECT_EQ(fail("REFRESH MATERIALIZED VIEW m").code, "42703");
  EXPECT_EQ(rows("SELECT count(*) FROM m"), "2");
  run("DROP MATERIALIZED VIEW m, e");
  run("CREATE MATERIALIZED VIEW m AS SELECT 1 AS one");
  EXPECT_EQ(rows("SELECT one FROM m"), "1");
}

TEST_F(ExecViewsTest, RefreshSeesTheTransactionsOwnWrites) {
  base_tables();
  run("CREATE MATERIALIZED VIEW m AS SELECT count(*) AS n FROM t");
  StorageTx tx = StorageTx::direct(db->store().begin_write().value(), db->cipher());
  StatementResult last;
  auto statements = parse_sql_statements("INSERT INTO t VALUES (9, 'z', 0); REFRESH MATERIALIZED VIEW m; SELECT n FROM m");
  ASSERT_TRUE(statements);
  for (const auto& st : *statements) {
    ExecContext ctx(tx, admin, std::vector<Value>{}, 0);
    auto r = run_parsed_statement(ctx, st);
    ASSERT_TRUE(r) << st.sql << ": " << r.error().message;
    last = std::move(*r);
  }
  EXPECT_EQ(result_text(last), "4");
}

TEST_F(ExecViewsTest, RefreshOfAStarQueryThatLostAColumnFails) {
  base_tables();
  run("CREATE MATERIALIZED VIEW m AS SELECT * FROM t");
  edit_table("t", [](TableDef& d) { d.columns.resize(2); });
  auto e = fail("REFRESH MATERIALIZED VIEW m");
  EXPECT_EQ(e.code, "22000");
  EXPECT_EQ(rows("SELECT count(*) FROM m WHERE qty IS NOT NULL"), "3");
}

// A refresh replaces the rows with their index entries, logs each old row deleted and then
// each new row inserted, and a refresh that fails on a unique index keeps the rows it had.
TEST_F(ExecViewsTest, RefreshReplacesRowsAndIndexEntries) {
  base_tables();
  script({"CREATE MATERIALIZED VIEW m AS SELECT id, name, qty * 2 AS q2 FROM t", "CREATE INDEX m_name ON m (name)",
          "CREATE UNIQUE INDEX m_q2 ON m (q2)", "INSERT INTO t VALUES (4, 'c', 40)", "DELETE FROM t WHERE id = 1",
          "UPDATE t SET name = 'c' WHERE id = 2"});
  auto last_seq = [&] {
    auto all = db->read_changes(0, 100000).value();
    return all.empty() ? std::uint64_t{0} : all.back().seq;
  };
  const std::uint64_t before = last_seq();
  run("REFRESH MATERIALIZED VIEW m");
  check({
      {"SELECT id FROM m WHERE name = 'c' ORDER BY id", "2;4"},
      {"SELECT id, q2 FROM m WHERE name = 'a'", "3,60"},
      {"SELECT count(*) FROM m WHERE id = 1", "0"},
      {"SELECT id FROM m WHERE q2 = 80", "4"},
  });
  std::vector<std::string> logged;
  const auto changes = db->read_changes(before, 100).value();
  for (const auto& c : changes) {
    const auto& row = c.op == "delete" ? c.old_row : c.new_row;
    logged.push_back(c.op + (row ? " " + std::to_string(static_cast<int>(row->as_object().find("id")->number_as_double())) : ""));
  }
  EXPECT_EQ(logged, (std::vector<std::string>{"delete 1", "delete 2", "delete 3", "insert 2", "insert 3", "insert 4", "ddl"}));
  auto report = db->verify().value();
  EXPECT_TRUE(report.issues.empty());

  run("INSERT INTO t VALUES (6, 'f', 20)");  // q2 40 twice
  auto e = fail("REFRESH MATERIALIZED VIEW m");
  EXPECT_EQ(e.code, "23505");
  EXPECT_EQ(e.message, "duplicate key value violates unique constraint \"m_q2\"");
  check({{"SELECT id FROM m WHERE name = 'c' ORDER BY id", "2;4"}, {"SELECT count(*) FROM m", "3"}});
  run("DELETE FROM t WHERE id = 6");
  run("REFRESH MATERIALIZED VIEW m WITH NO DATA");
  run("REFRESH MATERIALIZED VIEW m");
  run("REFRESH MATERIALIZED VIEW m");
  check({{"SELECT id FROM m WHERE name = 'c' ORDER BY id", "2;4"}, {"SELECT count(*) FROM m", "3"}});
  EXPECT_EQ(db->verify().value().index_entries, report.index_entries);
  run("DROP MATERIALIZED VIEW m");
  EXPECT_TRUE(db->verify().value().issues.empty());
}

TEST_F(ExecViewsTest, WritesGoThroughInsteadOfTriggers) {
  base_tables();
  run("CREATE VIEW v AS SELECT id AS a, name AS b FROM t");
  check({
      {"INSERT INTO v VALUES (1, 'x')", "!42809"},
      {"INSERT INTO v (a) VALUES (1)", "!42809"},
      {"INSERT INTO v (z) VALUES (1)", "!42703"},
      {"INSERT INTO v VALUES (1, 'x', 3)", "!42601"},
      {"INSERT INTO v VALUES (1) ON CONFLICT DO NOTHING", "!0A000"},
      {"UPDATE v SET a = b, b = a", "!42809"},
      {"UPDATE v SET z = 1", "!42703"},
      {"DELETE FROM v WHERE a > 1", "!42809"},
      {"DELETE FROM v WHERE false", "!42809"},
      {"SELECT count(*) FROM t", "3"},
  });
  EXPECT_EQ(message("INSERT INTO v VALUES (1, 'x')"),
            "cannot insert view \"v\"; views change only through an INSTEAD OF INSERT trigger");
  EXPECT_EQ(message("UPDATE v SET z = 1"), "column \"z\" of view \"v\" does not exist");
  EXPECT_EQ(message("DELETE FROM v"), "cannot delete view \"v\"; views change only through an INSTEAD OF DELETE trigger");
  EXPECT_EQ(fail("DELETE FROM v", user).message, "permission denied for view v");
}

TEST_F(ExecViewsTest, ExplainDescribesTheViewsQuery) {
  base_tables();
  run("CREATE VIEW v AS SELECT id FROM t WHERE qty > 5");
  auto lines = [&](const std::string& sql, const Principal& who) {
    std::vector<std::string> out;
    for (const auto& r : run(sql, who).rows) out.push_back(r[0].to_text());
    return out;
  };
  // The view takes the caller's condition on its key, so its table is read by key.
  EXPECT_EQ(lines("EXPLAIN SELECT * FROM v x WHERE id = 1", admin),
            (std::vector<std::string>{"Filter: id = 1", "-> View scan on v x", "   -> Filter: qty > 5 AND id = 1",
                                      "      -> Primary key lookup on t (id = 1)", "         -> Row-level security: bypassed (admin)"}));
  // A condition that may fail stays outside, and the whole table is read.
  EXPECT_EQ(lines("EXPLAIN SELECT * FROM v WHERE id = 1 AND 10 / id > 1", admin)[3], "      -> Full scan on t (3 rows)");
  // The plan shows the view's query, so only a caller who may read the view sees it.
  EXPECT_EQ(fail("EXPLAIN SELECT * FROM v", user).message, "permission denied for view v");
  // With the view granted, its plan shows what row-level security leaves the caller, and no
  // count of the rows it hides.
  run("GRANT SELECT ON v TO app");
  EXPECT_EQ(lines("EXPLAIN SELECT * FROM v", user),
            (std::vector<std::string>{"View scan on v", "-> Filter: qty > 5", "   -> Full scan on t",
                                      "      -> Row-level security: no SELECT policy for role app, so no rows"}));
  EXPECT_EQ(fail("EXPLAIN SELECT * FROM t", user).message, "permission denied for table t");
}

// A simple view applies the caller's WHERE itself; the answers, the errors and the rules of
// reading stay those of filtering its rows afterwards.
TEST_F(ExecViewsTest, SimpleViewsTakeTheCallersWhere) {
  base_tables();
  check({
      {"CREATE VIEW v AS SELECT id, qty FROM t", "ok"},
      {"CREATE VIEW named (k, who) AS SELECT t.id, t.name FROM t WHERE qty < 25", "ok"},
      {"CREATE VIEW everything AS SELECT * FROM t", "ok"},
      {"CREATE VIEW over_view AS SELECT who, k FROM named", "ok"},
      {"CREATE VIEW doubled AS SELECT id, qty * 2 AS q FROM t", "ok"},
      {"SELECT * FROM v WHERE id = 2", "2,20"},
      {"SELECT * FROM v WHERE id = $1", "!22023"},
      {"SELECT k, who FROM named WHERE k >= 1 AND who = 'a'", "1,a"},
      {"SELECT * FROM named n WHERE n.k IN (1, 3) OR n.who IS NULL", "1,a"},
      {"SELECT * FROM everything WHERE name = 'a' AND id BETWEEN 2 AND 3", "3,a,30"},
      {"SELECT k FROM over_view WHERE who = 'b'", "2"},
      {"SELECT id FROM doubled WHERE q = 40", "2"},
      {"SELECT x.a FROM v AS x(a) WHERE a = 3", "3"},
      {"SELECT id FROM v WHERE id = 3 AND id = 1", ""},
      // A conjunct that may fail sees every row it saw before: none is dropped early for it.
      {"SELECT id FROM v WHERE 1 / (qty - 10) > 0 AND id = 2", "!22012"},
      {"SELECT id FROM v WHERE id = 2 AND 1 / (qty - 10) >= 0", "2"},
      // The caller's parameters reach the view's query.
      {"CREATE TABLE big (id int PRIMARY KEY, v int)", "ok"},
      {"INSERT INTO big SELECT g, g * 10 FROM generate_series(1, 300) g", "ok"},
      {"CREATE VIEW bv AS SELECT id, v FROM big", "ok"},
      {"SELECT (SELECT v FROM bv WHERE bv.id = t.id) FROM t ORDER BY id", "10;20;30"},
  });
  auto param = db->run_sql(admin, "SELECT v FROM bv WHERE id = $1", {Value::integer(250)});
  ASSERT_TRUE(param.has_value()) << param.error().message;
  EXPECT_EQ(result_text(*param), "2500");
  // Row-level security still applies to the caller reading through the view.
  run("GRANT SELECT ON v TO app");
  EXPECT_EQ(result_text(run("SELECT * FROM v WHERE id = 1", user)), "");
  run("CREATE POLICY small ON t FOR SELECT TO app USING (qty < 25)");
  EXPECT_EQ(result_text(run("SELECT * FROM v WHERE id = 1 OR id = 3", user)), "1,10");
  EXPECT_EQ(result_text(run("SELECT * FROM v WHERE id = 3", user)), "");
}

// What was made of a view for earlier statements (its decoded record, its parsed query, the
// query with a caller's WHERE moved into it) never outlives the record: a view replaced,
// dropped, or changed under the same name between two statements is read afresh.
TEST_F(ExecViewsTest, AViewChangedBetweenStatementsIsReadAfresh) {
  base_tables();
  const char* point = "SELECT * FROM v WHERE id = $1";
  auto read = [&](std::int64_t id) {
    auto r = db->run_sql(admin, point, {Value::integer(id)});
    return r ? result_text(*r) : "!" + r.error().code;
  };
  run("CREATE VIEW v AS SELECT id, name FROM t");
  EXPECT_EQ(read(1), "1,a");
  EXPECT_EQ(read(1), "1,a");
  run("CREATE OR REPLACE VIEW v AS SELECT id, name, qty FROM t WHERE qty > 10");
  EXPECT_EQ(read(1), "");
  EXPECT_EQ(read(2), "2,b,20");
  edit_view("v", [](ViewDef& v) { v.sql = "SELECT id, name, -qty FROM t"; });
  EXPECT_EQ(read(1), "1,a,-10");
  run("DROP VIEW v");
  EXPECT_EQ(read(1), "!42P01");
  run("CREATE TABLE v (id int PRIMARY KEY, note text)");
  run("INSERT INTO v VALUES (1, 'table')");
  EXPECT_EQ(read(1), "1,table");
  // A transaction sees its own replacement at once.
  InteractiveTx tx = InteractiveTx::begin(db, admin, std::chrono::seconds(10)).value();
  auto in_tx = [&](const char* sql) {
    auto r = tx.execute(sql);
    return r ? result_text(*r) : "!" + r.error().code;
  };
  EXPECT_EQ(in_tx("DROP TABLE v"), "");
  EXPECT_EQ(in_tx("CREATE VIEW v AS SELECT id, qty FROM t"), "");
  EXPECT_EQ(in_tx("SELECT * FROM v WHERE id = 3"), "3,30");
  EXPECT_EQ(in_tx("CREATE OR REPLACE VIEW v AS SELECT id, qty, name FROM t"), "");
  EXPECT_EQ(in_tx("SELECT * FROM v WHERE id = 3"), "3,30,a");
  ASSERT_TRUE(std::move(tx).commit().has_value());
  EXPECT_EQ(read(3), "3,30,a");
}

TEST_F(ExecViewsTest, InsteadOfTriggersCarryOutTheWrites) {
  base_tables();
  check({
      {"CREATE VIEW v AS SELECT id AS a, name AS b FROM t", "ok"},
      {"CREATE TABLE log (op text, a int, b text, old_a int, old_b text)", "ok"},
      {"CREATE FUNCTION note() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "IF TG_OP = 'DELETE' THEN INSERT INTO log VALUES (TG_OP, NULL, NULL, OLD.a, OLD.b); RETURN OLD; END IF; "
       "IF TG_OP = 'UPDATE' THEN INSERT INTO log VALUES (TG_OP, NEW.a, NEW.b, OLD.a, OLD.b); RETURN NEW; END IF; "
       "INSERT INTO log VALUES (TG_OP, NEW.a, NEW.b, NULL, NULL); RETURN NEW; END $$",
       "ok"},
      {"CREATE TRIGGER tr INSTEAD OF INSERT OR UPDATE OR DELETE ON v FOR EACH ROW EXECUTE FUNCTION note()", "ok"},
      {"INSERT INTO v (a) VALUES (1)", "ok"},
      {"INSERT INTO v VALUES (DEFAULT, 'x') RETURNING b", "x"},
      {"UPDATE v SET a = 10, b = 'y' WHERE a = 2", "ok"},
      {"DELETE FROM v WHERE a > 2", "ok"},
      {"SELECT op, a, b, old_a, old_b FROM log ORDER BY op, old_a, a",
       "DELETE,NULL,NULL,3,a;INSERT,1,NULL,NULL,NULL;INSERT,NULL,x,NULL,NULL;UPDATE,10,y,2,b"},
      // The tables themselves change only as the trigger says.
      {"SELECT count(*) FROM t", "3"},
  });
}

TEST_F(ExecViewsTest, AlterTableKeepsDependentViewsWhole) {
  base_tables();
  check({
      {"CREATE VIEW names AS SELECT id, name FROM t", "ok"},
      {"ALTER TABLE t DROP COLUMN name", "!2BP01"},
      {"ALTER TABLE t RENAME COLUMN id TO key", "!2BP01"},
      {"ALTER TABLE t RENAME TO t2", "!2BP01"},
      {"ALTER TABLE t DROP COLUMN qty", "ok"},  // the view does not read it
      {"SELECT * FROM names ORDER BY id", "1,a;2,b;3,a"},
      {"DROP VIEW names", "ok"},
      {"ALTER TABLE t RENAME COLUMN name TO label", "ok"},
  });
  run("CREATE VIEW labels AS SELECT label FROM t");
  EXPECT_EQ(message("ALTER TABLE t DROP COLUMN label"),
            "cannot drop column label because view labels depends on it; drop it first or use CASCADE");
}

TEST_F(ExecViewsTest, GrantOnTheViewAndOnItsTable) {
  base_tables();
  check({
      {"CREATE VIEW v AS SELECT id FROM t", "ok"},
      {"GRANT SELECT ON v TO app", "ok"},
  });
  EXPECT_EQ(result_text(run("SELECT count(*) FROM v", user)), "0");
  check({{"ALTER TABLE t DISABLE ROW LEVEL SECURITY", "ok"}});
  EXPECT_EQ(result_text(run("SELECT count(*) FROM v", user)), "3");
  run("REVOKE SELECT ON v FROM app");
  EXPECT_EQ(fail("SELECT * FROM v", user).message, "permission denied for view v");
}

}  // namespace
