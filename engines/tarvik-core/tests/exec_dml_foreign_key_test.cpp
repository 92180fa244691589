/*
 * Pins foreign keys from both ends: the child's, where a written row must find what it refers to,
 * and the parent's, where a DELETE or key UPDATE is refused, cascades or sets NULL. Tests make
 * their tables with script(), then compare rows() text, or the code and message that fail()
 * returns. Where rows alone cannot tell how a result came about, the change log gives the order of
 * the deletes, and the difference in referencing_table_scans() tells whether a child was read
 * whole. The key lookup is also called directly, on a hand-made TableDef without a database.
 */
#include "exec_dml_fixture.hpp"
#include "tarvik-core/exec/dml.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

using ExecDmlForeignKeyTest = DmlTest;

// The constraint pairs (y, x) with p (b, a) by position, so x is looked up as a and y as b. Child
// 1 has x = 1, y = 2 and finds the parent (1, 2). Child 2 has a NULL x, which leaves its y = 99
// unchecked.
TEST_F(ExecDmlForeignKeyTest, ReferencesMustExistUnlessPartlyNull) {
  script({"CREATE TABLE p (a int, b int, PRIMARY KEY (a, b))",
          "CREATE TABLE c (id int PRIMARY KEY, x int, y int, CONSTRAINT c_fk FOREIGN KEY (y, x) REFERENCES p (b, a))",
          "INSERT INTO p VALUES (1, 2)", "INSERT INTO c VALUES (1, 1, 2), (2, NULL, 99)"});
  // Asks for a = 2, b = 1, the stored pair swapped, so a lookup that mixed up the column order
  // would let it in.
  auto e = fail("INSERT INTO c VALUES (3, 2, 1)");
  EXPECT_EQ(e.code, "23503");
  EXPECT_EQ(e.message, "insert or update on table \"c\" violates foreign key constraint \"c_fk\"");
  EXPECT_EQ(fail("UPDATE c SET x = 5 WHERE id = 1").code, "23503");
  // A row that points at itself is checked before it is stored.
  run("CREATE TABLE s (id int PRIMARY KEY, up int REFERENCES s)");
  EXPECT_EQ(fail("INSERT INTO s VALUES (1, 1)").code, "23503");
  // With id 1 stored first under a NULL reference, the UPDATE finds it and the row may point at
  // itself.
  script({"INSERT INTO s VALUES (1, NULL)", "UPDATE s SET up = 1"});
}

// The values a reference is looked up with: in the key's column order and in the referenced
// columns' types, or none when the key is not made of exactly the referenced columns.
TEST(ExecDmlForeignKeyLookup, ValuesInKeyOrderAndReferencedTypes) {
  TableDef p;
  p.name = "p";
  p.columns = {ColumnDef{.name = "a", .type = DataType::Int}, ColumnDef{.name = "b", .type = DataType::Text}};
  // Keyed by referenced column, each value in the other column's type: text '5' for the int a
  // comes back as integer 5, integer 7 for the text b as '7'.
  std::map<std::string, Value> refs{{"a", Value::text("5")}, {"b", Value::integer(7)}};
  auto both = foreign_key_lookup_values({"a", "b"}, {"b", "a"}, refs, p);
  ASSERT_TRUE(both.has_value() && both->has_value());
  ASSERT_EQ((*both)->size(), 2u);
  EXPECT_EQ((**both)[0], Value::integer(5));
  EXPECT_EQ((**both)[1], Value::text("7"));
  // A key on a alone does not cover (b, a). That is no error: the outer result has a value and the
  // inner one is empty, so a caller has to test both.
  auto other_key = foreign_key_lookup_values({"a"}, {"b", "a"}, refs, p);
  ASSERT_TRUE(other_key.has_value());
  EXPECT_FALSE(other_key->has_value());
  refs["a"] = Value::text("five");
  auto bad = foreign_key_lookup_values({"a", "b"}, {"a", "b"}, refs, p);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, "22P02");
  // zz is in the key, the reference and the values, but p has no such column to take a type from.
  auto missing = foreign_key_lookup_values({"zz"}, {"zz"}, {{"zz", Value::integer(1)}}, p);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "42703");
}

