// Database verification over rows and entries written behind the statement layer's back.

#include <gtest/gtest.h>

#include "sql_fixture.hpp"
#include "tarvik-storage/backup.hpp"
#include "tarvik-storage/data_keys.hpp"
#include "tarvik-storage/database_file.hpp"

namespace tarvik::core::testing {
namespace {

// Tests database verification by writing rows, index entries and graph nodes straight into
// storage, past the statements that would normally keep them consistent, and comparing the issues
// reported. A damage test builds its tables with run(), forms storage keys from the table's id,
// commits the damage through put_raw() or a transaction of its own, and then matches the flattened
// issues in the order they are reported. Sound databases, plain and encrypted, are verified too
// and must give no issues.
Value I(std::int64_t i) { return Value::integer(i); }

class Verify : public SqlTest {
 protected:
  // Writes raw "data" pairs in one commit, as damage would leave them.
  void put_raw(const std::vector<std::pair<std::string, std::string>>& pairs) {
    // A failed assertion in here leaves this helper, not the calling test, and the pairs are then
    // not committed.
    StorageTx tx = StorageTx::direct(db->store().begin_write().value(), db->cipher());
    for (const auto& [k, v] : pairs) ASSERT_TRUE(tx.put_data(k, v));
    ASSERT_TRUE(std::move(tx).commit());
  }
  std::uint32_t table_id(const std::string& name) {
    StorageTx tx = db->begin_snapshot().value();
    return load_table_def(tx, name).value().value().id;
  }
  // Nothing ties pk to the row later stored under the key, which is how a test can put a row under
  // a key that is not its own.
  std::string row_key_of(const std::string& table, std::vector<Value> pk) {
    std::string key = table_rows_prefix(table_id(table));
    EXPECT_TRUE(encode_key_values(pk, key));
    return key;
  }
  // A run that fails outright is recorded as a test failure and gives an empty report, so callers
  // can read the result without checking it. A test that expects the run to fail calls
  // db->verify() itself.
  VerifyReport verify() {
    auto r = db->verify();
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : VerifyReport{};
  }
  // One string per issue lets a single vector comparison check text, number and order together.
  static std::vector<std::string> details(const VerifyReport& r) {
    std::vector<std::string> out;
    for (const auto& i : r.issues) out.push_back(i.table + "|" + i.kind + "|" + i.detail);
    return out;
  }
};

TEST_F(Verify, ASoundDatabaseCountsWhatItRead) {
  auto empty = verify();
  EXPECT_TRUE(empty.issues.empty());
  EXPECT_EQ(empty.tables, 0u);
  run("CREATE TABLE p (id int PRIMARY KEY, code text UNIQUE)");
  run("CREATE TABLE c (id int PRIMARY KEY, p int REFERENCES p(id), x int CHECK (x > 0), f float)");
  run("INSERT INTO p VALUES (1, 'a'), (2, 'b')");
  // The second row has a null reference and a null under CHECK (x > 0); neither is a violation in
  // SQL, so neither may be reported.
  run("INSERT INTO c VALUES (1, 1, 5, 1.5), (2, NULL, NULL, 2.0)");
  auto r = verify();
  EXPECT_TRUE(r.issues.empty()) << ::testing::PrintToString(details(r));
  EXPECT_EQ(r.tables, 2u);
  EXPECT_EQ(r.rows, 4u);
  EXPECT_EQ(r.index_entries, 2u);  // p's unique entries
}

// Stored expressions find the stored functions they call, as statements do, so such a
// database verifies and so backs up; a row its CHECK would refuse is still found.
TEST_F(Verify, ChecksAndIndexesThatCallStoredFunctions) {
  run("CREATE FUNCTION positive(x int) RETURNS bool AS $$ SELECT x > 0 $$");
  run("CREATE FUNCTION folded(s text) RETURNS text LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN RETURN lower(s); END $$");
  run("CREATE TABLE t (id int PRIMARY KEY, a int CHECK (positive(a)), s text)");
  run("CREATE INDEX t_folded ON t (folded(s))");
  run("INSERT INTO t VALUES (1, 5, 'Ab'), (2, 7, 'cD')");
  auto r = verify();
  EXPECT_TRUE(r.issues.empty()) << ::testing::PrintToString(details(r));
  EXPECT_EQ(r.index_entries, 2u);
  auto m = create_backup(*db, dir.path / "copy.tarvik");
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_TRUE(m->verified);
  // One raw row causes both issues: -1 fails the check, and no entry was written for it in
  // t_folded.
  put_raw({{row_key_of("t", {I(3)}), encode_row(std::vector<Value>{I(3), I(-1), Value::text("x")})}});
  EXPECT_EQ(details(verify()), (std::vector<std::string>{"t|check|a row violates t_a_check",
                                                         "t|index|t_folded is missing 1 entries"}));
}

// An encrypted database's rows are sealed in the store: verification reads them opened, so
// such a database verifies clean, backs up and restores under its key.
TEST_F(Verify, AnEncryptedDatabaseVerifiesBacksUpAndRestores) {
  Key32 key{};
  key[5] = 9;
  // Holds the encrypted file, its backup and the restored copy, apart from the fixture's own
  // database.
  TempDir other;
  auto enc = init_database_file(other.file("enc.tarvik"), key, sql_statement_engine()).value();
  for (std::string sql : {"CREATE TABLE t (id int PRIMARY KEY, name text UNIQUE, n int CHECK (n > 0))",
                          "CREATE INDEX t_n ON t (n)", "INSERT INTO t VALUES (1, 'one', 5), (2, 'two', 7)"})
    ASSERT_TRUE(enc->run_sql(admin, sql)) << sql;
  auto r = enc->verify();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->issues.empty()) << ::testing::PrintToString(details(*r));
  EXPECT_EQ(r->rows, 2u);
  // Two rows with an entry each in two indexes: the unique one on name, and t_n.
  EXPECT_EQ(r->index_entries, 4u);
  auto m = create_backup(*enc, other.path / "copy.tarvik");
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->rows, 2u);
  EXPECT_TRUE(m->encrypted);
  // The backup is still encrypted, so restoring it takes the key the database was created with.
  auto restored = restore_backup(other.path / "copy.tarvik", other.path / "target.tarvik", key, sql_statement_engine());
  EXPECT_TRUE(restored.has_value()) << restored.error().message;
}

