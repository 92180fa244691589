/*
 * Checks INSERT from the values it fills in to the traces it leaves: serials and defaults, casts
 * and column checks, keys and unique constraints, RETURNING, privileges and change records. Tests
 * set up small tables with script() or run(), then compare the text from rows() or the error from
 * fail(). Error cases sit in tables of statement and expected result, and several tests read the
 * table again afterwards, since a failed statement must leave it as it was.
 */
#include "exec_dml_fixture.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

using ExecDmlInsertTest = DmlTest;

TEST_F(ExecDmlInsertTest, MissingValuesTakeSerialsDefaultsOrNull) {
  // Columns without a value get their serial, default or NULL, whether the row is short, says
  // DEFAULT in any letter case, or leaves the column out of its list. An explicit NULL is a value:
  // row 4 keeps a NULL a and does not get 7.
  script({"CREATE TABLE t (id serial PRIMARY KEY, a int DEFAULT 7, b text)",
          "INSERT INTO t DEFAULT VALUES",
          "INSERT INTO t VALUES (DEFAULT, 1)",
          "INSERT INTO t (b, a) VALUES ('x', Default), ('y', NULL)",
          "INSERT INTO t VALUES (default, default, default)"});
  EXPECT_EQ(rows("SELECT id, a, b FROM t ORDER BY id"), "1,7,NULL;2,1,NULL;3,7,x;4,NULL,y;5,7,NULL");
}

// The given 100 moves the counter, so the next row draws 101. The last one draws 102, which shows
// that the two rows between them used up no number.
TEST_F(ExecDmlInsertTest, ExplicitSerialValuesRaiseTheSequence) {
  script({"CREATE TABLE t (k int PRIMARY KEY, n serial)", "INSERT INTO t (k, n) VALUES (1, 100)",
          "INSERT INTO t (k) VALUES (2)", "INSERT INTO t (k, n) VALUES (3, NULL)", "INSERT INTO t (k, n) VALUES (4, '7')",
          "INSERT INTO t (k) VALUES (5)"});
  // NULL draws no value; '7' is below the counter and leaves it where it is.
  EXPECT_EQ(rows("SELECT k, n FROM t ORDER BY k"), "1,100;2,101;3,NULL;4,7;5,102");
}

TEST_F(ExecDmlInsertTest, StatementErrors) {
  run("CREATE TABLE t (a int, b int, c int)");
  // A null message means that just the code is compared. The zz case is both unknown and repeated,
  // and the unknown column is reported. Quoted "A" keeps its case and so is not a, and quoted
  // "default" is a column name, not the keyword.
  struct Case {
    const char* sql;
    const char* code;
    const char* message;
  } cases[] = {
      {"INSERT INTO t (a, b) VALUES (1)", "42601", "INSERT has more target columns than expressions"},
      {"INSERT INTO t VALUES (1, 2, 3, 4)", "42601", "INSERT has more expressions than target columns"},
      {"INSERT INTO t (a, a) VALUES (1, 2)", "42701", "column \"a\" specified more than once"},
      {"INSERT INTO t (a, zz, zz) VALUES (1, 2, 3)", "42703", "column \"zz\" of table \"t\" does not exist"},
      {"INSERT INTO t (\"A\") VALUES (1)", "42703", "column \"A\" of table \"t\" does not exist"},
      {"INSERT INTO nope VALUES (1)", "42P01", "relation \"nope\" does not exist"},
      {"INSERT INTO t VALUES (\"default\")", "42703", nullptr},
      {"INSERT INTO t VALUES (1 / 0)", "22012", nullptr},
  };
  for (const auto& c : cases) {
    auto e = fail(c.sql);
    EXPECT_EQ(e.code, c.code) << c.sql << ": " << e.message;
    if (c.message) EXPECT_EQ(e.message, c.message) << c.sql;
  }
  // A failing row leaves nothing of its statement behind.
  fail("INSERT INTO t VALUES (1), (2), (1 / 0)");
  // The first two rows were valid and still must go with the third.
  EXPECT_EQ(rows("SELECT count(*) FROM t"), "0");
}

