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
  expect_error("DROP TABLE IF EXISTS v", "42809", "\"v\" is a view; use DROP VIEW");
  expect_error("DROP SEQUENCE s", "0A000", "DROP SEQUENCE is not supported");
}

TEST_F(ExecDdlDrop, ReferencedTablesGoTogetherOrWithCascade) {
  run("CREATE TABLE parent (id int PRIMARY KEY)");
  run("CREATE TABLE child (id int PRIMARY KEY, pid int REFERENCES parent, up int REFERENCES child)");
  expect_error("DROP TABLE parent", "2BP01",
               "cannot drop table parent because constraint child_pid_fkey on table child depends on it; "
               "use DROP TABLE \u2026 CASCADE");
  EXPECT_TRUE(has_table("parent"));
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
  run("DROP TABLE parent, child");
  EXPECT_FALSE(has_table("parent") || has_table("child"));
}

TEST_F(ExecDdlDrop, RowsAndEntriesGoWithTheTable) {
  run("CREATE TABLE t (id int PRIMARY KEY, a int UNIQUE)");
  run("INSERT INTO t VALUES (1, 10), (2, 20)");
  const auto id = table("t").id;
  run("DROP TABLE t");
  auto tx = db->begin_snapshot().value();
  for (const auto& prefix : {table_rows_prefix(id), table_unique_prefix(id), table_index_prefix(id)})
    EXPECT_TRUE(tx.scan_data_prefix(prefix).value().empty());
  EXPECT_FALSE(tx.get("catalog", "t").value().has_value());
}

TEST_F(ExecDdlDrop, UniqueConstraintsDropByIndexName) {
  run("CREATE TABLE p (id int PRIMARY KEY, a int UNIQUE, b int UNIQUE)");
  run("CREATE TABLE c (x int REFERENCES p (a))");
  expect_error("DROP INDEX p_a_key", "2BP01", "constraint c_x_fkey on table c depends on p_a_key");
  run("DROP INDEX p_b_key");
  ASSERT_EQ(table("p").uniques.size(), 1u);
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