TEST_F(Verify, DamageIsReportedByKind) {
  run("CREATE TABLE p (id int PRIMARY KEY, code text UNIQUE)");
  run("CREATE TABLE c (id int PRIMARY KEY, p int REFERENCES p(id), x int NOT NULL CHECK (x > 0), f float)");
  run("INSERT INTO p VALUES (1, 'a'), (2, 'b')");
  const std::uint32_t pid = table_id("p");
  // An integer in a float column, a null in a NOT NULL column, a failing CHECK, a reference to
  // no row, a row under the wrong key, a duplicate unique value, an entry of a dropped index.
  put_raw({
      {row_key_of("c", {I(1)}),
       encode_row(std::vector<Value>{I(1), I(1), I(-1),
                                     I(3)})},
      {row_key_of("c", {I(2)}),
       encode_row(std::vector<Value>{I(2), I(9), Value(), Value::real(2.0)})},
      {row_key_of("c", {I(7)}),
       encode_row(std::vector<Value>{I(3), Value(), I(1), Value::real(1.0)})},
      {row_key_of("p", {I(3)}),
       encode_row(std::vector<Value>{I(3), Value::text("a")})},
      {index_prefix(pid, 40) + "x", "k"},
      {index_prefix(pid, 41) + "x", "k"},
  });
  // Issues for c follow its row keys 1, 2 and 7. Row 2 gives two of them, and its null x counts as
  // not null but not as a failed check. The row under key 7 carries id 3. In p, the new 'a'
  // repeats row 1's value. Stray entries were written under 40 and 41, yet one line is expected,
  // naming 40.
  EXPECT_EQ(details(verify()),
            (std::vector<std::string>{
                "c|type|column f holds int instead of float",
                "c|check|a row violates c_x_check",
                "c|not null|column x is null",
                "c|foreign key|c_p_fkey: no p row has (9)",
                "c|primary key|a row is stored under a key that does not match its primary key",
                "p|unique|duplicate values under p_code_key",
                "p|index|entries remain for dropped index 40",
            }));
}

TEST_F(Verify, SecondaryIndexEntriesAreCheckedAgainstTheRows) {
  run("CREATE TABLE t (id int PRIMARY KEY, a int, b text)");
  run("INSERT INTO t VALUES (1, 10, 'x'), (2, 20, 'y'), (3, 30, 'z')");
  run("CREATE INDEX t_a ON t (a)");
  run("CREATE INDEX t_b ON t (lower(b)) WHERE a > 10");
  EXPECT_TRUE(verify().issues.empty());
  const std::uint32_t id = table_id("t");
  // An entry's key is the index prefix, the encoded value and then the whole row key; its stored
  // value is the row key again. Damage can therefore hit either the key or the value.
  auto entry = [&](std::uint32_t index, Value v, const std::string& row) {
    std::string key = index_prefix(id, index);
    EXPECT_TRUE(encode_key_values(std::vector<Value>{std::move(v)}, key));
    return key + row;
  };
  const std::string r1 = row_key_of("t", {I(1)}), r2 = row_key_of("t", {I(2)});
  StorageTx tx = StorageTx::direct(db->store().begin_write().value(), db->cipher());
  // Index 1 is t_a and index 2 is t_b, in order of creation. Row 2 has a = 20, so this key is
  // exactly its entry in t_a.
  ASSERT_TRUE(tx.delete_data(entry(1, I(20), r2)));                            // missing
  ASSERT_TRUE(tx.put_data(entry(1, I(10), r1), r2));                           // the wrong row
  // The value 'x' is right for row 1, but its a is 10 and the index takes a > 10, so the predicate
  // alone makes this entry wrong.
  ASSERT_TRUE(tx.put_data(entry(2, Value::text("x"), r1), r1));               // excluded by the predicate
  ASSERT_TRUE(std::move(tx).commit());
  EXPECT_EQ(details(verify()), (std::vector<std::string>{
                                   "t|index|t_a is missing 1 entries",
                                   "t|index|t_a has 1 entries pointing at the wrong row",
                                   "t|index|t_b has 1 entries with no row",
                               }));
}