TEST_F(ExecDmlInsertTest, ShortRowsWithoutColumnListFillFromDefaults) {
  // Without a column list a row may stop early: b and c take their defaults. With a list, the same
  // shortage is an error, as StatementErrors shows.
  script({"CREATE TABLE t (a int, b int DEFAULT 2, c text DEFAULT 'c')", "INSERT INTO t VALUES (1)"});
  EXPECT_EQ(rows("SELECT a, b, c FROM t"), "1,2,c");
}

TEST_F(ExecDmlInsertTest, InsertSelectSeesOnlyRowsFromBeforeTheStatement) {
  script({"CREATE TABLE t (a int)", "INSERT INTO t VALUES (1), (2)"});
  // The query reads the table it feeds. If it saw its own new rows, 11 would give 21, then 31, and
  // so on without end.
  auto r = run("INSERT INTO t SELECT a + 10 FROM t");
  EXPECT_EQ(r.row_count, 2u);
  EXPECT_EQ(rows("SELECT a FROM t ORDER BY a"), "1;2;11;12");
}

TEST_F(ExecDmlInsertTest, ResultWithAndWithoutReturning) {
  run("CREATE TABLE t (id serial PRIMARY KEY, a int)");
  auto plain = run("INSERT INTO t (a) VALUES (5), (6)");
  EXPECT_EQ(plain.command, "INSERT");
  EXPECT_TRUE(plain.columns.empty());
  EXPECT_TRUE(plain.rows.empty());
  // The count is there without RETURNING, although no rows come back.
  EXPECT_EQ(plain.row_count, 2u);
  // RETURNING sees the row as stored: after casts, serial values and under the alias.
  auto ret = run("INSERT INTO t AS x (a) VALUES ('7') RETURNING x.id, a + 1 AS next");
  ASSERT_EQ(ret.columns.size(), 2u);
  EXPECT_EQ(ret.columns[1].name, "next");
  // '7' was cast before RETURNING ran, so a + 1 is 8; the id is 3 because the first INSERT drew 1
  // and 2.
  EXPECT_EQ(result_text(ret), "3,8");
}

TEST_F(ExecDmlInsertTest, KeysAndUniqueConstraints) {
  script({"CREATE TABLE t (id int PRIMARY KEY, u int UNIQUE, v int, CONSTRAINT vu UNIQUE (v))",
          "INSERT INTO t VALUES (1, 1, 1)",
          // NULLs have no unique entry and never meet.
          "INSERT INTO t VALUES (2, NULL, NULL), (3, NULL, NULL)"});
  // Where a row breaks several constraints, the primary key is reported first, then the unique
  // constraints in table order: the first row clashes on all three, the second on u and v.
  struct Case {
    const char* sql;
    const char* message;
  } cases[] = {
      {"INSERT INTO t VALUES (1, 1, 1)", "duplicate key value violates unique constraint \"t_pkey\""},
      {"INSERT INTO t VALUES (4, 1, 1)", "duplicate key value violates unique constraint \"t_u_key\""},
      {"INSERT INTO t VALUES (4, 5, 1)", "duplicate key value violates unique constraint \"vu\""},
  };
  for (const auto& c : cases) {
    auto e = fail(c.sql);
    EXPECT_EQ(e.code, "23505") << c.sql;
    EXPECT_EQ(e.message, c.message) << c.sql;
  }
  EXPECT_EQ(fail("INSERT INTO t (u) VALUES (9)").code, "23502");  // key columns cannot be null
  EXPECT_EQ(rows("SELECT count(*) FROM t"), "3");
}

