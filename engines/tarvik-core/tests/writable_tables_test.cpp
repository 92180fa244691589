// The definitions a write keeps between statements are the ones of the catalog it reads:
// every kind of definition change is seen by the next statement, a change that was rolled
// back leaves nothing behind, and what depends on the caller is never shared.

#include <gtest/gtest.h>

#include "exec/table/writable_tables.hpp"
#include "sql_fixture.hpp"

namespace tarvik::core::testing {
namespace {

class WritableTablesTest : public SqlTest {};

TEST_F(WritableTablesTest, DefinitionChangesAreSeenByTheNextWrite) {
  run("CREATE TABLE t (id int PRIMARY KEY, v text)");
  auto grant = [&](bool on) {
    change_table("t", [&](TableDef& d) {
      d.rls_enabled = false;
      if (on)
        d.grants["public"] = {Privilege::Insert, Privilege::Update, Privilege::Delete, Privilege::Select};
      else
        d.grants.clear();
    });
  };
  grant(true);
  run("INSERT INTO t VALUES (1, 'a')", user);
  run("UPDATE t SET v = 'b' WHERE id = 1", user);
  grant(false);
  EXPECT_EQ(fail("INSERT INTO t VALUES (2, 'a')", user).code, "42501");
  EXPECT_EQ(fail("UPDATE t SET v = 'c' WHERE id = 1", user).code, "42501");
  EXPECT_EQ(fail("DELETE FROM t WHERE id = 1", user).code, "42501");
  grant(true);
  run("UPDATE t SET v = 'c' WHERE id = 1", user);
  // Row-level security switched on without a policy hides every row and refuses new ones.
  change_table("t", [](TableDef& d) { d.rls_enabled = true; });
  EXPECT_EQ(fail("INSERT INTO t VALUES (3, 'a')", user).code, "42501");
  EXPECT_EQ(run("UPDATE t SET v = 'd' WHERE id = 1", user).row_count, 0u);
  run("INSERT INTO t VALUES (3, 'a')");  // the administrator passes by it

  // Dropped and made again with other columns.
  run("DROP TABLE t");
  EXPECT_EQ(fail("INSERT INTO t VALUES (1, 'a')").code, "42P01");
  run("CREATE TABLE t (id int PRIMARY KEY, n int NOT NULL, v text)");
  EXPECT_EQ(fail("INSERT INTO t VALUES (1, NULL, 'a')").code, "23502");
  run("INSERT INTO t VALUES (1, 7, 'a')");
  EXPECT_EQ(run("SELECT n FROM t").rows.at(0).at(0), Value::integer(7));
}

TEST_F(WritableTablesTest, ARolledBackDefinitionIsNotUsedLater) {
  run("CREATE TABLE base (id int PRIMARY KEY)");
  run("INSERT INTO base VALUES (1)");  // a kept entry for the catalog as it is now
  // Created, written and rolled back: its definition was kept under the catalog state of a
  // transaction that never committed.
  auto failed = db->apply_statements(admin, {{"CREATE TABLE t (id int PRIMARY KEY)", {}},
                                             {"INSERT INTO t VALUES (1)", {}},
                                             {"INSERT INTO base VALUES (1)", {}}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(fail("INSERT INTO t VALUES (1)").code, "42P01");
  // The next change of the catalog starts from the same state as the rolled-back one did.
  run("CREATE TABLE t (id int PRIMARY KEY, v text NOT NULL)");
  EXPECT_EQ(fail("INSERT INTO t VALUES (1)").code, "23502");
  run("INSERT INTO t VALUES (1, 'x')");
}

TEST_F(WritableTablesTest, DefaultsAreCompiledForEachCaller) {
  run("CREATE TABLE t (id int PRIMARY KEY, who text DEFAULT current_user)");
  change_table("t", [](TableDef& d) {
    d.rls_enabled = false;
    d.grants["public"] = {Privilege::Insert};
  });
  run("INSERT INTO t (id) VALUES (1)");
  run("INSERT INTO t (id) VALUES (2)", user);
  auto rows = run("SELECT who FROM t ORDER BY id").rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], Value::text("admin"));
  EXPECT_EQ(rows[1][0], Value::text("app"));
}

TEST(WritableTables, EntriesAreFoundByGenerationNameAndScope) {
  WritableTables tables;
  auto def = std::make_shared<const TableDef>();
  tables.keep("g1", "t", "t", WritableTable{def, nullptr});
  EXPECT_EQ(tables.find("g1", "t", "t").def, def);
  EXPECT_FALSE(tables.find("g2", "t", "t").def);
  EXPECT_FALSE(tables.find("g1", "t", "x").def);
  EXPECT_FALSE(tables.find("g1", "u", "t").def);
  // A newer generation of the same table takes the older one's place.
  auto newer = std::make_shared<const TableDef>();
  tables.keep("g2", "t", "t", WritableTable{newer, nullptr});
  EXPECT_FALSE(tables.find("g1", "t", "t").def);
  EXPECT_EQ(tables.find("g2", "t", "t").def, newer);
  for (int i = 0; i < static_cast<int>(WritableTables::kEntries); ++i)
    tables.keep("g2", "other" + std::to_string(i), "o", WritableTable{def, nullptr});
  EXPECT_FALSE(tables.find("g2", "t", "t").def);
}

}  // namespace
}  // namespace tarvik::core::testing
