// ALTER TABLE: the definition after each operation, the stored rows it rewrites, and its
// refusals.

#include "ddl_test_util.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

class ExecDdlAlterTable : public DdlTest {
 protected:
  // Rows as "a,b;c,d", null as "NULL".
  std::string rows(const std::string& sql) {
    std::string out;
    for (const auto& row : run(sql).rows) {
      if (!out.empty()) out += ";";
      for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "," : "") + (row[i].is_null() ? "NULL" : row[i].to_text());
    }
    return out;
  }
  std::vector<std::string> column_names(const std::string& t) {
    std::vector<std::string> out;
    for (const auto& c : table(t).columns) out.push_back(c.name);
    return out;
  }
};

TEST_F(ExecDdlAlterTable, AddColumnFillsEveryStoredRow) {
  run("CREATE TABLE t (id int PRIMARY KEY)");
  run("INSERT INTO t VALUES (3), (1), (2)");
  run("ALTER TABLE t ADD COLUMN d text DEFAULT 'x' || 'y', ADD COLUMN s serial, ADD n int");
  EXPECT_EQ(rows("SELECT id, d, s, n FROM t ORDER BY id"), "1,xy,1,NULL;2,xy,2,NULL;3,xy,3,NULL");
  // The serial goes on from where the rewrite left it.
  run("INSERT INTO t (id) VALUES (4)");
  EXPECT_EQ(rows("SELECT s, d FROM t WHERE id = 4"), "4,xy");
  // A serial column dropped and added again counts afresh.
  run("ALTER TABLE t DROP COLUMN s, ADD COLUMN s serial");
  EXPECT_EQ(rows("SELECT id, s FROM t ORDER BY id"), "1,1;2,2;3,3;4,4");
  // A volatile default is evaluated once for each row.
  run("ALTER TABLE t ADD COLUMN r float DEFAULT random()");
  EXPECT_EQ(rows("SELECT count(DISTINCT r) FROM t"), "4");

  expect_error("ALTER TABLE t ADD COLUMN m int NOT NULL", "23502", "column \"m\" of relation \"t\" contains null values");
  EXPECT_FALSE(table("t").find_column("m"));
  run("CREATE TABLE empty (id int)");
  run("ALTER TABLE empty ADD COLUMN m int NOT NULL");
  run("ALTER TABLE t ADD COLUMN IF NOT EXISTS d int");
  EXPECT_EQ(table("t").columns[1].type, DataType::Text);
  expect_error("ALTER TABLE t ADD COLUMN d int", "42701", "column \"d\" of relation \"t\" already exists");
  expect_error("ALTER TABLE t ADD COLUMN u int UNIQUE", "0A000", "add constraints with ALTER TABLE \u2026 ADD CONSTRAINT");
  expect_error("ALTER TABLE t ADD COLUMN tarvik_x int", "22023",
               "invalid name \"tarvik_x\" (1\u201363 characters, not starting with tarvik_)");
}

TEST_F(ExecDdlAlterTable, AddColumnOfAnEnumKeepsItsMembershipCheck) {
  run("CREATE TYPE mood AS ENUM ('ok', 'it''s')");
  run("CREATE TABLE t (id int PRIMARY KEY)");
  run("INSERT INTO t VALUES (1)");
  run("ALTER TABLE t ADD COLUMN m mood");
  auto t = table("t");
  ASSERT_EQ(t.checks.size(), 1u);
  EXPECT_EQ(t.checks[0].name, "m_enum_check");
  EXPECT_EQ(fail("UPDATE t SET m = 'sad'").code, "23514");
  run("UPDATE t SET m = 'it''s'");
  // A default outside the labels refuses the column, before any stored row is filled.
  EXPECT_EQ(fail("ALTER TABLE t ADD COLUMN n mood DEFAULT 'bad'").code, "22P02");
}

