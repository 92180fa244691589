/*
 * Checks what DROP removes, what it refuses to remove and what CASCADE takes along. Most tests
 * create objects that depend on each other, expect 2BP01 for the plain drop, then drop with
 * CASCADE and look at what is left in the catalog. Rows and unique entries are checked as well, by
 * scanning the storage prefixes of the dropped table.
 */
#include "ddl_test_util.hpp"
#include "tarvik-storage/data_keys.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

using ExecDdlDrop = DdlTest;

TEST_F(ExecDdlDrop, MissingTablesAndViews) {
  EXPECT_EQ(run("DROP TABLE IF EXISTS missing_table").command, "DROP TABLE");
  expect_error("DROP TABLE missing_table", "42P01", "table \"missing_table\" does not exist");
  {
    auto tx = StorageTx::direct(db->store().begin_write().value(), db->cipher());
    ASSERT_TRUE(tx.put_meta("view/v", "{}").has_value());
    ASSERT_TRUE(std::move(tx).commit().has_value());
  }
  expect_error("DROP TABLE v", "42809", "\"v\" is a view; use DROP VIEW");
  // IF EXISTS excuses a missing name, not a name that belongs to another kind of object.
  expect_error("DROP TABLE IF EXISTS v", "42809", "\"v\" is a view; use DROP VIEW");
  expect_error("DROP SEQUENCE s", "0A000", "DROP SEQUENCE is not supported");
}

TEST_F(ExecDdlDrop, ReferencedTablesGoTogetherOrWithCascade) {
  run("CREATE TABLE parent (id int PRIMARY KEY)");
  // The child has two foreign keys: pid points to parent and up points back to child. Only the
  // first may go when parent is dropped.
  run("CREATE TABLE child (id int PRIMARY KEY, pid int REFERENCES parent, up int REFERENCES child)");
  expect_error("DROP TABLE parent", "2BP01",
               "cannot drop table parent because constraint child_pid_fkey on table child depends on it; "
               "use DROP TABLE \u2026 CASCADE");
  EXPECT_TRUE(has_table("parent"));
  // CASCADE removes the constraint that depends on parent, not the table holding it, so child
  // survives with child_up_fkey alone.
  run("DROP TABLE parent CASCADE");
  EXPECT_FALSE(has_table("parent"));
  auto child = table("child");
  ASSERT_EQ(child.foreign_keys.size(), 1u);
  EXPECT_EQ(child.foreign_keys[0].name, "child_up_fkey");
  // A table that references itself drops without CASCADE.
  run("DROP TABLE child");
  EXPECT_FALSE(has_table("child"));

  run("CREATE TABLE parent (id int PRIMARY KEY)");
  run("CREATE TABLE child (pid int REFERENCES parent)");
  // Tables dropped by one statement do not block each other: parent is listed first while child
  // still references it, and no CASCADE is needed.
  run("DROP TABLE parent, child");
  EXPECT_FALSE(has_table("parent") || has_table("child"));
}

TEST_F(ExecDdlDrop, RowsAndEntriesGoWithTheTable) {
  run("CREATE TABLE t (id int PRIMARY KEY, a int UNIQUE)");
  run("INSERT INTO t VALUES (1, 10), (2, 20)");
  // The id has to be read before the drop. The data keys are built from it, and the catalog record
  // that holds it is gone afterwards.
  const auto id = table("t").id;
  run("DROP TABLE t");
  auto tx = db->begin_snapshot().value();
  for (const auto& prefix : {table_rows_prefix(id), table_unique_prefix(id), table_index_prefix(id)})
    EXPECT_TRUE(tx.scan_data_prefix(prefix).value().empty());
  EXPECT_FALSE(tx.get("catalog", "t").value().has_value());
}

// A UNIQUE column gets an index named after table and column, such as p_a_key, and dropping that
// index drops the constraint.
TEST_F(ExecDdlDrop, UniqueConstraintsDropByIndexName) {
  run("CREATE TABLE p (id int PRIMARY KEY, a int UNIQUE, b int UNIQUE)");
  run("CREATE TABLE c (x int REFERENCES p (a))");
  // The foreign key of c references p (a), so it rests on the uniqueness of a. Nothing references
  // b, so p_b_key drops freely.
  expect_error("DROP INDEX p_a_key", "2BP01", "constraint c_x_fkey on table c depends on p_a_key");
  run("DROP INDEX p_b_key");
  ASSERT_EQ(table("p").uniques.size(), 1u);
  // CASCADE takes the unique constraint from p and the foreign key from c, and leaves both tables
  // in place.
  run("DROP INDEX p_a_key CASCADE");
  EXPECT_TRUE(table("p").uniques.empty());
  EXPECT_TRUE(table("c").foreign_keys.empty());
  expect_error("DROP INDEX p_a_key", "42704", "index \"p_a_key\" does not exist");
  EXPECT_EQ(run("DROP INDEX IF EXISTS p_a_key").command, "DROP INDEX");
}