TEST_F(ExecDmlForeignKeyTest, ReferenceThroughAUniqueConstraint) {
  // The primary key needs b as well, so a reference to a alone rests on UNIQUE (a).
  script({"CREATE TABLE p (a int, b int, PRIMARY KEY (a, b), UNIQUE (a))",
          "CREATE TABLE c (a int REFERENCES p (a))", "INSERT INTO p VALUES (1, 1)", "INSERT INTO c VALUES (1)"});
  EXPECT_EQ(fail("INSERT INTO c VALUES (2)").code, "23503");
}

TEST_F(ExecDmlForeignKeyTest, RestrictAndNoActionRefuse) {
  // Parent 1 is held by c with RESTRICT, parent 2 by d with the default action, and parent 3 by
  // nobody: the NULL in c refers to no row.
  script({"CREATE TABLE p (id int PRIMARY KEY)", "CREATE TABLE c (pid int CONSTRAINT c_pid_fk REFERENCES p ON DELETE RESTRICT)",
          "CREATE TABLE d (pid int REFERENCES p)", "INSERT INTO p VALUES (1), (2), (3)",
          "INSERT INTO c VALUES (1), (NULL)", "INSERT INTO d VALUES (2)"});
  auto e = fail("DELETE FROM p WHERE id = 1");
  EXPECT_EQ(e.code, "23503");
  EXPECT_EQ(e.message, "update or delete on table \"p\" violates foreign key constraint \"c_pid_fk\" on table \"c\"");
  EXPECT_EQ(fail("DELETE FROM p WHERE id = 2").code, "23503");
  EXPECT_EQ(fail("UPDATE p SET id = 20 WHERE id = 2").code, "23503");
  run("UPDATE p SET id = id WHERE id = 2");  // no referenced value changes
  run("DELETE FROM p WHERE id = 3");
  EXPECT_EQ(rows("SELECT id FROM p ORDER BY id"), "1;2");
}

TEST_F(ExecDmlForeignKeyTest, DeleteCascadeRemovesChildrenFirst) {
  script({"CREATE TABLE p (id int PRIMARY KEY)", "CREATE TABLE c (id int PRIMARY KEY, pid int REFERENCES p ON DELETE CASCADE)",
          "INSERT INTO p VALUES (1), (2)", "INSERT INTO c VALUES (10, 1), (11, 1), (12, 2)"});
  // Taken after the set-up, so the changes read from here on are those of the DELETE.
  auto before = db->latest_change_seq();
  ASSERT_TRUE(before.has_value());
  // The count covers the parent row the statement matched, not the two children removed with it.
  EXPECT_EQ(run("DELETE FROM p WHERE id = 1").row_count, 1u);
  EXPECT_EQ(rows("SELECT id FROM c ORDER BY id"), "12");
  auto changes = db->read_changes(*before, 100);
  ASSERT_TRUE(changes.has_value());
  std::string order;
  for (const auto& c : *changes) order += c.table + ":" + c.op + " ";
  EXPECT_EQ(order, "c:delete c:delete p:delete ");
}