// A key met again, whether committed or put earlier by the same statement, fails the whole
// statement and leaves the rows and the index entries as they were.
TEST_F(ExecDmlInsertTest, DuplicateKeyLeavesRowsAndIndexEntriesAsTheyWere) {
  script({"CREATE TABLE t (id int PRIMARY KEY, v text)", "INSERT INTO t VALUES (1, 'a'), (2, 'b')"});
  // Adds the index to the definition alone, after rows 1 and 2 were stored. The lookups by v below
  // therefore ask for values written later.
  edit_table("t", [](TableDef& d) {
    IndexDef i;
    // Takes the next free id and moves the counter on, so that a later index cannot get the same
    // one.
    i.id = d.next_index_id++;
    i.name = "t_v";
    i.columns = {"v"};
    d.indexes.push_back(i);
  });
  run("INSERT INTO t VALUES (3, 'c')");
  // Three ways to meet a key: a committed one in a single row, a committed one after a valid row,
  // and one put by the same statement.
  for (const char* sql : {"INSERT INTO t VALUES (1, 'z')", "INSERT INTO t VALUES (4, 'z'), (2, 'z')",
                          "INSERT INTO t VALUES (5, 'z'), (5, 'y')"}) {
    auto e = fail(sql);
    EXPECT_EQ(e.code, "23505") << sql;
    EXPECT_EQ(e.message, "duplicate key value violates unique constraint \"t_pkey\"") << sql;
  }
  EXPECT_EQ(rows("SELECT id, v FROM t ORDER BY id"), "1,a;2,b;3,c");
  // Filters on the indexed column, so entries left by the failed statements would have a chance to
  // show up, which the query by id does not give them.
  EXPECT_EQ(rows("SELECT count(*) FROM t WHERE v = 'z'"), "0");
  EXPECT_EQ(rows("SELECT count(*) FROM t WHERE v = 'y'"), "0");
  EXPECT_EQ(rows("SELECT id FROM t WHERE v = 'c'"), "3");
  // Uses the id 4 and the value 'z' of a failed statement again: neither may still be taken.
  run("INSERT INTO t VALUES (4, 'z')");
  EXPECT_EQ(rows("SELECT id FROM t WHERE v = 'z'"), "4");
}

TEST_F(ExecDmlInsertTest, TableWithoutPrimaryKeyTakesIdenticalRows) {
  // With no key to compare, equal rows are kept as separate rows.
  script({"CREATE TABLE t (a int NOT NULL)", "INSERT INTO t VALUES (1), (1)"});
  fail("INSERT INTO t VALUES (NULL)");
  run("INSERT INTO t VALUES (1)");
  EXPECT_EQ(rows("SELECT count(*) FROM t"), "3");
}

TEST_F(ExecDmlInsertTest, ColumnChecks) {
  run("CREATE TABLE t (a int NOT NULL, price numeric CHECK (price > 0), v vector(3))");
  // NULL > 0 is NULL rather than false, and a CHECK fails just on false.
  run("INSERT INTO t (a, price) VALUES ('5', NULL)");  // text cast first; CHECK passes on NULL
  EXPECT_EQ(rows("SELECT a + 1 FROM t"), "6");
  struct Case {
    const char* sql;
    const char* code;
    const char* message;
  } cases[] = {
      {"INSERT INTO t (a) VALUES (NULL)", "23502",
       "null value in column \"a\" of relation \"t\" violates not-null constraint"},
      {"INSERT INTO t (a, price) VALUES (1, -1)", "23514",
       "new row for relation \"t\" violates check constraint \"t_price_check\""},
      {"INSERT INTO t (a, v) VALUES (1, '[1,2]')", "22000", "expected 3 dimensions, not 2 (column \"v\")"},
  };
  for (const auto& c : cases) {
    auto e = fail(c.sql);
    EXPECT_EQ(e.code, c.code) << c.sql;
    EXPECT_EQ(e.message, c.message) << c.sql;
  }
  auto cast = fail("INSERT INTO t (a) VALUES ('five')");
  // Searching backwards from position 0 can match at the start alone, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(cast.message.rfind("column \"a\": ", 0), 0u) << cast.message;
}