// The value filled into the stored rows meets the column's type modifiers, as a written one
// must; a table CHECK that the rows already meet is not what refuses it.
TEST_F(ExecDdlAlterTable, AddColumnFillsOnlyValuesTheColumnTakes) {
  run("CREATE TABLE t (id int PRIMARY KEY, n int CHECK (n > 0))");
  run("INSERT INTO t VALUES (1, 1), (2, 2)");
  expect_error("ALTER TABLE t ADD COLUMN v vector(3) DEFAULT '[1,2]'", "22000",
               "expected 3 dimensions, not 2 (column \"v\")");
  EXPECT_EQ(column_names("t"), (std::vector<std::string>{"id", "n"}));
  run("ALTER TABLE t ADD COLUMN v vector(3) DEFAULT '[1,2,3]'");
  EXPECT_EQ(rows("SELECT id, v FROM t ORDER BY id"), "1,[1,2,3];2,[1,2,3]");
}

TEST_F(ExecDdlAlterTable, DropColumnRewritesRowsAndRefusesDependents) {
  run("CREATE TABLE p (id int PRIMARY KEY, code text UNIQUE)");
  run("CREATE TABLE t (id int PRIMARY KEY, a int, b int DEFAULT 1, c int CHECK (c > 0), d int, e int, pc text "
      "REFERENCES p (code))");
  run("INSERT INTO t VALUES (1, 10, 20, 30, 40, 50, NULL)");
  change_table("t", [](TableDef& d) {
    d.columns[2].default_sql = "a + 1";
    PolicyDef pol;
    pol.name = "pe";
    pol.using_sql = "e > 0";
    d.policies.push_back(pol);
  });
  struct Case {
    const char* column;
    const char* message;
  };
  const Case cases[] = {
      {"id", "cannot drop column id because the primary key depends on it"},
      {"a", "cannot drop column a because the default of column b depends on it"},
      {"c", "cannot drop column c because constraint t_c_check depends on it"},
      {"e", "cannot drop column e because policy pe depends on it"},
      {"pc", "cannot drop column pc because constraint t_pc_fkey depends on it"},
  };
  for (const auto& c : cases) expect_error(std::string("ALTER TABLE t DROP COLUMN ") + c.column, "2BP01", c.message);
  expect_error("ALTER TABLE p DROP COLUMN code", "2BP01", "cannot drop column code because constraint p_code_key depends on it");
  expect_error("ALTER TABLE t DROP COLUMN zz", "42703", "column \"zz\" of relation \"t\" does not exist");

  run("ALTER TABLE t DROP COLUMN d, DROP COLUMN IF EXISTS zz, DROP COLUMN b CASCADE");
  EXPECT_EQ(column_names("t"), (std::vector<std::string>{"id", "a", "c", "e", "pc"}));
  EXPECT_EQ(rows("SELECT * FROM t"), "1,10,30,50,NULL");
  run("INSERT INTO t VALUES (2, 11, 31, 51, NULL)");
  EXPECT_EQ(rows("SELECT id, e FROM t ORDER BY id"), "1,50;2,51");

  run("CREATE TABLE one (x int)");
  expect_error("ALTER TABLE one DROP COLUMN x", "42P16", "a table needs at least one column");
  // A failing operation undoes the ones before it in the same statement.
  EXPECT_EQ(fail("ALTER TABLE t DROP COLUMN a, DROP COLUMN nope").code, "42703");
  EXPECT_TRUE(table("t").find_column("a"));
  EXPECT_EQ(rows("SELECT a, e FROM t WHERE id = 1"), "10,50");
}

