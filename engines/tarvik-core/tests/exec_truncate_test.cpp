// TRUNCATE: the referencing-table closure, identity restarts, change records and entries.

#include "ddl_test_util.hpp"
#include "tarvik-storage/data_keys.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

// Runs TRUNCATE through SQL and checks three sides of it: which tables the statement takes or
// refuses because of foreign keys, who may run it and on what, and what is left in storage
// afterwards. Row counts come from count(), while the last test also scans raw key prefixes and
// the change feed, so leftovers that a query would not show are caught too.
class Truncate : public DdlTest {
 protected:
  std::int64_t count(const std::string& table) { return run("SELECT count(*) FROM " + table).rows.at(0).at(0).as_int(); }
};

TEST_F(Truncate, ReferencedTablesGoTogetherOrWithCascade) {
  run("CREATE TABLE a (id int PRIMARY KEY)");
  run("CREATE TABLE b (id int PRIMARY KEY, aid int, CONSTRAINT fk_b FOREIGN KEY (aid) REFERENCES a)");
  run("CREATE TABLE c (id int PRIMARY KEY, bid int REFERENCES b, up int REFERENCES c)");
  auto fill = [&] {
    run("INSERT INTO a VALUES (1)");
    run("INSERT INTO b VALUES (1, 1)");
    run("INSERT INTO c VALUES (1, 1, NULL), (2, 1, 1)");
  };
  fill();
  const std::string refused =
      "cannot truncate a table referenced in a foreign key constraint: b references a (fk_b); use TRUNCATE \u2026 CASCADE";
  expect_error("TRUNCATE a", "0A000", refused);
  expect_error("TRUNCATE a RESTRICT", "0A000", refused);
  // Listing b settles its reference to a, but c still refers to b, so the refusal moves one step
  // down the chain and names c's constraint.
  expect_error("TRUNCATE a, b", "0A000",
               "cannot truncate a table referenced in a foreign key constraint: c references b (c_bid_fkey); use "
               "TRUNCATE \u2026 CASCADE");
  // One row in a, one in b and two in c: the refused statements removed nothing.
  EXPECT_EQ(count("a") + count("b") + count("c"), 4);
  // c references itself: it goes alone without CASCADE.
  EXPECT_EQ(run("TRUNCATE c, c").command, "TRUNCATE TABLE");
  EXPECT_EQ(count("c"), 0);
  run("TRUNCATE a, b, c");
  // The same primary keys go in again, which would fail if any of the earlier rows had stayed.
  fill();
  run("TRUNCATE a CASCADE");  // follows b, then c
  EXPECT_EQ(count("a") + count("b") + count("c"), 0);
}

TEST_F(Truncate, RefusalsAndTheAdminRule) {
  run("CREATE TABLE t (id int PRIMARY KEY)");
  // Row privileges granted on the table, Delete among them, do not stand in for the admin key.
  change_table("t", [](TableDef& d) { d.grants["app"] = {Privilege::Delete, Privilege::Insert}; });
  expect_error("TRUNCATE t", "42501", "TRUNCATE needs an admin key", &user);
  {
    // The view is planted as a bare metadata record, and committed before TRUNCATE looks the name
    // up.
    auto tx = StorageTx::direct(db->store().begin_write().value(), db->cipher());
    ASSERT_TRUE(tx.put_meta("view/v", "{}").has_value());
    ASSERT_TRUE(std::move(tx).commit().has_value());
  }
  expect_error("TRUNCATE v", "42809", "\"v\" is a view");
  expect_error("TRUNCATE missing", "42P01", "relation \"missing\" does not exist");
}

TEST_F(Truncate, EntriesGoAndIdentityRestartsOnlyWhenAsked) {
  run("CREATE TABLE t (id serial PRIMARY KEY, k text UNIQUE, v int)");
  run("CREATE INDEX t_v ON t (v)");
  run("INSERT INTO t (k, v) VALUES ('a', 1), ('b', 2)");
  // Taken before the statement, so that the scans below look where the old rows and entries were
  // written.
  const auto id = table("t").id;
  // Setup has already written to the feed; the two truncated rows must add two records after this
  // point.
  const auto before = db->read_changes(0, 1000).value().size();
  run("TRUNCATE t");
  auto changes = db->read_changes(0, 1000).value();
  ASSERT_EQ(changes.size(), before + 2);
  for (std::size_t i = before; i < changes.size(); ++i) {
    EXPECT_EQ(changes[i].op, "delete");
    EXPECT_TRUE(changes[i].old_row.has_value());
  }
  auto tx = db->begin_snapshot().value();
  for (const auto& prefix : {table_rows_prefix(id), table_unique_prefix(id), table_index_prefix(id)})
    EXPECT_TRUE(tx.scan_data_prefix(prefix).value().empty());
  run("INSERT INTO t (k, v) VALUES ('a', 1)");  // the old unique entry is gone too
  // Ids 1 and 2 were used before the truncation, so the sequence goes on with 3.
  EXPECT_EQ(run("SELECT id FROM t").rows.at(0).at(0).as_int(), 3);
  run("TRUNCATE TABLE t CONTINUE IDENTITY");
  run("INSERT INTO t (k) VALUES ('a')");
  EXPECT_EQ(run("SELECT id FROM t").rows.at(0).at(0).as_int(), 4);
  run("TRUNCATE t RESTART IDENTITY");
  run("INSERT INTO t (k, v) VALUES ('a', 5)");
  EXPECT_EQ(run("SELECT id FROM t WHERE v = 5").rows.at(0).at(0).as_int(), 1);
  auto r = db->verify();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->issues.empty());
}

}  // namespace
