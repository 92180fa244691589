/*
 * Runs CREATE TABLE statements against a test database and checks either the definition that lands
 * in the catalog or the SQLSTATE code and message of the refusal. Successful statements go through
 * run and are read back with table or has_table, so the tests see what was stored and not just the
 * command tag. Refused ones go through expect_error or fail. One test writes a view record
 * straight into storage to set up a name clash.
 */
#include "ddl_test_util.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

using ExecDdlCreateTable = DdlTest;

// A serial column is stored as a plain Int with the serial flag set. It is not_null although the
// statement never says so.
TEST_F(ExecDdlCreateTable, StoresColumnsKeysDefaultsAndSerials) {
  EXPECT_EQ(run("CREATE TABLE t (id serial PRIMARY KEY, name text NOT NULL DEFAULT 'x' || 'y', "
                "n numeric(10, 2), v vector(3), g geography(point), flag boolean NULL)")
                .command,
            "CREATE TABLE");
  TableDef t = table("t");
  // Table ids start at 1 and go up by one for each table created, so u below gets 2.
  EXPECT_EQ(t.id, 1u);
  EXPECT_TRUE(t.rls_enabled);
  EXPECT_EQ(t.next_index_id, 1u);
  EXPECT_FALSE(t.created_at.empty());
  EXPECT_EQ(t.primary_key, std::vector<std::string>{"id"});
  // This has to be an ASSERT: the lines below index columns 0 to 5 and would read past the end of
  // a shorter vector.
  ASSERT_EQ(t.columns.size(), 6u);
  EXPECT_EQ(t.columns[0].type, DataType::Int);
  EXPECT_TRUE(t.columns[0].serial);
  EXPECT_TRUE(t.columns[0].not_null);
  // The default is kept as SQL text and not evaluated: the stored string is the concatenation
  // itself, not 'xy'.
  EXPECT_EQ(t.columns[1].default_sql, "'x' || 'y'");
  EXPECT_TRUE(t.columns[1].not_null);
  EXPECT_EQ(t.columns[2].type, DataType::Numeric);
  EXPECT_EQ(t.columns[3].dims, 3u);
  ASSERT_TRUE(t.columns[4].geo.has_value());
  EXPECT_EQ(t.columns[4].geo->kind, "POINT");
  // The statement gives no SRID, so geography falls back to 4326; the lower-case point is stored
  // as POINT.
  EXPECT_EQ(t.columns[4].geo->srid, 4326);
  EXPECT_FALSE(t.columns[5].not_null);

  run("CREATE TABLE u (a int)");
  EXPECT_EQ(table("u").id, 2u);
}

// Folding reaches letters outside ASCII. The quoted "A" stays distinct from the unquoted a, so
// both fit in one table, while the unquoted ä and Ä fold to the same name and collide.
TEST_F(ExecDdlCreateTable, UnquotedNamesFoldEveryLetterQuotedOnesKeepTheirCase) {
  run("CREATE TABLE t (a int, \"A\" text, \u00c4rger int, \"\u00c4B\" int)");
  auto t = table("t");
  ASSERT_EQ(t.columns.size(), 4u);
  EXPECT_EQ(t.columns[1].name, "A");
  EXPECT_EQ(t.columns[2].name, "\u00e4rger");
  EXPECT_EQ(t.columns[3].name, "\u00c4B");
  expect_error("CREATE TABLE u (\u00e4 int, \u00c4 int)", "42701", "column \"\u00e4\" specified more than once");
}

TEST_F(ExecDdlCreateTable, ExistingRelations) {
  run("CREATE TABLE t (a int)");
  expect_error("CREATE TABLE t (b int)", "42P07", "relation \"t\" already exists");
  EXPECT_EQ(run("CREATE TABLE IF NOT EXISTS t (b text)").command, "CREATE TABLE");
  // IF NOT EXISTS compares names only: the statement asked for a column b, yet the table keeps its
  // original column a.
  EXPECT_EQ(table("t").columns[0].name, "a");
  {
    // Tables and views share one set of names. The record is planted under its meta key with an
    // empty object as its body, which is enough for the clash to be found.
    auto tx = StorageTx::direct(db->store().begin_write().value(), db->cipher());
    ASSERT_TRUE(tx.put_meta("view/v", "{}").has_value());
    ASSERT_TRUE(std::move(tx).commit().has_value());
  }
  expect_error("CREATE TABLE v (a int)", "42P07", "relation \"v\" already exists");
  EXPECT_EQ(run("CREATE TABLE IF NOT EXISTS v (a int)").command, "CREATE TABLE");
  // The command tag reads CREATE TABLE even when nothing was created, so the catalog has to be
  // asked.
  EXPECT_FALSE(has_table("v"));
  run("CREATE TABLE public.p (a int)");
  // The public prefix is dropped from the stored name, whereas a table in another schema is stored
  // with its prefix, as s.t below.
  EXPECT_TRUE(has_table("p"));
}