// A quoted name keeps its capitals: what mentions "Total" depends on the column Total, and
// the column cannot go while a check or a view still names it.
TEST_F(ExecDdlAlterTable, QuotedNamesAreDependenciesToo) {
  run("CREATE TABLE t (id int PRIMARY KEY, \"Total\" int CHECK (\"Total\" >= 0), \"a\"\"b\" int, n int)");
  run("ALTER TABLE t ADD CONSTRAINT t_ab CHECK (\"a\"\"b\" > 0)");
  run("INSERT INTO t VALUES (1, 5, 1, 1)");
  expect_error("ALTER TABLE t DROP COLUMN \"Total\"", "2BP01", "cannot drop column Total because constraint t_Total_check depends on it");
  expect_error("ALTER TABLE t DROP COLUMN \"a\"\"b\"", "2BP01", "cannot drop column a\"b because constraint t_ab depends on it");
  EXPECT_EQ(fail("ALTER TABLE t RENAME COLUMN \"Total\" TO total").code, "0A000");
  run("CREATE VIEW v AS SELECT id, \"Total\" FROM t");
  run("ALTER TABLE t DROP CONSTRAINT \"t_Total_check\"");
  EXPECT_EQ(fail("ALTER TABLE t DROP COLUMN \"Total\"").code, "2BP01");
  run("DROP VIEW v");
  run("ALTER TABLE t DROP COLUMN \"Total\"");
  run("INSERT INTO t (id, \"a\"\"b\", n) VALUES (2, 2, 2)");
  EXPECT_EQ(rows("SELECT * FROM t ORDER BY id"), "1,1,1;2,2,2");
}

TEST_F(ExecDdlAlterTable, DropColumnReferencedByAnotherTable) {
  run("CREATE TABLE p (id int PRIMARY KEY, k int UNIQUE, x int)");
  run("CREATE TABLE c (pk int REFERENCES p (k))");
  expect_error("ALTER TABLE p DROP COLUMN k", "2BP01", "cannot drop column k because constraint p_k_key depends on it");
  run("ALTER TABLE p DROP CONSTRAINT p_k_key CASCADE");
  EXPECT_TRUE(table("c").foreign_keys.empty());
  run("ALTER TABLE p DROP COLUMN k");
}

TEST_F(ExecDdlAlterTable, DropColumnTakesItsIndexesAlong) {
  run("CREATE TABLE t (id int PRIMARY KEY, a int, b int, c int, d int)");
  run("INSERT INTO t VALUES (1, 1, 2, 3, 4), (2, 5, 6, 7, 8)");
  run("CREATE INDEX t_a_idx ON t (a)");
  run("CREATE INDEX t_b_inc ON t (b) INCLUDE (c)");
  run("CREATE INDEX t_d_part ON t (b) WHERE d > 0");
  run("CREATE INDEX t_b_idx ON t (b)");
  run("ALTER TABLE t DROP COLUMN a, DROP COLUMN c, DROP COLUMN d");
  auto t = table("t");
  ASSERT_EQ(t.indexes.size(), 1u);
  EXPECT_EQ(t.indexes[0].name, "t_b_idx");
  // The index left reads the rows whose values moved left; no entry of a dropped one is left.
  EXPECT_EQ(rows("SELECT id, b FROM t WHERE b = 6"), "2,6");
  auto report = db->verify();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->issues.empty()) << report->issues[0].detail;
  run("CREATE INDEX t_a_idx ON t (b)");  // the name is free again
}

