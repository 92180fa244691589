/*
 * Exercises a SQLite migration source against real database files: opening by URL, reading the
 * schema, paging through rows and writing changes back. Pure helpers for type mapping, defaults,
 * keyset conditions and time spelling are checked with tables of cases. The other tests mostly
 * build a file from an SQL script, open a source on it, call read_schema, and hand the resulting
 * SourceTable values to read_rows or write_back, so the schema has to be read first. What
 * write_back did is checked through the test file's own exec, rows and scalar helpers rather than
 * through the source. The write-back fixture shares one file, one source and one table list within
 * a test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cstdio>

#include "sqlite/sqlite_source.hpp"
#include "sqlite/sqlite_sql.hpp"
#include "sqlite/sqlite_types.hpp"
#include "sqlite_test_file.hpp"
#include "tarvik-values/datetime.hpp"

using namespace tarvik;
using namespace tarvik::migrate;
using tarvik::migrate::testing::SqliteTestFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

namespace {

// A failed open is recorded here without ending the test, because ASSERT macros cannot be used in
// a function that returns a value. Callers get null in that case and so check the pointer with
// ASSERT_TRUE before using it. The error text is streamed only on failure, so error() is not read
// from a successful result.
std::unique_ptr<SqliteSource> open_source(const SqliteTestFile& f) {
  auto s = SqliteSource::open(f.url());
  EXPECT_TRUE(s) << s.error();
  return s ? std::move(*s) : nullptr;
}

// Hands back a reference into the schema, so the schema must outlive it. A missing name throws,
// which GoogleTest reports as a failure of the running test, and callers need no check of their
// own.
const SourceTable& table_named(const SourceSchema& schema, std::string_view name) {
  auto it = std::ranges::find(schema.tables, name, &SourceTable::name);
  if (it == schema.tables.end()) throw std::runtime_error("no table " + std::string(name));
  return *it;
}

// The result points into the table's column vector and is valid only as long as that table is.
const SourceColumn& column_named(const SourceTable& t, std::string_view name) {
  auto it = std::ranges::find(t.columns, name, &SourceColumn::name);
  if (it == t.columns.end()) throw std::runtime_error("no column " + std::string(name));
  return *it;
}

// Keeps the order of the vector, so comparing the result with a list checks the order of the
// tables as well as their names.
std::vector<std::string> names_of(const std::vector<SourceTable>& tables) {
  std::vector<std::string> out;
  for (const auto& t : tables) out.push_back(t.name);
  return out;
}

// Builds the same text as printf('k%03d') in the composite key test: 7 gives "k007". The zero
// padding makes text order equal number order for values below 1000.
std::string key_text(std::size_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%03zu", i);
  return buf;
}

// value() throws on text that does not parse, so a mistyped time in a test stops it instead of
// comparing a wrong value.
Value ts(std::string_view rfc3339) { return Value::timestamp(parse_timestamp(rfc3339).value()); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Opening

TEST(SqliteSourceOpen, PathIsTheTextAfterTheSchemeUpToTheQuery) {
  struct Case {
    std::string_view url, path;
  };
  for (const Case& c : {Case{"sqlite:///data/app.db?mode=ro", "/data/app.db"}, Case{"sqlite://app.db", "app.db"},
                        Case{"file:///tmp/a%20b.db", "/tmp/a%20b.db"}, Case{"plain.db?x=1", "plain.db"},
                        Case{"sqlite://a://b", "a://b"}})
    EXPECT_EQ(sqlite_path_of_url(c.url), c.path) << c.url;
}

TEST(SqliteSourceOpen, OpensBothSchemesInAnyCaseAndIgnoresTheQuery) {
  SqliteTestFile f("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  for (const std::string& url : {"sqlite://" + f.path() + "?mode=rwc", "file://" + f.path(), "SQLite://" + f.path(),
                                 "FILE://" + f.path()}) {
    auto s = open_sql_source(url);
    ASSERT_TRUE(s) << url << ": " << s.error();
    // SQLite opens a file lazily, so a successful open alone proves little. Finding table t shows
    // that the URL led to the file built above.
    auto schema = (*s)->read_schema();
    ASSERT_TRUE(schema) << schema.error();
    EXPECT_EQ(names_of(schema->tables), std::vector<std::string>{"t"});
  }
}

TEST(SqliteSourceOpen, RelativePathIsTakenFromTheWorkingDirectory) {
  SqliteTestFile f("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(f.dir());
  auto s = open_sql_source("sqlite://app.db");
  // The working directory belongs to the whole process. It is put back before the ASSERT, which
  // would leave the function on failure and let later tests run in the wrong directory.
  std::filesystem::current_path(before);
  ASSERT_TRUE(s) << s.error();
}

TEST(SqliteSourceOpen, BadPathsGiveClearTextsAndCreateNothing) {
  SqliteTestFile f;
  const std::string missing = (f.dir() / "missing.db").string();
  const std::string junk = (f.dir() / "junk.db").string();
  // The stream is a temporary that is closed at the end of this statement, so the bytes are in the
  // file before it is opened below.
  std::ofstream(junk) << "this is a text file, not a database, and long enough to have a header page ....";

  auto r = open_sql_source("sqlite://" + missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no SQLite file at " + missing);
  // By default SQLite creates a database that does not exist, so a mistyped path would turn into
  // an empty source. The refusal must leave nothing behind.
  EXPECT_FALSE(std::filesystem::exists(missing));

  r = open_sql_source("sqlite://");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("names no SQLite file"));

  r = open_sql_source("sqlite://" + f.dir().string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot open " + f.dir().string() + ": it is a directory, not a SQLite file");

  // The open itself has to touch the content: with SQLite's lazy opening, a file that is no
  // database would otherwise be noticed at the first query, far from the URL that caused it.
  r = open_sql_source("sqlite://" + junk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot open " + junk + ": file is not a database");

  // The path after the scheme begins with "file:", which SQLite can read as a URI of its own, and
  // mode=rwc would then create the file. Here the whole text counts as a plain file name: the
  // query is cut off, the name "file:..." is not found, and nothing is created.
  r = open_sql_source("sqlite://file:" + missing + "?mode=rwc");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("no SQLite file at file:"));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// Inspection, copy and verification must never change the file they read: only write-back
// opens a connection that may write.
TEST(SqliteSourceOpen, TheReadingConnectionRefusesWrites) {
  SqliteTestFile f("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO t VALUES (1, 'a')");
  auto s = open_source(f);
  ASSERT_TRUE(s);
  auto schema = s->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  for (const char* sql : {"INSERT INTO t VALUES (2, 'b')", "DELETE FROM t", "CREATE TABLE u (x)", "DROP TABLE t"}) {
    // sqlite3_exec allocates the message, so it must be released with sqlite3_free, which accepts
    // null when no message was set.
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(s->reading_connection(), sql, nullptr, nullptr, &err), SQLITE_READONLY) << sql;
    sqlite3_free(err);
  }
  EXPECT_EQ(f.scalar("SELECT group_concat(id || name) FROM t"), "1a");

  // The same source object succeeds where its reading connection was refused, which shows that
  // write_back does not go through that connection. The values stand in column order, id then
  // name.
  auto n = s->write_back(schema->tables, {SourceChange{SourceChange::Kind::Upsert, "t", {Value::integer(2), Value::text("b")}}});
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(f.scalar("SELECT group_concat(id || name) FROM t"), "1a,2b");
}

TEST(SqliteSourceOpen, FollowingAndFencingAreRefusedWithTheirReasons) {
  SqliteTestFile f("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  auto s = open_source(f);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->start_capture().error(),
            "SQLite keeps no change log to follow: run the migration without following, with the application's writes "
            "stopped");
  const std::string fence = "a SQLite file cannot refuse writes by itself: stop the application before the cutover";
  EXPECT_EQ(s->set_read_only(true).error(), fence);
  EXPECT_EQ(s->set_read_only(false).error(), fence);
  // Reading changes is no error, unlike starting capture: it gives an empty batch whose next
  // position is the one passed in. A caller that stores the position after each batch therefore
  // keeps "pos-7".
  auto batch = s->read_changes({}, "pos-7");
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->changes.empty());
  EXPECT_EQ(batch->next, "pos-7");
}

// ---------------------------------------------------------------------------------------------
// Inspection

TEST(SqliteSourceSchema, TypeMappingTakesTheFirstMatchingRule) {
  struct Case {
    std::string_view type;
    Target target;
    std::string_view declared;
    // Nonzero only for BLOB columns, whose bytes travel as hex text. The reading and writing sides
    // need this mark to tell such text from ordinary text, as both have the Text target.
    std::uint8_t flag;
    bool issue;
  };
  // A length survives only for VARCHAR and its long form CHARACTER VARYING; NVARCHAR(10) and
  // CHAR(10) become plain TEXT. Letter case does not matter for the match, and the declared type
  // comes out in capitals.
  const Case cases[] = {
      {"", Target::Text, "TEXT", 0, true},
      {"INTEGER", Target::Int, "BIGINT", 0, false},
      {"point", Target::Int, "BIGINT", 0, false},  // holds "INT"
      {"TINYINT(1)", Target::Int, "BIGINT", 0, false},
      {"boolean", Target::Bool, "BOOLEAN", 0, false},
      {"varchar(255)", Target::Text, "VARCHAR(255)", 0, false},
      {"varchar(max)", Target::Text, "VARCHAR(MAX)", 0, false},
      {"CHARACTER VARYING(20)", Target::Text, "VARCHAR(20)", 0, false},
      {"VARCHAR", Target::Text, "TEXT", 0, false},
      {"NVARCHAR(10)", Target::Text, "TEXT", 0, false},
      {"CHAR(10)", Target::Text, "TEXT", 0, false},
      {"CLOB", Target::Text, "TEXT", 0, false},
      {"blob", Target::Text, "TEXT", kHexBlobColumn, true},
      {"REAL", Target::Float, "DOUBLE PRECISION", 0, false},
      {"double precision", Target::Float, "DOUBLE PRECISION", 0, false},
      {"FLOAT", Target::Float, "DOUBLE PRECISION", 0, false},
      {"datetime", Target::Timestamp, "TIMESTAMPTZ", 0, false},
      {"TIMESTAMP WITH TIME ZONE", Target::Timestamp, "TIMESTAMPTZ", 0, false},
      {"date", Target::Date, "DATE", 0, false},
      {"JSON", Target::Json, "JSONB", 0, false},
      {"JSONB", Target::Json, "JSONB", 0, false},
      {"STRING", Target::Numeric, "NUMERIC", 0, false},
      {"NUMERIC(10,2)", Target::Numeric, "NUMERIC", 0, false},
      {"BIT", Target::Numeric, "NUMERIC", 0, false},
  };
  for (const Case& c : cases) {
    const SqliteTypeMapping m = map_sqlite_type(c.type);
    EXPECT_EQ(m.target, c.target) << c.type;
    EXPECT_EQ(m.declared, c.declared) << c.type;
    EXPECT_EQ(m.flag, c.flag) << c.type;
    EXPECT_EQ(m.issue.has_value(), c.issue) << c.type;
  }
  // The table above checks only whether an issue exists. An undeclared type is mere information,
  // while a BLOB changes how the value looks after the copy and is a warning.
  EXPECT_EQ(map_sqlite_type("").issue->level, Level::Info);
  EXPECT_EQ(map_sqlite_type("").issue->message, "no declared type: kept as text");
  EXPECT_EQ(map_sqlite_type("BLOB").issue->level, Level::Warning);
  EXPECT_EQ(map_sqlite_type("BLOB").issue->message, "BLOB is kept as hex text (\\x\u2026)");
}

TEST(SqliteSourceSchema, DefaultsCarryLiteralsAndRefuseExpressions) {
  struct Case {
    // No value means that the column has no DEFAULT clause. The text "NULL" is a clause, but gives
    // the same result: nothing to carry over and nothing refused.
    std::optional<std::string> dflt;
    Target target;
    std::optional<std::string> expression;
    // The source text of a default that cannot be carried over, without its outer parentheses. It
    // is the text that shows up in the schema's warning, as in "default 'abc' is not carried
    // over".
    std::optional<std::string> refused;
  };
  // The target decides how a literal is written: '42' loses its quotes for an integer column, and
  // 0 gains them for a text column. In "(1) + (2)" the first parenthesis closes before the end;
  // stripping the first and last characters would leave "1) + (2", so the text stays whole and is
  // refused as an expression.
  const Case cases[] = {
      {std::nullopt, Target::Int, std::nullopt, std::nullopt},
      {"NULL", Target::Json, std::nullopt, std::nullopt},
      {"((CURRENT_TIMESTAMP))", Target::Timestamp, "now()", std::nullopt},
      {" current_timestamp ", Target::Text, "now()", std::nullopt},
      {"CURRENT_DATE", Target::Date, "CURRENT_DATE", std::nullopt},
      {"'it''s'", Target::Text, "'it''s'", std::nullopt},
      {"0", Target::Text, "'0'", std::nullopt},
      {"'2024-01-01'", Target::Date, "'2024-01-01'", std::nullopt},
      {"'abc'", Target::Int, std::nullopt, "'abc'"},
      {"-1.5e3", Target::Float, "-1.5e3", std::nullopt},
      {"'42'", Target::Int, "42", std::nullopt},
      {"(7)", Target::Numeric, "7", std::nullopt},
      {"inf", Target::Float, std::nullopt, "inf"},  // a word, no local literal
      {"0x10", Target::Int, std::nullopt, "0x10"},
      {"1", Target::Bool, "true", std::nullopt},
      {"'FALSE'", Target::Bool, "false", std::nullopt},
      {"2", Target::Bool, std::nullopt, "2"},
      {"'{}'", Target::Json, std::nullopt, "'{}'"},
      {"abc", Target::Text, std::nullopt, "abc"},
      {"(datetime('now'))", Target::Timestamp, std::nullopt, "datetime('now')"},
      // Only a matching outer pair is removed.
      {"(1) + (2)", Target::Int, std::nullopt, "(1) + (2)"},
  };
  // At most one of the two results is set: an expression that was carried over, or the text that
  // was refused.
  for (const Case& c : cases) {
    const SqliteDefault d = translate_sqlite_default(c.dflt, c.target);
    EXPECT_EQ(d.expression, c.expression) << c.dflt.value_or("<none>");
    EXPECT_EQ(d.refused, c.refused) << c.dflt.value_or("<none>");
  }
}

TEST(SqliteSourceSchema, EmptyFileHasNoTablesAndNoIssues) {
  SqliteTestFile f;
  auto s = open_source(f);
  ASSERT_TRUE(s);
  auto schema = s->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  EXPECT_EQ(schema->kind, "sqlite");
  // The version is that of the SQLite library linked into the program, not something stored in the
  // file, so even an empty database has one.
  EXPECT_EQ(schema->version, sqlite3_libversion());
  EXPECT_TRUE(schema->tables.empty());
  EXPECT_TRUE(schema->issues.empty());
  EXPECT_FALSE(schema->changeCapture);
  EXPECT_EQ(schema->changeCaptureNote,
            "SQLite keeps no change log: stop the application's writes to " + f.path() + ", then copy and switch");
}

TEST(SqliteSourceSchema, ReadsColumnsKeysIndexesForeignKeysAndFindings) {
  // The script creates its tables out of alphabetical order, so the sorted list of names checked
  // below cannot come from creation order by accident. Its odd spellings, such as the lower-case
  // check and the doubled parentheses around CURRENT_TIMESTAMP, are there to be read through.
  SqliteTestFile f(R"(
    CREATE TABLE parent (
      id INTEGER PRIMARY KEY,
      name TEXT NOT NULL UNIQUE,
      created DATETIME DEFAULT ((CURRENT_TIMESTAMP)),
      price NUMERIC(10,2) DEFAULT 0 check (price >= 0),
      flag BOOLEAN DEFAULT 1,
      doc JSON,
      photo BLOB,
      note VARCHAR(255) DEFAULT 'it''s',
      extra,
      code INT DEFAULT 'abc');
    CREATE TABLE pairs (x INT, y TEXT, PRIMARY KEY (x, y));
    CREATE UNIQUE INDEX pairs_y ON pairs (y);
    CREATE TABLE child (
      a INT, b TEXT, parent_id INTEGER,
      PRIMARY KEY (a, b),
      FOREIGN KEY (parent_id) REFERENCES parent ON DELETE CASCADE,
      FOREIGN KEY (a, b) REFERENCES pairs (x, y) ON DELETE NO ACTION ON UPDATE SET NULL);
    CREATE INDEX child_parent ON child (parent_id);
    CREATE TABLE logs (msg TEXT, at TIMESTAMP);
    CREATE INDEX logs_at ON logs (at, msg);
    CREATE INDEX logs_recent ON logs (at) WHERE at > '2024-01-01';
    CREATE INDEX logs_lower ON logs (lower(msg));
    CREATE TABLE kv (k BLOB PRIMARY KEY, v TEXT) WITHOUT ROWID;
    CREATE TABLE loose (code TEXT PRIMARY KEY, n INT);
    INSERT INTO loose VALUES (NULL, 1), (NULL, 2), ('a', 3);
    CREATE TABLE totals (id INTEGER PRIMARY KEY, a INT, twice INT GENERATED ALWAYS AS (a * 2) VIRTUAL,
                         plus INT AS (a + 1) STORED);
    CREATE VIEW v1 AS SELECT 1;
    CREATE VIEW v2 AS SELECT 2;
    CREATE TRIGGER t1 AFTER INSERT ON logs BEGIN SELECT 1; END;
    INSERT INTO parent (id, name) VALUES (1, 'a'), (2, 'b'), (3, 'c');
  )");
  auto s = open_source(f);
  ASSERT_TRUE(s);
  auto schema = s->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  EXPECT_EQ(names_of(schema->tables), (std::vector<std::string>{"child", "kv", "logs", "loose", "pairs", "parent", "totals"}));
  // SQLite computes generated columns: they are named, neither copied nor written back.
  std::vector<std::string> totals;
  for (const SourceColumn& c : table_named(*schema, "totals").columns) totals.push_back(c.name);
  EXPECT_EQ(totals, (std::vector<std::string>{"id", "a"}));

  const SourceTable& parent = table_named(*schema, "parent");
  EXPECT_EQ(parent.primaryKey, std::vector<std::string>{"id"});
  EXPECT_EQ(parent.estimatedRows, 3);
  // The CHECK on price is not parsed into the table; it shows up as a warning among the issues
  // instead.
  EXPECT_TRUE(parent.checks.empty());
  // A UNIQUE clause makes SQLite build an index with a generated name. The number is 1 because an
  // INTEGER PRIMARY KEY is the rowid itself and needs no index of its own.
  EXPECT_THAT(parent.uniques, ElementsAre(Named{"sqlite_autoindex_parent_1", {"name"}}));
  EXPECT_TRUE(parent.indexes.empty());
  struct Col {
    std::string_view name, source_type;
    Target target;
    std::string_view declared;
    bool nullable, serial;
    std::optional<std::string> dflt;
  };
  // id is not nullable although its declaration does not say NOT NULL, because it is the key. It
  // is also the one serial column here: an INTEGER column that alone forms the primary key. The
  // default of code is absent since 'abc' is no integer, and an issue reports it.
  const Col cols[] = {
      {"id", "INTEGER", Target::Int, "BIGINT", false, true, std::nullopt},
      {"name", "TEXT", Target::Text, "TEXT", false, false, std::nullopt},
      {"created", "DATETIME", Target::Timestamp, "TIMESTAMPTZ", true, false, "now()"},
      {"price", "NUMERIC(10,2)", Target::Numeric, "NUMERIC", true, false, "0"},
      {"flag", "BOOLEAN", Target::Bool, "BOOLEAN", true, false, "true"},
      {"doc", "JSON", Target::Json, "JSONB", true, false, std::nullopt},
      {"photo", "BLOB", Target::Text, "TEXT", true, false, std::nullopt},
      {"note", "VARCHAR(255)", Target::Text, "VARCHAR(255)", true, false, "'it''s'"},
      {"extra", "", Target::Text, "TEXT", true, false, std::nullopt},
      {"code", "INT", Target::Int, "BIGINT", true, false, std::nullopt},
  };
  // This must stop the test on a mismatch, since the loop below indexes both lists with the same
  // counter.
  ASSERT_EQ(parent.columns.size(), std::size(cols));
  for (std::size_t i = 0; i < std::size(cols); ++i) {
    const SourceColumn& c = parent.columns[i];
    EXPECT_EQ(c.name, cols[i].name);
    EXPECT_EQ(c.sourceType, cols[i].source_type) << c.name;
    EXPECT_EQ(c.target, cols[i].target) << c.name;
    EXPECT_EQ(c.declared, cols[i].declared) << c.name;
    EXPECT_EQ(c.nullable, cols[i].nullable) << c.name;
    EXPECT_EQ(c.serial, cols[i].serial) << c.name;
    EXPECT_EQ(c.default_, cols[i].dflt) << c.name;
    EXPECT_FALSE(c.values) << c.name;
  }
  // One entry per column, in column order. The single 1 is at index 6, which is photo, the BLOB.
  EXPECT_EQ(s->column_kinds(parent), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));

  const SourceTable& child = table_named(*schema, "child");
  EXPECT_EQ(child.primaryKey, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(column_named(child, "a").serial);  // INT, and a composite key besides
  // SQLite itself lets key columns of an ordinary table hold NULL unless they are declared
  // otherwise. The schema still reports them as not nullable, because the local key cannot hold
  // NULL.
  EXPECT_FALSE(column_named(child, "a").nullable);
  EXPECT_FALSE(column_named(child, "parent_id").serial);
  EXPECT_THAT(child.indexes, ElementsAre(Named{"child_parent", {"parent_id"}}));
  EXPECT_TRUE(child.uniques.empty());
  ASSERT_EQ(child.foreignKeys.size(), 2u);
  // Foreign keys are looked up by the table they refer to, as the order in which SQLite lists them
  // need not be the order in which they were declared. For the same reason the generated names fk0
  // and fk1 are compared as a set further down.
  const ForeignKey& to_parent = *std::ranges::find(child.foreignKeys, std::string("parent"), &ForeignKey::table);
  EXPECT_EQ(to_parent.columns, std::vector<std::string>{"parent_id"});
  // The constraint says only REFERENCES parent, with no column list. SQLite then means the primary
  // key of the parent, and the schema names that column outright.
  EXPECT_EQ(to_parent.refColumns, std::vector<std::string>{"id"});
  EXPECT_EQ(to_parent.onDelete, "CASCADE");
  EXPECT_EQ(to_parent.onUpdate, std::nullopt);
  const ForeignKey& to_pairs = *std::ranges::find(child.foreignKeys, std::string("pairs"), &ForeignKey::table);
  EXPECT_EQ(to_pairs.columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(to_pairs.refColumns, (std::vector<std::string>{"x", "y"}));
  // NO ACTION is what SQLite does by default, so writing it out gives the same empty result as
  // leaving the clause away, as onUpdate does for the other key.
  EXPECT_EQ(to_pairs.onDelete, std::nullopt);
  EXPECT_EQ(to_pairs.onUpdate, "SET NULL");
  EXPECT_THAT((std::vector{to_parent.name, to_pairs.name}), ::testing::UnorderedElementsAre("fk0", "fk1"));

  const SourceTable& pairs = table_named(*schema, "pairs");
  EXPECT_THAT(pairs.uniques, ElementsAre(Named{"pairs_y", {"y"}}));  // the key's own index is listed nowhere
  EXPECT_TRUE(pairs.indexes.empty());

  const SourceTable& logs = table_named(*schema, "logs");
  EXPECT_TRUE(logs.primaryKey.empty());
  // The columns keep the order of the index, (at, msg), not that of the table, which declares msg
  // first. The partial index and the one on lower(msg) are left out and reported as issues.
  EXPECT_THAT(logs.indexes, ElementsAre(Named{"logs_at", {"at", "msg"}}));

  const SourceTable& kv = table_named(*schema, "kv");
  EXPECT_EQ(kv.primaryKey, std::vector<std::string>{"k"});
  EXPECT_TRUE(kv.uniques.empty());
  // Like column_kinds, but with one entry per primary key column. Paging and deletes need it to
  // know that this key is bytes written as hex.
  EXPECT_EQ(s->key_kinds(kv), std::vector<std::uint8_t>{1});

  // The second field says where a finding belongs: a table, a column or index as "table.name", or
  // nothing for the file as a whole. The two NULL keys in loose are possible because SQLite
  // accepts NULL in a primary key that is neither an INTEGER key nor part of a WITHOUT ROWID
  // table. The last entry adds up two views and one trigger.
  const std::vector<Issue> expected = {
      {Level::Info, "kv", "WITHOUT ROWID table: copied as an ordinary table"},
      {Level::Warning, "kv.k", "BLOB is kept as hex text (\\x\u2026)"},
      {Level::Warning, "logs.logs_recent", "expression or partial index is not copied"},
      {Level::Warning, "logs.logs_lower", "expression or partial index is not copied"},
      {Level::Info, "logs", "no primary key: copied by position"},
      {Level::Warning, "parent.photo", "BLOB is kept as hex text (\\x\u2026)"},
      {Level::Info, "parent.extra", "no declared type: kept as text"},
      {Level::Warning, "parent.code", "default 'abc' is not carried over"},
      {Level::Warning, "parent",
       "CHECK constraints are not read from SQLite; add them in Tarvik if the application relies on them"},
      {Level::Warning, "loose",
       "2 rows hold NULL in the primary key, which a local key cannot hold: the copy stops at the first; give them "
       "keys or remove them at the source"},
      {Level::Warning, "totals.twice", "generated column: not copied; add it in Tarvik if the application reads it"},
      {Level::Warning, "totals.plus", "generated column: not copied; add it in Tarvik if the application reads it"},
      {Level::Warning, "", "3 triggers and views are not copied"},
  };
  EXPECT_THAT(schema->issues, UnorderedElementsAreArray(expected));
  // The order of the findings is otherwise left open, but the one about the whole file has to
  // close the list.
  EXPECT_EQ(schema->issues.back(), expected.back());
}

TEST(SqliteSourceSchema, CheckWarningComesFromTheLettersAnywhere) {
  // Neither a nor b has a CHECK constraint. The column name "checked" and the default text 'Check'
  // are enough to draw the warning, as the letters are searched in the CREATE statement without
  // regard to case. Table c, without those letters, draws none.
  SqliteTestFile f("CREATE TABLE a (checked INTEGER PRIMARY KEY); CREATE TABLE b (id INTEGER PRIMARY KEY, s TEXT DEFAULT 'Check');"
                   "CREATE TABLE c (id INTEGER PRIMARY KEY)");
  auto s = open_source(f);
  ASSERT_TRUE(s);
  auto schema = s->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  std::vector<std::string> objects;
  for (const Issue& i : schema->issues) objects.push_back(i.object);
  EXPECT_EQ(objects, (std::vector<std::string>{"a", "b"}));
}

// ---------------------------------------------------------------------------------------------
// Pages

TEST(SqliteSourceRows, KeysetCondition) {
  std::vector<SqliteParam> params;
  const std::vector<std::string> key = {"k1", "k\"2"};
  const std::vector<Value> after = {Value::integer(4), Value::text("\\x00ff")};
  // "After (4, 00FF)" is spelled out as a greater first column, or an equal first column and a
  // greater second one. The 4 is therefore bound twice, giving three parameters for two key
  // columns. A quote inside a column name is doubled, so k"2 cannot end its identifier early.
  EXPECT_EQ(sqlite_keyset_condition(key, after, std::vector<std::uint8_t>{0, 1}, params),
            R"(("k1" > ?) OR ("k1" = ? AND "k""2" > ?))");
  // The kind 1 of the second column turns the text \x00ff into two raw bytes bound as a BLOB. The
  // explicit length 2 is needed because the first byte is zero and would end a C string at once.
  EXPECT_EQ(params, (std::vector<SqliteParam>{std::int64_t{4}, std::int64_t{4}, SqliteBlob{std::string("\0\xff", 2)}}));
  params.clear();
  // With an empty list of kinds, the key values are bound as they are.
  EXPECT_EQ(sqlite_keyset_condition(std::vector<std::string>{"id"}, std::vector{Value::integer(42)}, {}, params), R"(("id" > ?))");
  EXPECT_EQ(params, std::vector<SqliteParam>{std::int64_t{42}});
}

TEST(SqliteSourceRows, CompositeKeyPagesFollowKeyOrderAcrossPagesOf1000) {
  // Each x gives a unique key: 61 becomes (1, 'k001') with the value 30.5. Rows are inserted in
  // random order, so reading them by rowid would not pass for key order. The table and one key
  // column have quotes in their names to test quoting in the generated SQL.
  SqliteTestFile f(R"(
    CREATE TABLE "odd ""t""" (a INT, "b""x" TEXT, v REAL, PRIMARY KEY (a, "b""x"));
    INSERT INTO "odd ""t""" SELECT x / 60, printf('k%03d', x % 60), x * 0.5
      FROM (WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < 2499) SELECT x FROM c)
      ORDER BY random();
  )");
  auto s = open_source(f);
  ASSERT_TRUE(s);
  auto schema = s->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  const SourceTable& t = schema->tables.at(0);
  std::vector<std::vector<Value>> all;
  std::optional<std::vector<Value>> last;
  std::vector<std::size_t> sizes;
  // The limit on rounds ends the test even if pages stopped advancing and the same rows came back
  // again and again.
  for (int round = 0; round < 10; ++round) {
    auto page = s->read_rows(t, last, all.size(), 1000);
    ASSERT_TRUE(page) << page.error();
    sizes.push_back(page->size());
    if (page->empty()) break;
    // The last key must be taken before the loop below moves the rows out of the page. Columns 0
    // and 1 are the key. The first page ends at row 999, (16, 'k039'), in the middle of the group
    // with a = 16, so the next page depends on the "equal first column" part of the condition.
    last = std::vector<Value>{page->back()[0], page->back()[1]};
    for (auto& row : *page) all.push_back(std::move(row));
  }
  // The short page of 500 does not end the loop; the empty page after it does.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500, 0}));
  ASSERT_EQ(all.size(), 2500u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // In key order, row i is the one made from x = i, since a is i / 60 and the padded text
    // follows i % 60. A skipped or repeated row shifts all later ones and fails here at once.
    ASSERT_EQ(all[i], (std::vector<Value>{Value::integer(static_cast<std::int64_t>(i / 60)),
                                          Value::text(key_text(i % 60)), Value::real(i * 0.5)}))
        << "row " << i;
  }
  auto count = s->count_rows(t.name);
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 2500u);
  EXPECT_EQ(s->count_rows("nope").error(), "no such table: nope");
  // The key has two columns, so a last key with one value cannot be turned into a condition and is
  // refused with an error instead of paging from a wrong place.
  EXPECT_THAT(s->read_rows(t, std::vector<Value>{Value::integer(1)}, 0, 10).error(), HasSubstr("the last copied key has 1 values"));
}

TEST(SqliteSourceRows, KeylessTablePagesByPositionInRowidOrder) {
  SqliteTestFile f(R"(
    CREATE TABLE logs (msg TEXT, n INT);
    INSERT INTO logs SELECT 'm' || x, x
      FROM (WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < 2499) SELECT x FROM c);
  )");
  auto s = open_source(f);
  ASSERT_TRUE(s);
  auto schema = s->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  std::uint64_t copied = 0;
  std::vector<std::size_t> sizes;
  for (int round = 0; round < 10; ++round) {
    // Without a key there is nothing to resume after, so the number of rows already copied is the
    // position of the next page. Column n was filled with that same number, which makes each row
    // prove its own position.
    auto page = s->read_rows(schema->tables.at(0), std::nullopt, copied, 1000);
    ASSERT_TRUE(page) << page.error();
    sizes.push_back(page->size());
    if (page->empty()) break;
    for (const auto& row : *page) {
      ASSERT_EQ(row.at(1), Value::integer(static_cast<std::int64_t>(copied)));
      ++copied;
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500, 0}));
}

// BLOB keys travel as hex text; the next page's condition must compare the decoded bytes.
TEST(SqliteSourceRows, BlobKeyPagesCompareDecodedBytes) {
  SqliteTestFile f("CREATE TABLE kv (k BLOB PRIMARY KEY, v INT) WITHOUT ROWID");
  std::string insert = "INSERT INTO kv VALUES ";
  for (int i = 0; i < 30; ++i) {
    char row[40];
    // Multiplying by 37 modulo 256 scatters the first byte without repeats, because 37 is odd: i =
    // 7 gives 259 % 256 = 3, hence X'0307'. Insertion order and key order therefore differ.
    std::snprintf(row, sizeof row, "%s(X'%02x%02x', %d)", i ? ", " : "", (i * 37) % 256, i, i);
    insert += row;
  }
  f.exec(insert);
  auto s = open_source(f);
  ASSERT_TRUE(s);
  auto schema = s->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  std::vector<std::string> keys;
  std::optional<std::vector<Value>> last;
  for (int round = 0; round < 10; ++round) {
    // With 7 rows a page, 30 keys take four full pages, one of 2 and an empty one. If the hex text
    // were bound as text, the condition would hold for every row, as SQLite sorts any BLOB after
    // any text; the first page would then repeat until the round limit, and the count below would
    // not be 30.
    auto page = s->read_rows(schema->tables.at(0), last, keys.size(), 7);
    ASSERT_TRUE(page) << page.error();
    if (page->empty()) break;
    for (const auto& row : *page) keys.push_back(row.at(0).as_text());
    last = std::vector<Value>{page->back()[0]};
  }
  ASSERT_EQ(keys.size(), 30u);
  // The keys have equal length and lower-case hex digits, so sorting their text is the same as
  // sorting their bytes.
  EXPECT_TRUE(std::ranges::is_sorted(keys));
  EXPECT_EQ(std::ranges::adjacent_find(keys), keys.end());
  EXPECT_EQ(keys.front(), "\\x0000");
}

TEST(SqliteSourceRows, TimesAreSpelledAsTheColumnAlreadySpellsThem) {
  struct Case {
    std::string_view stored, time, want;
  };
  // The sample decides the separator, the least number of fraction digits and the form of the
  // zone. Digits are added but not cut: three digits in the sample turn a whole second into .000,
  // while .000123 keeps all six. The time is written in UTC, so a sample with +02:00 yields
  // +00:00, and one with -0500 yields +0000 without the colon.
  const Case cases[] = {
      {"", "2024-05-01T12:30:00Z", "2024-05-01 12:30:00"},  // no sample: SQLite's own spelling
      {"2023-01-02 03:04:05", "2024-05-01T12:30:00.25Z", "2024-05-01 12:30:00.25"},
      {"2023-01-02 03:04:05.000", "2024-05-01T12:30:00Z", "2024-05-01 12:30:00.000"},
      {"2023-01-02 03:04:05.000", "2024-05-01T12:30:00.000123Z", "2024-05-01 12:30:00.000123"},
      {"2023-01-02T03:04:05.123Z", "2024-05-01T12:30:00Z", "2024-05-01T12:30:00.000Z"},
      {"2023-01-02T03:04:05+02:00", "2024-05-01T12:30:00Z", "2024-05-01T12:30:00+00:00"},
      {"2023-01-02 03:04:05-0500", "2024-05-01T12:30:00Z", "2024-05-01 12:30:00+0000"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(spell_time(parse_timestamp(c.time).value(), time_spelling_of(c.stored)), c.want) << c.stored;
}

// A copy resumed on a fresh source has only the local key: it is spelled as the file spells it.
TEST(SqliteSourceRows, AResumedCopyFindsATimeKeyInTheFilesSpelling) {
  SqliteTestFile f(R"(
    CREATE TABLE readings (sensor INT, at DATETIME, v REAL, PRIMARY KEY (sensor, at));
    INSERT INTO readings VALUES (1, '2024-05-01 08:00:00', 1), (1, '2024-05-01 09:00:00', 2),
      (1, '2024-05-01 10:00:00', 3), (2, '2024-05-01 08:00:00', 4);
  )");
  auto s = open_source(f);
  ASSERT_TRUE(s);
  auto schema = s->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  // No page was read from this source before, so it cannot remember how the key was spelled. Two
  // of the four rows follow (1, 09:00): the one at 10:00 for sensor 1 and the one for sensor 2,
  // with the values 3 and 4.
  auto page = s->read_rows(schema->tables.at(0), std::vector{Value::integer(1), ts("2024-05-01T09:00:00Z")}, 2, 10);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ(page->at(0).at(2), Value::real(3));
  EXPECT_EQ(page->at(1).at(2), Value::real(4));
}

// A key kept in the file's own spelling ("2024-05-01 12:30:00") sorts by that spelling: the
// next page starts after the stored key, not after the local text of its value, which would
// sort after every later time of the same day ("T" > " ") and drop them.
TEST(SqliteSourceRows, TimeKeysPageByTheirStoredText) {
  SqliteTestFile f(R"(
    CREATE TABLE readings (sensor INT, at DATETIME, v REAL, PRIMARY KEY (sensor, at));
    INSERT INTO readings VALUES (1, '2024-05-01 08:00:00', 1), (1, '2024-05-01 09:00:00', 2),
      (1, '2024-05-01 10:00:00', 3), (1, '2024-05-01 11:00:00', 4), (2, '2024-05-01 08:00:00', 5);
  )");
  auto s = open_source(f);
  ASSERT_TRUE(s);
  auto schema = s->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  std::vector<double> seen;
  std::optional<std::vector<Value>> last;
  for (int round = 0; round < 10; ++round) {
    // Pages of two end at 09:00 and at 11:00, so both boundaries after which more rows follow have
    // a time key to compare. The first lies within one day of one sensor, where a wrong spelling
    // would lose rows.
    auto page = s->read_rows(schema->tables.at(0), last, seen.size(), 2);
    ASSERT_TRUE(page) << page.error();
    if (page->empty()) break;
    for (const auto& row : *page) seen.push_back(row.at(2).as_float());
    last = std::vector<Value>{page->back()[0], page->back()[1]};
    // The key handed back for the next page is a timestamp, not text. The stored spelling is not
    // in it, so the source has to supply that itself.
    EXPECT_EQ(page->back()[1].kind(), Value::Kind::Timestamp);
  }
  EXPECT_EQ(seen, (std::vector<double>{1, 2, 3, 4, 5}));
}

TEST(SqliteSourceRows, CellsConvertByStorageClassAndTarget) {
  SqliteTestFile f(R"(
    CREATE TABLE vals (id INTEGER PRIMARY KEY, n NUMERIC, r REAL, b BOOLEAN, ts DATETIME, d DATE, j JSON,
                       bl BLOB, t TEXT, i INT, x);
    INSERT INTO vals (id) VALUES (1);
    INSERT INTO vals VALUES (2, 1.0, 2.5, 1, '2024-05-01 12:30:00+02:00', '2024-05-01', '{"a":[1,2.5]}',
                             X'00FF', X'61FF', 7, 'free');
    INSERT INTO vals VALUES (3, '12.50', 1e300, 'false', '2024-05-01T10:30Z', '2024-05-01T23:30:00-05:00', '"s"',
                             'plain', 'caf' || char(233), 7.0, 3.25);
    INSERT INTO vals VALUES (4, -0.1, -7, 0, 1.5, NULL, 'null', X'', '', -9223372036854775808, X'41');
  )");
  auto s = open_source(f);
  ASSERT_TRUE(s);
  auto schema = s->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  // The limit of three keeps row 4, whose ts is no time text, for the separate reads below.
  auto page = s->read_rows(schema->tables.at(0), std::nullopt, 0, 3);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->size(), 3u);
  // These helpers throw on text that does not parse, so an expected value cannot turn into
  // something else unnoticed.
  auto num = [](std::string_view t) { return Value::numeric(Numeric::parse(t).value()); };
  auto json = [](std::string_view t) { return Value::json(parse_json_value(t).value()); };
  // A text column takes its bytes as they are (61 FF): the runner names and replaces them.
  EXPECT_EQ((*page)[0], (std::vector<Value>{Value::integer(1), Value(), Value(), Value(), Value(), Value(), Value(),
                                            Value(), Value(), Value(), Value()}));
  // The number 1.0 in a NUMERIC column compares as 1, and 12:30 at +02:00 is the instant 10:30
  // UTC. BLOB bytes become hex text only in the BLOB column; the same storage class in the TEXT
  // column passes through unchanged.
  EXPECT_EQ((*page)[1], (std::vector<Value>{Value::integer(2), num("1"), Value::real(2.5), Value::boolean(true),
                                            ts("2024-05-01T10:30:00Z"), Value::date(parse_date("2024-05-01").value()),
                                            json(R"({"a":[1,2.5]})"), Value::text("\\x00ff"), Value::text("a\xFF"),
                                            Value::integer(7), Value::text("free")}));
  // A date column keeps the day as written: 23:30 at -05:00 is already May 2 in UTC, yet the
  // result is May 1. Text stored in a BLOB column stays plain text, and the number 3.25 in the
  // column without a type becomes text. A time without seconds is accepted.
  EXPECT_EQ((*page)[2], (std::vector<Value>{Value::integer(3), num("12.5"), Value::real(1e300), Value::boolean(false),
                                            ts("2024-05-01T10:30:00Z"), Value::date(parse_date("2024-05-01").value()),
                                            json(R"("s")"), Value::text("plain"), Value::text("caf\u00e9"),
                                            Value::integer(7), Value::text("3.25")}));
  // A REAL in a DATETIME column (a Julian day number) is no time text: it comes as the file's
  // own text, for the runner to name, and the page goes on.
  auto julian = s->read_rows(schema->tables.at(0), std::vector{Value::integer(3)}, 0, 10);
  ASSERT_TRUE(julian) << julian.error();
  EXPECT_EQ(julian->at(0).at(4), Value::text("1.5"));
  // The next read asks for the same key again and sees this change made from outside, so the
  // source does not hold on to an old state of the file between pages.
  f.exec("UPDATE vals SET ts = NULL WHERE id = 4");
  auto last = s->read_rows(schema->tables.at(0), std::vector{Value::integer(3)}, 0, 10);
  ASSERT_TRUE(last) << last.error();
  // The JSON text 'null' is a JSON value and differs from SQL NULL, which the date column gives as
  // an empty Value. An empty BLOB keeps its prefix, "\x", and so differs from empty text. The
  // smallest 64-bit integer passes without loss, and -0.1 arrives as that decimal, not as its long
  // binary expansion.
  EXPECT_EQ(last->at(0), (std::vector<Value>{Value::integer(4), num("-0.1"), Value::real(-7), Value::boolean(false),
                                             Value(), Value(), json("null"), Value::text("\\x"), Value::text(""),
                                             Value::integer(INT64_MIN), Value::text("A")}));
}

// A value its column's kind cannot hold fails no page: it comes as the file's text, which the
// runner names and replaces.
TEST(SqliteSourceRows, AValueItsKindCannotHoldComesAsTheFilesText) {
  SqliteTestFile f("CREATE TABLE docs (id INTEGER PRIMARY KEY, body JSON); INSERT INTO docs VALUES (1, '{oops')");
  auto s = open_source(f);
  ASSERT_TRUE(s);
  auto schema = s->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  auto page = s->read_rows(schema->tables.at(0), std::nullopt, 0, 1000);
  ASSERT_TRUE(page) << page.error();
  // The kind of the cell is the signal: text in a JSON column tells the caller that the value
  // could not be converted.
  EXPECT_EQ(page->at(0), (std::vector<Value>{Value::integer(1), Value::text("{oops")}));
}

// ---------------------------------------------------------------------------------------------
// Write-back

class SqliteWriteBack : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so changes made by one test do not reach the
  // next. The tables cover the ways a row is found again: by an integer key, a composite key, a
  // BLOB key, or, in bag, by its content alone, with two equal rows.
  SqliteWriteBack()
      : file_(R"(
          CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, photo BLOB, price NUMERIC, at DATETIME);
          CREATE TABLE pair (a INT, b TEXT, v TEXT, PRIMARY KEY (a, b));
          CREATE TABLE bag (x);
          CREATE TABLE kv (k BLOB PRIMARY KEY, v INT) WITHOUT ROWID;
          INSERT INTO kv VALUES (X'00FF', 1), (X'01', 2);
          INSERT INTO items VALUES (1, 'one', NULL, 1, NULL), (2, 'two', NULL, 2, NULL);
          INSERT INTO pair VALUES (1, 'a', 'p'), (1, 'b', 'q'), (2, 'a', 'r');
          INSERT INTO bag VALUES (1), (1), (2);
        )") {
    source_ = open_source(file_);
    auto schema = source_->read_schema();
    EXPECT_TRUE(schema) << schema.error();
    // The tables are copied out because the schema is local to the constructor, while the tests
    // pass them to write_back later.
    if (schema) tables_ = schema->tables;
  }

  // Gives the content of the four tables as one text, so that a single comparison shows whether
  // anything changed. typeof and hex tell a real BLOB from text that merely looks like one. The
  // "--" line closes a table even when it is empty, so rows cannot seem to belong to its
  // neighbour.
  std::string dump() const {
    std::string out;
    for (const char* sql : {"SELECT id, name, typeof(photo), hex(photo), price, at FROM items ORDER BY id",
                            "SELECT a, b, v FROM pair ORDER BY a, b", "SELECT x FROM bag ORDER BY rowid",
                            "SELECT hex(k), v FROM kv ORDER BY k"}) {
      for (const auto& row : file_.rows(sql)) {
        for (const auto& cell : row) out += cell + "|";
        out += "\n";
      }
      out += "--\n";
    }
    return out;
  }

  // The values cover the table's columns in their declared order.
  static SourceChange upsert(std::string table, std::vector<Value> v) {
    return {SourceChange::Kind::Upsert, std::move(table), std::move(v)};
  }
  // For a table with a key, the values are those of the key columns in key order; for a table
  // without one, they are the whole row.
  static SourceChange del(std::string table, std::vector<Value> v) {
    return {SourceChange::Kind::Delete, std::move(table), std::move(v)};
  }
  static SourceChange truncate(std::string table) { return {SourceChange::Kind::Truncate, std::move(table), {}}; }

  // Members are built in this order and destroyed in reverse, so the file exists before the
  // constructor opens the source on it, and the source is gone before the file object is.
  SqliteTestFile file_;
  std::unique_ptr<SqliteSource> source_;
  std::vector<SourceTable> tables_;
};

TEST_F(SqliteWriteBack, UpsertsDeletesAndTruncatesInOrder) {
  // Hex text becomes a BLOB only if it decodes: \x00ff is stored as two bytes, while \x0, with an
  // odd digit count, and \xZZ are stored as the text they are. The order matters for bag, where
  // the row added after the truncate must survive it.
  const std::vector<SourceChange> changes = {
      upsert("items", {Value::integer(1), Value::text("uno"), Value::text("\\x00ff"),
                       Value::numeric(Numeric::parse("9.50").value()), ts("2024-05-01T10:30:00Z")}),
      upsert("items", {Value::integer(3), Value::text("three"), Value::text("\\x0"), Value(), Value()}),
      upsert("items", {Value::integer(4), Value::text("four"), Value::text("\\xZZ"), Value::real(0.25), Value()}),
      upsert("elsewhere", {Value::integer(1)}),
      del("pair", {Value::integer(1), Value::text("b")}),
      del("pair", {Value::integer(9), Value::text("none")}),
      truncate("bag"),
      upsert("bag", {Value::text("again")}),
      del("kv", {Value::text("\\x00ff")}),  // a BLOB key given as hex text
  };
  auto n = source_->write_back(tables_, changes);
  ASSERT_TRUE(n) << n.error();
  // Nine changes are given and one is skipped. The delete of (9, 'none') finds no row but counts,
  // so the number is of changes applied, not of rows touched.
  EXPECT_EQ(*n, 8u);  // the change for a table not listed is skipped and not counted
  // The time is written with a space and no zone because the column holds only NULLs, which leaves
  // no sample to copy. The numeric 9.50 is stored as a number and reads back as 9.5.
  EXPECT_EQ(dump(),
            "1|uno|blob|00FF|9.5|2024-05-01 10:30:00|\n"
            "2|two|null||2|NULL|\n"
            "3|three|text|5C7830|NULL|NULL|\n"
            "4|four|text|5C785A5A|0.25|NULL|\n"
            "--\n"
            "1|a|p|\n"
            "2|a|r|\n"
            "--\n"
            "again|\n"
            "--\n"
            "01|2|\n"
            "--\n");
}

// Rows go back as Tarvik holds them: the file's triggers on the tables written (a REPLACE
// fires the insert ones again) neither fire nor are lost, also when the write-back fails.
TEST_F(SqliteWriteBack, TheFilesTriggersNeitherFireNorGo) {
  // Either trigger would leave a trace: the first adds a row to audit, the second renames the item
  // to x. The second has quotes in its name, so handling it takes proper quoting. Both are created
  // after the fixture read the schema, so write_back must find them in the file itself.
  file_.exec("CREATE TABLE audit (what TEXT);"
             "CREATE TRIGGER items_in AFTER INSERT ON items BEGIN INSERT INTO audit VALUES ('in ' || new.id); END;"
             "CREATE TRIGGER \"items \"\"up\"\"\" AFTER UPDATE ON items BEGIN UPDATE items SET name = 'x' WHERE id = new.id; END;");
  const std::string triggers = "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name";
  const auto before = file_.rows(triggers);
  ASSERT_EQ(before.size(), 2u);
  auto n = source_->write_back(tables_, {upsert("items", {Value::integer(1), Value::text("uno"), Value(), Value(), Value()}),
                                         upsert("items", {Value::integer(5), Value::text("five"), Value(), Value(), Value()})});
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(file_.scalar("SELECT count(*) FROM audit"), "0");
  EXPECT_EQ(file_.scalar("SELECT group_concat(name, ',') FROM (SELECT name FROM items ORDER BY id)"), "uno,two,five");
  // The stored SQL text is compared too, so a trigger that came back under its name but with other
  // text would be noticed.
  EXPECT_EQ(file_.rows(triggers), before);

  // The first change is valid and the second breaks NOT NULL on name, so the failure comes when a
  // row has already been written. Item 6 must vanish with it, leaving the three items 1, 2 and 5.
  auto failed = source_->write_back(tables_, {upsert("items", {Value::integer(6), Value::text("six"), Value(), Value(), Value()}),
                                              upsert("items", {Value::integer(7), Value(), Value(), Value(), Value()})});
  ASSERT_FALSE(failed);
  EXPECT_EQ(file_.rows(triggers), before);
  EXPECT_EQ(file_.scalar("SELECT count(*) FROM items"), "3");
}

TEST_F(SqliteWriteBack, AKeylessDeleteRemovesOneOfItsTwins) {
  file_.exec("INSERT INTO bag VALUES (NULL), (NULL)");
  // The rows are 1, 1, 2, NULL, NULL. Deleting 1 takes one of its two copies. Deleting NULL must
  // match as well, which a plain "=" in SQL would not do, and 7 matches nothing. That leaves 1, 2
  // and NULL.
  auto n = source_->write_back(tables_, {del("bag", {Value::integer(1)}), del("bag", {Value()}), del("bag", {Value::integer(7)})});
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(file_.scalar("SELECT group_concat(coalesce(x, 'null'), ',') FROM (SELECT x FROM bag ORDER BY rowid)"), "1,2,null");
}

TEST_F(SqliteWriteBack, AFailingChangeLeavesTheFileAsItWas) {
  const std::string before = dump();
  // Two good changes to different tables come before the bad one, so an unchanged dump shows that
  // the whole list is one transaction.
  auto n = source_->write_back(tables_, {upsert("items", {Value::integer(5), Value::text("five"), Value(), Value(), Value()}),
                                         del("pair", {Value::integer(1), Value::text("a")}),
                                         upsert("items", {Value::integer(6), Value(), Value(), Value(), Value()})});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "NOT NULL constraint failed: items.name");
  EXPECT_EQ(dump(), before);

  // Too few values for the statement: refused the same way.
  n = source_->write_back(tables_, {truncate("pair"), upsert("items", {Value::integer(7), Value::text("seven")})});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "wrong number of parameters: 2 given, the statement holds 5");
  EXPECT_EQ(dump(), before);

  // No transaction was left open: the next write-back commits.
  n = source_->write_back(tables_, {truncate("bag")});
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(file_.scalar("SELECT count(*) FROM bag"), "0");
}

TEST_F(SqliteWriteBack, NothingToWriteCommitsAnEmptyTransaction) {
  const std::string before = dump();
  // An empty list and a list that names only an unknown table come to the same end: success with a
  // count of zero.
  for (const auto& changes : {std::vector<SourceChange>{}, std::vector<SourceChange>{truncate("elsewhere")}}) {
    auto n = source_->write_back(tables_, changes);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 0u);
  }
  EXPECT_EQ(dump(), before);
}

// Applications often keep their file in WAL mode and stay connected: the rows still in the
// write-ahead log are read, and write-back reaches the same file.
TEST(SqliteSourceOpen, ReadsAndWritesBackAFileInWalMode) {
  SqliteTestFile f("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                   "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'a'), (2, 'b')");
  // The test file object keeps its connection open and automatic checkpoints are off, so the rows
  // stay in the log. Closing the last connection would normally move them into the main file and
  // remove the log, and the test would then prove nothing; hence the ASSERT.
  ASSERT_TRUE(std::filesystem::exists(f.path() + "-wal"));
  auto s = open_source(f);
  ASSERT_TRUE(s);
  auto schema = s->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  auto page = s->read_rows(schema->tables.at(0), std::nullopt, 0, 1000);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->size(), 2u);
  auto n = s->write_back(schema->tables, {SourceChange{SourceChange::Kind::Delete, "t", {Value::integer(1)}}});
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(f.scalar("SELECT group_concat(v) FROM t"), "b");
  // This count goes through the reading connection opened before the write-back, which shows that
  // it sees what was committed since.
  EXPECT_EQ(*s->count_rows("t"), 1u);
}

// Times in a file keep their spelling on the way back, so that a time key finds its row: an
// upsert replaces it instead of adding a twin, and a delete removes it.
TEST(SqliteWriteBackTimes, TimeKeysFindTheirRows) {
  SqliteTestFile f(R"(
    CREATE TABLE readings (sensor INT, at DATETIME, v REAL, PRIMARY KEY (sensor, at));
    INSERT INTO readings VALUES (1, '2024-05-01 08:00:00', 1), (1, '2024-05-01 09:00:00', 2);
    CREATE TABLE events (at TIMESTAMP PRIMARY KEY, what TEXT);
    INSERT INTO events VALUES ('2024-05-01T08:00:00.000Z', 'start');
  )");
  auto s = open_source(f);
  ASSERT_TRUE(s);
  auto schema = s->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  // The two tables spell their times differently, with a space and no zone in readings, with "T",
  // milliseconds and "Z" in events. The same instant, 08:00 UTC, must therefore be written in two
  // ways for each upsert to hit its existing row.
  auto n = s->write_back(
      schema->tables,
      {SourceChange{SourceChange::Kind::Upsert, "readings", {Value::integer(1), ts("2024-05-01T08:00:00Z"), Value::real(10)}},
       SourceChange{SourceChange::Kind::Delete, "readings", {Value::integer(1), ts("2024-05-01T09:00:00Z")}},
       SourceChange{SourceChange::Kind::Upsert, "events", {ts("2024-05-01T08:00:00Z"), Value::text("begin")}},
       SourceChange{SourceChange::Kind::Upsert, "events", {ts("2024-05-01T09:00:00.5Z"), Value::text("later")}}});
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(f.rows("SELECT sensor, at, v FROM readings"),
            (std::vector<std::vector<std::string>>{{"1", "2024-05-01 08:00:00", "10.0"}}));
  // The new row follows its neighbour's spelling: half a second given as .5 is stored as .500Z.
  // Having two rows rather than three shows that the first upsert replaced 'start'.
  EXPECT_EQ(f.rows("SELECT at, what FROM events ORDER BY at"),
            (std::vector<std::vector<std::string>>{{"2024-05-01T08:00:00.000Z", "begin"},
                                                    {"2024-05-01T09:00:00.500Z", "later"}}));
}