// The graph's nodes are checked against the rows with a vector: one lost is a row no search
// finds, and a cut node ends the run as it would end a search.
TEST_F(Verify, HnswNodesAreCheckedAgainstTheRowsWithAVector) {
  run("CREATE TABLE t (id int PRIMARY KEY, v vector(2))");
  run("CREATE INDEX t_v ON t USING hnsw (v)");
  run("INSERT INTO t VALUES (1, '[1,0]'), (2, '[0,1]'), (3, '[1,1]'), (4, NULL)");
  auto sound = verify();
  EXPECT_TRUE(sound.issues.empty()) << ::testing::PrintToString(details(sound));
  EXPECT_EQ(sound.index_entries, 3u);
  // The added n narrows the index's prefix to its node records: three here, since row 4 has no
  // vector.
  const std::string nodes = vector_index_prefix(table_id("t"), 1) + "n";
  // Kept in memory so that the node deleted below can be put back later in damaged form.
  std::vector<KeyValue> stored;
  {
    StorageTx tx = db->begin_snapshot().value();
    stored = tx.collect_data_prefix(nodes).value();
  }
  ASSERT_EQ(stored.size(), 3u);
  {
    StorageTx tx = StorageTx::direct(db->store().begin_write().value(), db->cipher());
    ASSERT_TRUE(tx.delete_data(stored[0].first));
    ASSERT_TRUE(std::move(tx).commit());
  }
  EXPECT_EQ(details(verify()), (std::vector<std::string>{"t|index|t_v holds 2 vectors for 3 rows with one"}));
  // The lost node returns with its first six bytes only. This time the result is an error and not
  // a report with an issue, which is why verify() is called on the database directly.
  put_raw({{stored[0].first, stored[0].second.substr(0, 6)}});
  auto cut = db->verify();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, "XX001");
}

TEST_F(Verify, AnUndecodableRowIsLeftOutAndADefinitionThatNoLongerCompilesStopsItsTable) {
  run("CREATE TABLE t (id int PRIMARY KEY)");
  run("CREATE TABLE u (id int PRIMARY KEY)");
  run("INSERT INTO t VALUES (1)");
  run("INSERT INTO u VALUES (1)");
  // The key is a proper one for id 2; it is the stored bytes that do not form a row.
  put_raw({{row_key_of("t", {I(2)}), "\xff\xfe"}});
  change_table("u", [](TableDef& def) { def.checks.push_back(CheckDef{"broken", "id >>> ("}); });
  auto r = verify();
  ASSERT_EQ(r.issues.size(), 2u) << ::testing::PrintToString(details(r));
  // Table and kind are joined without a separator: "trow" is kind row in table t, and
  // "udefinition" below is kind definition in table u.
  EXPECT_EQ(r.issues[0].table + r.issues[0].kind, "trow");
  EXPECT_TRUE(r.issues[0].detail.starts_with("row cannot be decoded: ")) << r.issues[0].detail;
  EXPECT_EQ(r.issues[1].table + r.issues[1].kind, "udefinition");
  EXPECT_TRUE(r.issues[1].detail.starts_with("stored expressions do not compile: ")) << r.issues[1].detail;
  EXPECT_EQ(r.rows, 1u);  // t's good row; u's rows are not read
}

TEST_F(Verify, IssuesStopAtAThousandWhileRowsAreStillCounted) {
  run("CREATE TABLE t (id int PRIMARY KEY, x int NOT NULL)");
  std::vector<std::pair<std::string, std::string>> rows;
  // Each row has a null in the NOT NULL column x, so 1200 rows would give 1200 issues, 200 over
  // the limit.
  for (std::int64_t i = 0; i < 1200; ++i)
    rows.emplace_back(row_key_of("t", {I(i)}), encode_row(std::vector<Value>{I(i), Value()}));
  put_raw(rows);
  auto r = verify();
  EXPECT_EQ(r.issues.size(), 1000u);
  // Reaching the limit must not end the scan early: the row count still covers the whole table.
  EXPECT_EQ(r.rows, 1200u);
}

}  // namespace
}  // namespace tarvik::core::testing