TEST_F(ExecDdlAlterTable, RenameColumnFollowsEveryList) {
  run("CREATE TABLE p (id serial PRIMARY KEY, code text UNIQUE, up int REFERENCES p)");
  run("CREATE TABLE c (pcode text REFERENCES p (code))");
  run("INSERT INTO p (code) VALUES ('a'), ('b')");
  run("CREATE INDEX p_up_idx ON p (up) INCLUDE (code)");
  change_table("p", [](TableDef& d) {
    TriggerDef trg;
    trg.name = "on_code";
    trg.events = {TriggerEvent::Update};
    trg.columns = {"code", "up"};
    trg.function = "f";
    d.triggers.push_back(trg);
  });
  run("ALTER TABLE p RENAME COLUMN code TO label");
  run("ALTER TABLE p RENAME id TO pid");
  auto p = table("p");
  EXPECT_EQ(p.primary_key, std::vector<std::string>{"pid"});
  EXPECT_EQ(p.uniques[0].columns, std::vector<std::string>{"label"});
  EXPECT_EQ(p.indexes[0].include, std::vector<std::string>{"label"});
  EXPECT_EQ(p.triggers[0].columns, (std::vector<std::string>{"label", "up"}));
  EXPECT_EQ(p.foreign_keys[0].ref_columns, std::vector<std::string>{"pid"});
  EXPECT_EQ(table("c").foreign_keys[0].ref_columns, std::vector<std::string>{"label"});
  // The serial's counter moves with the column.
  run("INSERT INTO p (label) VALUES ('c')");
  EXPECT_EQ(rows("SELECT pid, label FROM p ORDER BY pid"), "1,a;2,b;3,c");
  EXPECT_EQ(meta("seq/" + std::to_string(p.id) + "/id"), std::nullopt);
}

TEST_F(ExecDdlAlterTable, RenameColumnRefusals) {
  run("CREATE TABLE t (a int CHECK (a > 0), b int, c int DEFAULT 0, w int)");
  change_table("t", [](TableDef& d) {
    UniqueDef u;
    u.id = d.next_index_id++;
    u.name = "t_lower";
    u.exprs = {"b + 1"};
    d.uniques.push_back(u);
    TriggerDef trg;
    trg.name = "watch";
    trg.when = "NEW.w > OLD.w";
    trg.function = "f";
    d.triggers.push_back(trg);
  });
  struct Case {
    const char* sql;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"ALTER TABLE t RENAME COLUMN a TO z", "0A000",
       "column a is used in a check, policy or default; drop it, rename, and recreate it"},
      {"ALTER TABLE t RENAME COLUMN b TO z", "0A000",
       "column b is used in an index expression or condition; drop the index, rename, and recreate it"},
      {"ALTER TABLE t RENAME COLUMN w TO z", "2BP01", "cannot rename column w because trigger watch depends on it"},
      {"ALTER TABLE t RENAME COLUMN c TO a", "42701", "column \"a\" of relation \"t\" already exists"},
      {"ALTER TABLE t RENAME COLUMN nope TO z", "42703", "column \"nope\" of table \"t\" does not exist"},
      {"ALTER TABLE t RENAME COLUMN c TO tarvik_c", "22023",
       "invalid name \"tarvik_c\" (1\u201363 characters, not starting with tarvik_)"},
  };
  for (const auto& c : cases) expect_error(c.sql, c.code, c.message);
  expect_error("ALTER TABLE t DROP COLUMN w", "2BP01", "cannot drop column w because trigger watch depends on it");
}

TEST_F(ExecDdlAlterTable, RenameTableMovesTheRecordAndItsReferences) {
  run("CREATE TABLE p (id int PRIMARY KEY, up int REFERENCES p)");
  run("CREATE TABLE c (pid int REFERENCES p)");
  run("CREATE TABLE other (x int)");
  run("INSERT INTO p VALUES (1, NULL), (2, 1)");
  run("ALTER TABLE p RENAME TO parent");
  EXPECT_FALSE(has_table("p"));
  EXPECT_EQ(table("parent").foreign_keys[0].ref_table, "parent");
  EXPECT_EQ(table("c").foreign_keys[0].ref_table, "parent");
  EXPECT_EQ(rows("SELECT id FROM parent ORDER BY id"), "1;2");
  EXPECT_EQ(fail("INSERT INTO c VALUES (9)").code, "23503");
  run("INSERT INTO c VALUES (2)");
  expect_error("ALTER TABLE parent RENAME TO other", "42P07", "relation \"other\" already exists");
  expect_error("ALTER TABLE parent RENAME TO parent", "42P07", "relation \"parent\" already exists");
}

