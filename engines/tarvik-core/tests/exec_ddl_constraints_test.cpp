/*
 * Runs CREATE TABLE statements through the DdlTest fixture and compares what the catalog then
 * records with what the SQL asked for. The first tests read the stored TableDef back by name and
 * look at constraint names, index ids, column flags and resolved foreign keys. The refusal test
 * expects an error from each statement and no table left behind, and the enum test also inserts
 * rows to show that the generated check is enforced.
 */
#include "ddl_test_util.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

using ExecDdlConstraints = DdlTest;

// Joins name and id as in "t_a_key#1", so one vector comparison covers names, ids and order
// together.
std::vector<std::string> unique_names(const TableDef& t) {
  std::vector<std::string> out;
  for (const auto& u : t.uniques) out.push_back(u.name + "#" + std::to_string(u.id));
  return out;
}

TEST_F(ExecDdlConstraints, UniqueConstraintsTakeNamesAndIndexIds) {
  // UNIQUE on id adds nothing, since the primary key already covers it. The two constraints over a
  // are both kept: the column's takes t_a_key and id 1, the table's finds that name taken and
  // becomes t_a_key1 with id 2. The named one takes 3, which leaves 4 as the next id.
  run("CREATE TABLE t (id int PRIMARY KEY UNIQUE, a int UNIQUE, b int, UNIQUE (a), CONSTRAINT named UNIQUE (a, b))");
  auto t = table("t");
  EXPECT_EQ(unique_names(t), (std::vector<std::string>{"t_a_key#1", "t_a_key1#2", "named#3"}));
  EXPECT_EQ(t.next_index_id, 4u);

  // A UNIQUE that is dropped as redundant must not use up an id either, so the counter stays at 1.
  run("CREATE TABLE k (id int PRIMARY KEY UNIQUE)");
  EXPECT_TRUE(table("k").uniques.empty());
  EXPECT_EQ(table("k").next_index_id, 1u);
}

TEST_F(ExecDdlConstraints, ChecksAreNamedByTableAndColumn) {
  // CHECK (b < 100) mentions a single column but is still named t_check1: only a check written on
  // a column carries that column's name.
  run("CREATE TABLE t (a int CHECK (a > 0), b int, CHECK (b > a), CHECK (b < 100), CONSTRAINT c CHECK (a < 9))");
  auto t = table("t");
  // ASSERT rather than EXPECT, so a wrong count ends the test before the indexing below runs out
  // of range.
  ASSERT_EQ(t.checks.size(), 4u);
  EXPECT_EQ(t.checks[0].name, "t_a_check");
  EXPECT_EQ(t.checks[0].expr, "a > 0");
  EXPECT_EQ(t.checks[1].name, "t_check");
  EXPECT_EQ(t.checks[2].name, "t_check1");
  EXPECT_EQ(t.checks[3].name, "c");
}