TEST_F(ExecDdlDrop, SchemasAndTypes) {
  run("CREATE SCHEMA s");
  run("CREATE TABLE s.t (a int)");
  expect_error("DROP SCHEMA s", "2BP01", "cannot drop schema s because tables are in it; use DROP SCHEMA \u2026 CASCADE");
  // For a schema CASCADE drops the tables themselves, then the schema's meta record.
  run("DROP SCHEMA s CASCADE");
  EXPECT_FALSE(has_table("s.t"));
  EXPECT_FALSE(meta("schema/s").has_value());
  expect_error("DROP SCHEMA s", "3F000", "schema \"s\" does not exist");
  run("DROP SCHEMA IF EXISTS s");

  run("CREATE TYPE mood AS ENUM ('a')");
  EXPECT_EQ(run("DROP TYPE mood").command, "DROP TYPE");
  EXPECT_FALSE(meta("enum/mood").has_value());
  expect_error("DROP TYPE mood", "42704", "type \"mood\" does not exist");
  run("DROP TYPE IF EXISTS mood");
}

}  // namespace

namespace {

// A drop reads only the definitions that can name the dropped table, out of a catalog larger
// than the decoded-definition cache holds. Every dependent must still be found: a foreign
// key, a materialized view, a name that is a prefix of another, and names that their records
// hold escaped.
TEST_F(ExecDdlDrop, DependentsAreFoundAmongManyTables) {
  constexpr int kTables = 1000;
  for (int i = 0; i < kTables; ++i) run("CREATE TABLE t" + std::to_string(i) + " (id int PRIMARY KEY)");
  run("CREATE TABLE child (id int PRIMARY KEY, a int REFERENCES t500, b int REFERENCES t50)");
  run("CREATE MATERIALIZED VIEW mv AS SELECT id FROM t700");
  // This makes ten views, each reading the table three above its own number: v0 reads t3 and v300
  // reads t303.
  for (int i = 0; i < kTables; i += 100) run("CREATE VIEW v" + std::to_string(i) + " AS SELECT id FROM t" + std::to_string(i + 3));
  // The doubled quote stands for one, so the name is we"ird/x, with a quote and a slash in it.
  run("CREATE TABLE \"we\"\"ird/x\" (id int PRIMARY KEY)");
  run("CREATE TABLE \"caf\u00e9\" (id int PRIMARY KEY)");
  run("CREATE TABLE odd (id int PRIMARY KEY, w int REFERENCES \"we\"\"ird/x\", c int REFERENCES \"caf\u00e9\")");

  const std::string hint = "; use DROP TABLE \u2026 CASCADE";
  expect_error("DROP TABLE t500", "2BP01",
               "cannot drop table t500 because constraint child_a_fkey on table child depends on it" + hint);
  // t50 is also the start of t500, which child references through column a. The error must name
  // child_b_fkey, the constraint that really points to t50.
  expect_error("DROP TABLE t50", "2BP01",
               "cannot drop table t50 because constraint child_b_fkey on table child depends on it" + hint);
  expect_error("DROP TABLE t700", "2BP01",
               "cannot drop table t700 because materialized view mv depends on it; drop it first or use CASCADE");
  expect_error("DROP TABLE \"we\"\"ird/x\"", "2BP01",
               "cannot drop table we\"ird/x because constraint odd_w_fkey on table odd depends on it" + hint);
  expect_error("DROP TABLE \"caf\u00e9\"", "2BP01",
               "cannot drop table caf\u00e9 because constraint odd_c_fkey on table odd depends on it" + hint);
  expect_error("DROP TABLE t303", "2BP01",
               "cannot drop table t303 because view v300 depends on it; drop it first or use CASCADE");
  // t5 is only a prefix of a referenced name.
  run("DROP TABLE t5");
  EXPECT_FALSE(has_table("t5"));

  // Drops the tables nothing depends on, without CASCADE, so a dependent reported by mistake would
  // fail here. Skipped are t5, already gone, the three referenced by child or mv, and the ten read
  // by views, t3 to t903.
  for (int i = 0; i < kTables; ++i)
    if (i != 5 && i != 50 && i != 500 && i != 700 && i % 100 != 3) run("DROP TABLE t" + std::to_string(i));
  for (int i = 3; i < kTables; i += 100) run("DROP TABLE t" + std::to_string(i) + " CASCADE");
  // Each view went with its table, so selecting from it reports a missing relation.
  for (int i = 0; i < kTables; i += 100) EXPECT_EQ(fail("SELECT * FROM v" + std::to_string(i)).code, "42P01");
  run("DROP TABLE t500, t50 CASCADE");
  EXPECT_TRUE(table("child").foreign_keys.empty());
  // A materialized view is dropped whole by CASCADE, unlike the tables above, which lose only
  // their foreign keys.
  run("DROP TABLE t700 CASCADE");
  EXPECT_FALSE(has_table("mv"));
  run("DROP TABLE \"we\"\"ird/x\", \"caf\u00e9\" CASCADE");
  EXPECT_TRUE(table("odd").foreign_keys.empty());
}

}  // namespace