// RENAME TO names the table anew within its schema; it never moves it out of it.
TEST_F(ExecDdlAlterTable, RenameTableStaysInItsSchema) {
  run("CREATE SCHEMA sales");
  run("CREATE TABLE sales.orders (id int PRIMARY KEY)");
  run("CREATE TABLE sales.lines (oid int REFERENCES sales.orders)");
  run("INSERT INTO sales.orders VALUES (1)");
  run("ALTER TABLE sales.orders RENAME TO placed");
  EXPECT_FALSE(has_table("placed"));
  EXPECT_EQ(rows("SELECT id FROM sales.placed"), "1");
  EXPECT_EQ(table("sales.lines").foreign_keys[0].ref_table, "sales.placed");
  run("CREATE TABLE placed (x int)");
  expect_error("ALTER TABLE sales.placed RENAME TO lines", "42P07", "relation \"sales.lines\" already exists");
  run("DROP SCHEMA sales CASCADE");
  EXPECT_FALSE(has_table("sales.placed"));
  EXPECT_TRUE(has_table("placed"));
}

// Checks and policies that qualify their columns by the table's name follow the new name,
// or every later write would look for a table that is gone.
TEST_F(ExecDdlAlterTable, RenameTableRequalifiesChecksAndPolicies) {
  run("CREATE TABLE t (id int PRIMARY KEY, n int CHECK (t.n > 0), owner text, CHECK (n < 100 AND t.id > 0))");
  run("CREATE POLICY mine ON t USING (t.owner = current_user) WITH CHECK (t.n <> 13)");
  run("INSERT INTO t VALUES (1, 1, 'a')");
  run("ALTER TABLE t RENAME TO \"T2\"");
  auto def = table("T2");
  ASSERT_EQ(def.checks.size(), 2u);
  EXPECT_EQ(def.checks[0].expr, "\"T2\".n > 0");
  EXPECT_EQ(def.checks[1].expr, "n < 100 AND \"T2\".id > 0");
  ASSERT_EQ(def.policies.size(), 1u);
  EXPECT_EQ(def.policies[0].using_sql, "\"T2\".owner = current_user");
  EXPECT_EQ(def.policies[0].with_check, "\"T2\".n <> 13");
  run("INSERT INTO \"T2\" VALUES (2, 2, 'b')");
  EXPECT_EQ(fail("INSERT INTO \"T2\" VALUES (3, 0, 'c')").code, "23514");
  run("UPDATE \"T2\" SET n = n + 1");
  run("ALTER TABLE \"T2\" ADD COLUMN z int");
  EXPECT_EQ(rows("SELECT id, n FROM \"T2\" ORDER BY id"), "1,2;2,3");
}

TEST_F(ExecDdlAlterTable, ColumnNullabilityAndDefaults) {
  run("CREATE TABLE t (id int PRIMARY KEY, a int, b int DEFAULT 5)");
  run("INSERT INTO t (id, a) VALUES (1, NULL)");
  expect_error("ALTER TABLE t ALTER COLUMN a SET NOT NULL", "23502", "column \"a\" contains null values");
  run("UPDATE t SET a = 1");
  run("ALTER TABLE t ALTER COLUMN a SET NOT NULL");
  EXPECT_EQ(fail("INSERT INTO t (id) VALUES (2)").code, "23502");
  run("ALTER TABLE t ALTER COLUMN a DROP NOT NULL, ALTER COLUMN a SET DEFAULT 7, ALTER COLUMN b DROP DEFAULT");
  run("INSERT INTO t (id) VALUES (2)");
  EXPECT_EQ(rows("SELECT a, b FROM t WHERE id = 2"), "7,NULL");
  EXPECT_EQ(rows("SELECT a, b FROM t WHERE id = 1"), "1,5");  // stored rows keep their values
  expect_error("ALTER TABLE t ALTER COLUMN id DROP NOT NULL", "42P16", "column \"id\" is in a primary key");
  expect_error("ALTER TABLE t ALTER COLUMN a TYPE text", "0A000", "ALTER COLUMN a TYPE text is not supported yet");
  expect_error("ALTER TABLE t ALTER COLUMN zz SET NOT NULL", "42703", "column \"zz\" of table \"t\" does not exist");
  EXPECT_EQ(fail("ALTER TABLE t ALTER COLUMN a SET DEFAULT nope").code, "42703");
}