TEST_F(ExecDdlConstraints, PrimaryKeyColumnsAreAlwaysNotNull) {
  // The key lists b before a, against column order, to show that primary_key keeps the order of
  // the key clause.
  run("CREATE TABLE u (a int, b text, PRIMARY KEY (b, a))");
  auto u = table("u");
  EXPECT_EQ(u.primary_key, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(u.columns[0].not_null && u.columns[1].not_null);
  // A key column can never hold null, so a NULL option after PRIMARY KEY does not undo it.
  run("CREATE TABLE v (a int PRIMARY KEY NULL)");
  EXPECT_TRUE(table("v").columns[0].not_null);
}

TEST_F(ExecDdlConstraints, ForeignKeysResolveTheirTarget) {
  run("CREATE TABLE p (id int PRIMARY KEY, a int, b text, UNIQUE (a, b))");
  // The target (b, a) is accepted against UNIQUE (a, b), so column order need not match.
  // ref_columns keeps the written order, which pairs x with b (text) and y with a (int).
  run("CREATE TABLE c (x text, y int, pid int REFERENCES p ON DELETE CASCADE, "
      "FOREIGN KEY (x, y) REFERENCES public.p (b, a) ON UPDATE SET NULL)");
  auto c = table("c");
  ASSERT_EQ(c.foreign_keys.size(), 2u);
  EXPECT_EQ(c.foreign_keys[0].name, "c_pid_fkey");
  EXPECT_EQ(c.foreign_keys[0].ref_table, "p");
  EXPECT_EQ(c.foreign_keys[0].ref_columns, std::vector<std::string>{"id"});
  EXPECT_EQ(c.foreign_keys[0].on_delete, FkAction::Cascade);
  EXPECT_EQ(c.foreign_keys[1].name, "c_x_y_fkey");
  EXPECT_EQ(c.foreign_keys[1].ref_columns, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(c.foreign_keys[1].on_update, FkAction::SetNull);

  // The table refers to itself before it exists, so the target key has to come from the definition
  // being created.
  run("CREATE TABLE tree (id serial PRIMARY KEY, parent int REFERENCES tree)");
  EXPECT_EQ(table("tree").foreign_keys[0].ref_columns, std::vector<std::string>{"id"});
}

TEST_F(ExecDdlConstraints, Refusals) {
  // Column a has no unique constraint and b has one, so a reference to a fails for want of a key,
  // while a text reference to b gets as far as the type comparison.
  run("CREATE TABLE p (id int PRIMARY KEY, a numeric, b int UNIQUE)");
  run("CREATE TABLE nopk (a int)");
  struct Case {
    const char* sql;
    const char* code;
    const char* message;
  };
  // A null message means that only the code is compared.
  const Case cases[] = {
      {"CREATE TABLE t (a int, CONSTRAINT c UNIQUE (a), CONSTRAINT c CHECK (a > 0))", "42710",
       "constraint \"c\" already exists"},
      {"CREATE TABLE t (a int UNIQUE, UNIQUE (zz))", "42703", "column \"zz\" of table \"t\" does not exist"},
      {"CREATE TABLE t (a int, PRIMARY KEY (zz))", "42703", "column \"zz\" of table \"t\" does not exist"},
      {"CREATE TABLE t (x int REFERENCES nopk)", "42830", "table \"nopk\" has no primary key to reference"},
      {"CREATE TABLE t (x int REFERENCES missing)", "42P01", "relation \"missing\" does not exist"},
      {"CREATE TABLE t (x int, y int, FOREIGN KEY (x, y) REFERENCES p (id))", "42830",
       "number of referencing and referenced columns differ"},
      {"CREATE TABLE t (x numeric REFERENCES p (a))", "42830",
       "there is no unique constraint matching given keys for referenced table \"p\""},
      {"CREATE TABLE t (x text REFERENCES p (b))", "42804", "foreign key column \"x\" is text but \"b\" is int"},
      {"CREATE TABLE t (x int REFERENCES p (zz))", "42703", "column \"zz\" of table \"p\" does not exist"},
      {"CREATE TABLE t (x int, FOREIGN KEY (zz) REFERENCES p)", "42703", "column \"zz\" of table \"t\" does not exist"},
      {"CREATE TABLE t (x int REFERENCES p ON UPDATE SET DEFAULT)", "0A000", "ON DELETE SET DEFAULT is not supported"},
      {"CREATE TABLE t (x int REFERENCES p ON DELETE SET DEFAULT)", "0A000", "ON DELETE SET DEFAULT is not supported"},
      {"CREATE TABLE t (a int CHECK (nope > 0))", "42703", nullptr},
      {"CREATE TABLE t (a int CHECK (no_such_fn(a)))", "42883", nullptr},
  };
  for (const auto& c : cases) {
    auto e = fail(c.sql);
    EXPECT_EQ(e.code, c.code) << c.sql << ": " << e.message;
    // The guard is needed because comparing a std::string with a null pointer is undefined.
    if (c.message) EXPECT_EQ(e.message, c.message) << c.sql;
  }
  // Every case tries to create t, so one look after the loop covers them all.
  EXPECT_FALSE(has_table("t"));
}

TEST_F(ExecDdlConstraints, EnumColumnsAreTextWithAMembershipCheck) {
  run("CREATE TYPE mood AS ENUM ('a', 'it''s')");
  run("CREATE TABLE t (m mood)");
  auto t = table("t");
  EXPECT_EQ(t.columns[0].type, DataType::Text);
  ASSERT_EQ(t.checks.size(), 1u);
  EXPECT_EQ(t.checks[0].name, "m_enum_check");
  // The label it's must stay quoted as 'it''s' in the stored text, or the expression would not
  // parse again.
  EXPECT_NE(t.checks[0].expr.find("'it''s'"), std::string::npos) << t.checks[0].expr;
  // NULL is accepted because a check refuses a row only when it is false, not when it is null.
  run("INSERT INTO t VALUES ('it''s'), (NULL)");
  EXPECT_EQ(fail("INSERT INTO t VALUES ('b')").code, "23514");
}

}  // namespace