// A parent's DELETE and key UPDATE find the referencing rows through a key whose leading
// columns are the referencing ones; only a child without one is read whole.
TEST_F(ExecDmlForeignKeyTest, ParentChangesFindChildrenThroughLeadingKeyColumns) {
  constexpr const char* kRef = "REFERENCES p ON DELETE CASCADE ON UPDATE CASCADE";
  struct Case {
    const char* name;
    std::vector<std::string> child;  // makes table c with columns pid and n
    bool keyed;
  };
  // A key serves the lookup when pid comes first and every child row has an entry. Under (n, pid)
  // the rows of one pid are scattered over the values of n, and an index with WHERE n > 0 would
  // miss children whose n is 0.
  const Case cases[] = {
      {"composite primary key led by the column", {"CREATE TABLE c (pid int " + std::string(kRef) + ", n int, PRIMARY KEY (pid, n))"}, true},
      {"index led by the column",
       {"CREATE TABLE c (id serial PRIMARY KEY, pid int " + std::string(kRef) + ", n int)", "CREATE INDEX ON c (pid, n)"}, true},
      {"unique constraint on the column", {"CREATE TABLE c (pid int UNIQUE " + std::string(kRef) + ", n int)"}, true},
      {"primary key of the column alone", {"CREATE TABLE c (pid int PRIMARY KEY " + std::string(kRef) + ", n int)"}, true},
      {"no key on the column", {"CREATE TABLE c (id serial PRIMARY KEY, pid int " + std::string(kRef) + ", n int)"}, false},
      {"the column second in the key", {"CREATE TABLE c (pid int " + std::string(kRef) + ", n int, PRIMARY KEY (n, pid))"}, false},
      {"a partial index",
       {"CREATE TABLE c (id serial PRIMARY KEY, pid int " + std::string(kRef) + ", n int)",
        "CREATE INDEX ON c (pid) WHERE n > 0"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The child goes first because it refers to p. On the first pass neither table exists, hence
    // IF EXISTS.
    run("DROP TABLE IF EXISTS c");
    run("DROP TABLE IF EXISTS p");
    run("CREATE TABLE p (id int PRIMARY KEY)");
    for (const auto& s : c.child) run(s);
    run("INSERT INTO p VALUES (1), (2), (3), (4)");
    // Where pid alone is unique a parent can have just one child, so these cases get the shorter
    // INSERT. They are told apart by the SQL text; a new case with a unique pid must match one of
    // the two searches.
    const bool one_per_parent = c.child[0].find("UNIQUE") != std::string::npos ||
                                c.child[0].find("pid int PRIMARY KEY") != std::string::npos;
    run(one_per_parent ? "INSERT INTO c (pid, n) VALUES (1, 1), (2, 1), (3, 1)"
                       : "INSERT INTO c (pid, n) VALUES (1, 1), (1, 2), (2, 1), (3, 1), (3, 2)");
    const auto before = referencing_table_scans();
    run("DELETE FROM p WHERE id = 1");
    run("UPDATE p SET id = 30 WHERE id = 3");
    run("DELETE FROM p WHERE id = 4");  // no children
    // Three parent changes follow the first reading, and without a usable key each costs one scan,
    // even the DELETE of parent 4, which has no children to find.
    EXPECT_EQ(referencing_table_scans() - before, c.keyed ? 0u : 3u);
    EXPECT_EQ(rows("SELECT pid, n FROM c ORDER BY pid, n"), one_per_parent ? "2,1;30,1" : "2,1;30,1;30,2");
  }
  // Two referencing columns in the other order than the child's key, which adds a column.
  script({"CREATE TABLE q (a int, b int, PRIMARY KEY (a, b))",
          "CREATE TABLE qc (y int, x int, n int, PRIMARY KEY (x, y, n), FOREIGN KEY (y, x) REFERENCES q (b, a) ON DELETE CASCADE)",
          "INSERT INTO q VALUES (1, 1), (1, 2)", "INSERT INTO qc VALUES (1, 1, 1), (1, 1, 2), (2, 1, 1)"});
  const auto before = referencing_table_scans();
  run("DELETE FROM q WHERE a = 1 AND b = 1");
  // The key leads with (x, y) and the constraint lists (y, x): the same set of columns is enough,
  // whatever their order.
  EXPECT_EQ(referencing_table_scans(), before);
  EXPECT_EQ(rows("SELECT x, y, n FROM qc"), "1,2,1");
}

TEST_F(ExecDmlForeignKeyTest, DeleteSetNull) {
  // SET NULL is accepted on the NOT NULL column of n when the table is made; the conflict shows up
  // when a parent is deleted.
  script({"CREATE TABLE p (id int PRIMARY KEY)",
          "CREATE TABLE c (id int PRIMARY KEY, pid int REFERENCES p ON DELETE SET NULL CHECK (pid IS NULL OR pid > 0))",
          "CREATE TABLE n (pid int NOT NULL REFERENCES p ON DELETE SET NULL)", "INSERT INTO p VALUES (1), (2)",
          "INSERT INTO c VALUES (10, 1)", "INSERT INTO n VALUES (2)"});
  run("DELETE FROM p WHERE id = 1");
  EXPECT_EQ(rows("SELECT id, pid FROM c"), "10,NULL");
  auto e = fail("DELETE FROM p WHERE id = 2");
  EXPECT_EQ(e.code, "23502");
  EXPECT_EQ(e.message, "null value in column \"pid\" of relation \"n\" violates not-null constraint");
}

TEST_F(ExecDmlForeignKeyTest, UpdateCascadeAndSetNull) {
  script({"CREATE TABLE p (id int PRIMARY KEY, u int UNIQUE)",
          "CREATE TABLE c (id int PRIMARY KEY, pid int REFERENCES p ON UPDATE CASCADE)",
          "CREATE TABLE d (id int PRIMARY KEY, pu int REFERENCES p (u) ON UPDATE SET NULL)",
          "INSERT INTO p VALUES (1, 1), (3, 3)", "INSERT INTO c VALUES (10, 1), (11, 1), (12, 3)",
          "INSERT INTO d VALUES (20, 1)"});
  // One statement changes two referenced columns, and each constraint follows its own: c cascades
  // from id, d is set to NULL through u.
  run("UPDATE p SET id = 2, u = 2 WHERE id = 1");
  EXPECT_EQ(rows("SELECT id, pid FROM c ORDER BY id"), "10,2;11,2;12,3");
  EXPECT_EQ(rows("SELECT id, pu FROM d"), "20,NULL");
}

TEST_F(ExecDmlForeignKeyTest, RowsChangedByActionsPassTheColumnChecks) {
  script({"CREATE TABLE p (id int PRIMARY KEY)",
          "CREATE TABLE c (pid int REFERENCES p ON UPDATE CASCADE, CONSTRAINT small CHECK (pid < 5))",
          "INSERT INTO p VALUES (1)", "INSERT INTO c VALUES (1)"});
  // The cascade would write 7 into c, where pid must be below 5. The error names c, and the
  // parent's own change is undone with it.
  auto e = fail("UPDATE p SET id = 7");
  EXPECT_EQ(e.code, "23514");
  EXPECT_EQ(e.message, "new row for relation \"c\" violates check constraint \"small\"");
  EXPECT_EQ(rows("SELECT id FROM p"), "1");
}

TEST_F(ExecDmlForeignKeyTest, RowsThatReferenceThemselvesCanBeDeleted) {
  script({"CREATE TABLE s (id int PRIMARY KEY, up int REFERENCES s ON DELETE CASCADE)",
          "INSERT INTO s VALUES (1, NULL), (2, NULL), (3, NULL)", "UPDATE s SET up = id WHERE id = 1",
          // 2 and 3 point at each other.
          "UPDATE s SET up = 5 - id WHERE id > 1"});
  run("DELETE FROM s WHERE id = 1");
  // Deleting 2 cascades to 3, whose own child is 2 again, so the cascade has to cope with a row
  // already on its way out. Both rows go, yet the count is 1.
  EXPECT_EQ(run("DELETE FROM s WHERE id = 2").row_count, 1u);
  EXPECT_EQ(rows("SELECT count(*) FROM s"), "0");
  // The same with NO ACTION: the only referencing row is the row itself.
  script({"CREATE TABLE t (id int PRIMARY KEY, up int REFERENCES t)", "INSERT INTO t VALUES (1, NULL)",
          "UPDATE t SET up = 1", "DELETE FROM t"});
}

TEST_F(ExecDmlForeignKeyTest, CascadesStopBelowSixtyFourLevels) {
  // Row i points at row i - 1, so deleting row 0 nests one cascade per level, and the table holds
  // levels + 1 rows.
  auto chain = [&](const std::string& table, int levels) {
    run("CREATE TABLE " + table + " (id int PRIMARY KEY, up int REFERENCES " + table + " ON DELETE CASCADE)");
    run("INSERT INTO " + table + " VALUES (0, NULL)");
    for (int i = 1; i <= levels; ++i)
      run("INSERT INTO " + table + " VALUES (" + std::to_string(i) + ", " + std::to_string(i - 1) + ")");
  };
  // 64 levels below the deleted row still pass; the chain of 65 further down is the first to fail.
  chain("ok", 64);
  run("DELETE FROM ok WHERE id = 0");
  EXPECT_EQ(rows("SELECT count(*) FROM ok"), "0");
  chain("deep", 65);
  auto e = fail("DELETE FROM deep WHERE id = 0");
  EXPECT_EQ(e.code, "54000");
  EXPECT_EQ(e.message, "foreign key cascades are nested too deeply");
  // Rows 0 to 65 are still there: the error leaves no partly deleted chain.
  EXPECT_EQ(rows("SELECT count(*) FROM deep"), "66");
}

}  // namespace