// A default is stored as text and evaluated by later inserts, which have no value for a
// parameter of the statement that set it; one kept would fail every such insert.
TEST_F(ExecDdlAlterTable, DefaultsTakeNoParameters) {
  run("CREATE TABLE t (id int PRIMARY KEY, a int DEFAULT 1)");
  const std::vector<Value> five{Value::integer(5)};
  EXPECT_EQ(fail("ALTER TABLE t ALTER COLUMN a SET DEFAULT $1", admin, five).code, "22023");
  EXPECT_EQ(fail("ALTER TABLE t ADD COLUMN b int DEFAULT $1", admin, five).code, "22023");
  EXPECT_EQ(fail("CREATE TABLE u (id int DEFAULT $1)", admin, five).code, "22023");
  run("INSERT INTO t (id) VALUES (1)");
  EXPECT_EQ(rows("SELECT a FROM t"), "1");
}

TEST_F(ExecDdlAlterTable, ConstraintsAreValidatedAgainstStoredRows) {
  run("CREATE TABLE p (id int PRIMARY KEY)");
  run("CREATE TABLE t (id int PRIMARY KEY, a int, pid int)");
  run("INSERT INTO p VALUES (1)");
  run("INSERT INTO t VALUES (1, 5, 1), (2, 5, 2)");
  struct Case {
    const char* sql;
    const char* code;
  };
  const Case cases[] = {
      {"ALTER TABLE t ADD CONSTRAINT ua UNIQUE (a)", "23505"},
      {"ALTER TABLE t ADD CHECK (a > 5)", "23514"},
      {"ALTER TABLE t ADD FOREIGN KEY (pid) REFERENCES p", "23503"},
      {"ALTER TABLE t ADD PRIMARY KEY (a)", "0A000"},
      {"ALTER TABLE t DROP CONSTRAINT nope", "42704"},
  };
  for (const auto& c : cases) EXPECT_EQ(fail(c.sql).code, c.code) << c.sql;
  EXPECT_TRUE(table("t").uniques.empty() && table("t").checks.empty() && table("t").foreign_keys.empty());

  run("UPDATE t SET a = 6, pid = NULL WHERE id = 2");
  run("ALTER TABLE t ADD CONSTRAINT ua UNIQUE (a), ADD CHECK (a > 4), ADD FOREIGN KEY (pid) REFERENCES p");
  EXPECT_EQ(fail("INSERT INTO t VALUES (3, 6, NULL)").code, "23505");
  EXPECT_EQ(fail("INSERT INTO t VALUES (3, 1, NULL)").code, "23514");
  EXPECT_EQ(fail("INSERT INTO t VALUES (3, 7, 9)").code, "23503");
  run("ALTER TABLE t DROP CONSTRAINT ua, DROP CONSTRAINT t_check, DROP CONSTRAINT t_pid_fkey, "
      "DROP CONSTRAINT IF EXISTS nope");
  run("INSERT INTO t VALUES (3, 6, 9)");
  EXPECT_EQ(table("t").constraint_names(), std::vector<std::string>{});
}