TEST_F(ExecDmlInsertTest, PrivilegeIsChecked) {
  run("CREATE TABLE t (a int)");
  // Runs as user, who has been granted nothing on the table that the admin made.
  EXPECT_EQ(fail("INSERT INTO t VALUES (1)", user).message, "permission denied for table t");
}

TEST_F(ExecDmlInsertTest, ChangeRecordsListColumnsByName) {
  script({"CREATE TABLE t (b int, a text)", "INSERT INTO t VALUES (1, 'x')"});
  auto changes = db->read_changes(0, 100);
  ASSERT_TRUE(changes.has_value());
  // Points into the vector held by changes, which has to outlive it. The log may hold other
  // operations too, so the record is picked by its op.
  const Change* insert = nullptr;
  for (const auto& c : *changes)
    if (c.op == "insert") insert = &c;
  ASSERT_NE(insert, nullptr);
  EXPECT_EQ(insert->table, "t");
  EXPECT_FALSE(insert->old_row.has_value());
  ASSERT_TRUE(insert->new_row && insert->new_row->is_object());
  const auto& members = insert->new_row->as_object().members();
  ASSERT_EQ(members.size(), 2u);
  // The table declares b before a, so finding a first shows that the order goes by name and not by
  // position.
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(members[1].key, "b");
}

TEST_F(ExecDmlInsertTest, UnsupportedForms) {
  run("CREATE TABLE t (a int PRIMARY KEY)");
  // The clause is refused outright rather than ignored.
  EXPECT_EQ(fail("INSERT INTO t OVERRIDING SYSTEM VALUE VALUES (1)").code, "0A000");
}

}  // namespace

namespace {

// A json cell nested deeper than a stored row can be read back with is refused as it is
// written, by INSERT and UPDATE alike; one as deep as reads back is stored and read.
TEST_F(ExecDmlInsertTest, AJsonCellTooDeepToReadBackIsRefused) {
  run("CREATE TABLE docs (id int PRIMARY KEY, j json)");
  // Gives 2 characters per level, so arrays(2) is [[]] and 125 levels have a length of 250.
  auto arrays = [](int levels) { return "'" + std::string(levels, '[') + std::string(levels, ']') + "'"; };
  // Each level adds 6 characters, five to open and one to close, around a single 1: 125 levels
  // make 125 * 6 + 1 = 751.
  auto objects = [](int levels) {
    std::string t = "'";
    for (int i = 0; i < levels; ++i) t += "{\"a\":";
    t += "1";
    return t + std::string(levels, '}') + "'";
  };
  run("INSERT INTO docs VALUES (1, " + arrays(125) + "), (2, " + objects(125) + ")");
  EXPECT_EQ(rows("SELECT id, length(j::text) FROM docs ORDER BY id"), "1,250;2," + std::to_string(125 * 6 + 1));
  // The last statement holds no deep literal: it wraps the stored 125 levels in one more array.
  // The limit therefore has to be applied to the computed value, not to the text of the statement.
  const std::string refused[] = {
      "INSERT INTO docs VALUES (3, " + arrays(126) + ")",
      "INSERT INTO docs VALUES (3, " + objects(127) + ")",
      "UPDATE docs SET j = " + arrays(126) + " WHERE id = 1",
      "UPDATE docs SET j = json_build_array(j) WHERE id = 2",
  };
  for (const std::string& sql : refused) {
    auto e = fail(sql);
    EXPECT_EQ(e.code, "54000") << sql;
    EXPECT_EQ(e.message, "column \"j\": a json value nested more than 125 levels deep cannot be stored") << sql;
  }
  // The same lengths as before: the refused UPDATEs left both stored cells alone, and no row 3 was
  // added.
  EXPECT_EQ(rows("SELECT id, length(j::text) FROM docs ORDER BY id"), "1,250;2," + std::to_string(125 * 6 + 1));
}

}  // namespace