TEST_F(ExecDdlCreateTable, SchemaQualifiedTables) {
  expect_error("CREATE TABLE s.t (a int)", "3F000", "schema \"s\" does not exist");
  run("CREATE SCHEMA s");
  run("CREATE TABLE s.t (a int)");
  EXPECT_TRUE(has_table("s.t"));
}

TEST_F(ExecDdlCreateTable, Refusals) {
  struct Case {
    // An empty message means that only the code is compared, as for the DEFAULT that names a
    // column.
    std::string sql, code, message;
  };
  const Case cases[] = {
      {"CREATE TABLE t ()", "42P16", "a table needs at least one column"},
      {"CREATE TABLE t (a int, A text)", "42701", "column \"a\" specified more than once"},
      {"CREATE TEMPORARY TABLE t (a int)", "0A000", "this CREATE TABLE form is not supported"},
      {"CREATE TABLE t3 AS SELECT 1", "0A000", "this CREATE TABLE form is not supported"},
      {"CREATE TABLE t2 (LIKE other)", "0A000", "this CREATE TABLE form is not supported"},
      {"CREATE TABLE tarvik_x (a int)", "22023",
       "invalid name \"tarvik_x\" (1\u201363 characters, not starting with tarvik_)"},
      {"CREATE TABLE t (tarvik_a int)", "22023",
       "invalid name \"tarvik_a\" (1\u201363 characters, not starting with tarvik_)"},
      {"CREATE TABLE t (id int PRIMARY KEY, PRIMARY KEY (id))", "42P16", "multiple primary keys are not allowed"},
      {"CREATE TABLE t (a int PRIMARY KEY, b int PRIMARY KEY)", "42P16", "multiple primary keys are not allowed"},
      {"CREATE TABLE t (a int DEFAULT b)", "42703", ""},
      {"CREATE TABLE t (a int GENERATED ALWAYS AS IDENTITY)", "0A000",
       "column option is not supported: GENERATED ALWAYS AS IDENTITY"},
      {"CREATE TABLE t (a text COLLATE \"C\")", "0A000", "column option is not supported: COLLATE \"C\""},
      {"CREATE TABLE t (a hstore)", "42704", "type \"hstore\" is not supported"},
      {"CREATE TABLE t (v vector(0))", "22000", "a vector must have at least 1 dimension"},
      {"CREATE TABLE t (v vector(16001))", "54000", "a vector cannot have more than 16000 dimensions"},
      {"CREATE TABLE t (v vector(3, 4))", "22023", "vector takes one modifier, its dimensions"},
      {"CREATE TABLE t (g geometry(point, 4326, 1))", "22023", "geometry takes a type and an SRID"},
      {"CREATE TABLE t (g geometry(blob))", "22023", "invalid geometry type modifier: blob"},
  };
  // The vector cases sit just outside both limits: 0 is below the minimum of 1 and 16001 is above
  // the maximum of 16000.
  for (const auto& c : cases) {
    auto e = fail(c.sql);
    EXPECT_EQ(e.code, c.code) << c.sql << ": " << e.message;
    if (!c.message.empty()) EXPECT_EQ(e.message, c.message) << c.sql;
  }
  // The cases share one database, so a table t left behind by a refused statement would show up
  // here.
  EXPECT_FALSE(has_table("t"));
}

TEST_F(ExecDdlCreateTable, NeedsAnAdmin) {
  expect_error("CREATE TABLE t (a int)", "42501", "changing the schema needs an admin key", &user);
}

}  // namespace