TEST_F(ExecDdlAlterTable, SwitchesTargetsAndRefusals) {
  run("CREATE TABLE t (id int)");
  change_table("t", [](TableDef& d) {
    for (const char* n : {"a", "b"}) {
      TriggerDef trg;
      trg.name = n;
      trg.function = "f";
      d.triggers.push_back(trg);
    }
  });
  run("ALTER TABLE t DISABLE TRIGGER ALL, ENABLE TRIGGER b");
  EXPECT_FALSE(table("t").triggers[0].enabled);
  EXPECT_TRUE(table("t").triggers[1].enabled);
  run("ALTER TABLE t DISABLE TRIGGER USER");
  EXPECT_FALSE(table("t").triggers[1].enabled);
  expect_error("ALTER TABLE t ENABLE TRIGGER nope", "42704", "trigger \"nope\" for table \"t\" does not exist");

  run("ALTER TABLE t DISABLE ROW LEVEL SECURITY");
  EXPECT_FALSE(table("t").rls_enabled);
  run("ALTER TABLE t FORCE ROW LEVEL SECURITY, NO FORCE ROW LEVEL SECURITY");
  EXPECT_TRUE(table("t").rls_enabled);

  EXPECT_EQ(run("ALTER TABLE IF EXISTS missing ADD COLUMN x int").command, "ALTER TABLE");
  expect_error("ALTER TABLE missing ADD COLUMN x int", "42P01", "relation \"missing\" does not exist");
  expect_error("ALTER TABLE t OWNER TO someone", "0A000", "ALTER TABLE OWNER TO someone is not supported yet");
  expect_error("ALTER TABLE t ADD COLUMN x int", "42501", "changing the schema needs an admin key", &user);

  run("CREATE TABLE mv (a int)");
  change_table("mv", [](TableDef& d) { d.materialized = MaterializedDef{"SELECT 1 AS a", {}, true}; });
  expect_error("ALTER TABLE mv ADD COLUMN b int", "42809",
               "\"mv\" is a materialized view; drop and recreate it to change it");
  run("ALTER TABLE mv DISABLE ROW LEVEL SECURITY");
}

TEST_F(ExecDdlAlterTable, TriggersAndViewsFollowTheirColumns) {
  run("CREATE TABLE t (id int PRIMARY KEY, a int, n int DEFAULT 0)");
  run("CREATE TABLE log (x int)");
  run("CREATE FUNCTION note() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO log VALUES (NEW.id); "
      "RETURN NEW; END $$");
  run("CREATE TRIGGER on_a AFTER UPDATE OF a ON t FOR EACH ROW EXECUTE FUNCTION note()");
  run("INSERT INTO t VALUES (1, 1)");
  // The UPDATE OF list follows the rename, so the trigger still fires for its column only.
  run("ALTER TABLE t RENAME COLUMN a TO b");
  run("UPDATE t SET b = 2");
  run("UPDATE t SET n = 1");
  EXPECT_EQ(rows("SELECT count(*) FROM log"), "1");
  run("ALTER TABLE t DISABLE TRIGGER on_a");
  run("UPDATE t SET b = 3");
  EXPECT_EQ(rows("SELECT count(*) FROM log"), "1");
  run("ALTER TABLE t ENABLE TRIGGER ALL");
  run("UPDATE t SET b = 4");
  EXPECT_EQ(rows("SELECT count(*) FROM log"), "2");
  expect_error("ALTER TABLE t DROP COLUMN b", "2BP01", "cannot drop column b because trigger on_a depends on it");

  run("CREATE VIEW v AS SELECT id, n FROM t");
  EXPECT_EQ(fail("ALTER TABLE t DROP COLUMN n").code, "2BP01");
  EXPECT_EQ(fail("ALTER TABLE t RENAME COLUMN n TO m").code, "2BP01");
  EXPECT_EQ(fail("ALTER TABLE t RENAME TO t2").code, "2BP01");
  expect_error("ALTER TABLE v ADD COLUMN z int", "42809", "\"v\" is a view; change it with CREATE OR REPLACE VIEW");
  run("DROP VIEW v");
  run("ALTER TABLE t DROP COLUMN n");
  run("ALTER TABLE t RENAME TO t2");
  EXPECT_EQ(rows("SELECT * FROM t2"), "1,4");
}

}  // namespace
