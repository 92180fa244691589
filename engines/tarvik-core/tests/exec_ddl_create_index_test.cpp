// CREATE INDEX and DROP INDEX through the statement layer: the records they write, the
// entries every later write keeps, and the access paths the planner takes through them.

#include "ddl_test_util.hpp"
#include "tarvik-storage/data_keys.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

class CreateIndex : public DdlTest {
 protected:
  std::vector<std::string> plan(const std::string& sql) {
    std::vector<std::string> lines;
    for (const auto& row : run("EXPLAIN " + sql).rows) lines.push_back(row.at(0).to_text());
    return lines;
  }
  std::string rows(const std::string& sql) {
    std::string out;
    for (const auto& row : run(sql).rows) {
      if (!out.empty()) out += "; ";
      for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "," : "") + (row[i].is_null() ? "NULL" : row[i].to_text());
    }
    return out;
  }
  std::size_t entries(const std::string& table, const std::string& index) {
    TableDef def = this->table(table);
    auto it = std::find_if(def.indexes.begin(), def.indexes.end(), [&](const IndexDef& i) { return i.name == index; });
    EXPECT_NE(it, def.indexes.end()) << index;
    auto tx = db->begin_snapshot().value();
    return tx.scan_data_prefix(index_prefix(def.id, it->id)).value().size();
  }
  void expect_consistent() {
    auto r = db->verify();
    ASSERT_TRUE(r) << r.error().message;
    for (const auto& i : r->issues) ADD_FAILURE() << i.table << " " << i.kind << " " << i.detail;
  }
};

std::string opt(const std::optional<std::string>& s) { return s ? *s : "-"; }
std::string types(const std::vector<std::optional<DataType>>& ts) {
  std::string out;
  for (const auto& t : ts) out += (out.empty() ? "" : ",") + (t ? std::string(type_name(*t)) : "none");
  return out;
}
std::string list(const std::vector<std::string>& xs) {
  std::string out;
  for (const auto& x : xs) out += (out.empty() ? "" : ",") + x;
  return out;
}

TEST_F(CreateIndex, RecordsKeysExpressionsAndPredicates) {
  struct Case {
    std::string sql, name, columns, exprs, expr_types, predicate, include;
  };
  const std::vector<Case> cases = {
      {"CREATE INDEX ON t (a, b)", "t_a_b_idx", "a,b", "", "", "-", ""},
      {"CREATE INDEX ON t (lower(email))", "t_lower_idx", "email", "lower(email)", "text", "-", ""},
      {"CREATE INDEX ON t ((a + b))", "t_expr_idx", "a,b", "a + b", "int", "-", ""},
      {"CREATE INDEX ON t (a) WHERE b > 0", "t_a_idx", "a", "", "", "b > 0", ""},
      {"CREATE INDEX ON t (lower(email)) WHERE b > 0", "t_lower_idx", "email,b", "lower(email)", "text", "b > 0", ""},
      {"CREATE INDEX ON t (a, lower(email))", "t_a_lower_idx", "a,email", "a,lower(email)", "none,text", "-", ""},
      {"CREATE INDEX ON t ((a / 0))", "t_expr_idx", "a", "a / 0", "none", "-", ""},
      {"CREATE INDEX ix ON t USING hash (A) INCLUDE (b, email)", "ix", "a", "", "", "-", "b,email"},
      {"CREATE INDEX ON t (b) WHERE t.a IS NOT NULL", "t_b_idx", "b", "", "", "a IS NOT NULL", ""},
  };
  for (const auto& c : cases) {
    run("DROP TABLE IF EXISTS t");
    run("CREATE TABLE t (id int PRIMARY KEY, a int, b int, email text)");
    run(c.sql);
    auto def = table("t");
    ASSERT_EQ(def.indexes.size(), 1u) << c.sql;
    const IndexDef& i = def.indexes[0];
    EXPECT_EQ(i.name, c.name) << c.sql;
    EXPECT_EQ(list(i.columns), c.columns) << c.sql;
    EXPECT_EQ(list(i.exprs), c.exprs) << c.sql;
    EXPECT_EQ(types(i.expr_types), c.expr_types) << c.sql;
    EXPECT_EQ(opt(i.predicate), c.predicate) << c.sql;
    EXPECT_EQ(list(i.include), c.include) << c.sql;
    EXPECT_EQ(i.id, 1u) << c.sql;
    EXPECT_EQ(def.next_index_id, 2u) << c.sql;
  }
}

// A column named by a keyword is written in quotes in the stored expression, so that the
// index's entries can be computed from it again.
TEST_F(CreateIndex, KeywordColumnsInExpressionsAndPredicates) {
  run("CREATE TABLE t (id int PRIMARY KEY, \"select\" int, \"from\" int, \"Mixed\" text)");
  run("INSERT INTO t VALUES (1, 1, 10, 'A'), (2, -2, 20, 'b')");
  run("CREATE INDEX t_e ON t ((\"select\" + 1))");
  run("CREATE INDEX t_p ON t (\"from\") WHERE \"select\" > 0");
  run("CREATE UNIQUE INDEX t_u ON t (lower(\"Mixed\"), \"from\")");
  auto def = table("t");
  ASSERT_EQ(def.indexes.size(), 2u);
  EXPECT_EQ(list(def.indexes[0].exprs), "\"select\" + 1");
  EXPECT_EQ(opt(def.indexes[1].predicate), "\"select\" > 0");
  run("INSERT INTO t VALUES (3, 5, 30, 'C')");
  EXPECT_EQ(fail("INSERT INTO t VALUES (4, 0, 30, 'c')").code, "23505");
  EXPECT_EQ(plan("SELECT id FROM t WHERE \"select\" + 1 = 6").at(1), "-> Index scan on t using t_e (\"select\" + 1 = 6)");
  EXPECT_EQ(rows("SELECT id FROM t WHERE \"select\" + 1 = 6"), "3");
  EXPECT_EQ(rows("SELECT id FROM t WHERE \"from\" = 30 AND \"select\" > 0"), "3");
  expect_consistent();
}

TEST_F(CreateIndex, Refusals) {
  run("CREATE TABLE t (id int PRIMARY KEY, a int, b text, CONSTRAINT c CHECK (a > 0))");
  {
    auto tx = StorageTx::direct(db->store().begin_write().value(), db->cipher());
    ASSERT_TRUE(tx.put_meta("view/v", "{}").has_value());
    ASSERT_TRUE(std::move(tx).commit().has_value());
  }
  struct Case {
    std::string sql, code, message;
  };
  const std::vector<Case> cases = {
      {"CREATE INDEX ON t USING gin (a)", "0A000", "index method GIN is not supported"},
      {"CREATE INDEX ON t USING foo (a)", "0A000", "index method foo is not supported"},
      {"CREATE INDEX ON t (a) NULLS NOT DISTINCT", "0A000", "NULLS NOT DISTINCT is not supported"},
      {"CREATE INDEX ON v (a)", "42809", "\"v\" is a view; index the tables it reads"},
      {"CREATE INDEX ON missing (a)", "42P01", "relation \"missing\" does not exist"},
      {"CREATE INDEX ON t (z)", "42703", "column \"z\" of table \"t\" does not exist"},
      {"CREATE INDEX ON t (a) INCLUDE (z)", "42703", "column \"z\" of table \"t\" does not exist"},
      {"CREATE INDEX ON t ((a + (SELECT 1)))", "0A000", "cannot use subquery in index expressions"},
      {"CREATE INDEX ON t ((a + random()))", "42P17", "index expressions must be immutable; random() is not"},
      {"CREATE INDEX ON t (a) WHERE b = current_user", "42P17", "index predicates must be immutable; current_user is not"},
      {"CREATE INDEX ON t (lower(z))", "42703", ""},
      {"CREATE INDEX c ON t (a)", "42P07", "relation \"c\" already exists"},
  };
  for (const auto& c : cases) {
    auto e = fail(c.sql);
    EXPECT_EQ(e.code, c.code) << c.sql << ": " << e.message;
    if (!c.message.empty()) EXPECT_EQ(e.message, c.message) << c.sql;
  }
  EXPECT_EQ(run("CREATE INDEX IF NOT EXISTS c ON t (a)").command, "CREATE INDEX");
  EXPECT_TRUE(table("t").indexes.empty());
  expect_error("CREATE INDEX ON t (a)", "42501", "changing the schema needs an admin key", &user);
}

TEST_F(CreateIndex, NamesStayUniqueAcrossTheDatabase) {
  run("CREATE TABLE t (id int PRIMARY KEY, a int)");
  run("CREATE TABLE u (id int PRIMARY KEY, a int)");
  run("CREATE INDEX ON t (a)");
  run("CREATE INDEX ON t (a)");
  run("CREATE INDEX IF NOT EXISTS other ON t (a)");  // an equal index exists: nothing changes
  auto def = table("t");
  ASSERT_EQ(def.indexes.size(), 2u);
  EXPECT_EQ(def.indexes[0].name, "t_a_idx");
  EXPECT_EQ(def.indexes[1].name, "t_a_idx1");
  expect_error("CREATE INDEX t_a_idx ON u (a)", "42P07", "relation \"t_a_idx\" already exists");
  run("CREATE INDEX IF NOT EXISTS t_a_idx ON u (a)");
  EXPECT_TRUE(table("u").indexes.empty());
}

TEST_F(CreateIndex, UniqueIndexes) {
  run("CREATE TABLE t (id int PRIMARY KEY, a int, s text, gone bool)");
  run("INSERT INTO t VALUES (1, 1, 'A', false), (2, 2, 'a', true), (3, NULL, NULL, NULL)");
  // Over plain columns it is a unique constraint.
  run("CREATE UNIQUE INDEX ON t (a)");
  ASSERT_EQ(table("t").uniques.size(), 1u);
  EXPECT_EQ(table("t").uniques[0].name, "t_a_key");
  expect_error("CREATE UNIQUE INDEX ON t (a)", "42710", "constraint \"t_a_key\" already exists");
  run("CREATE UNIQUE INDEX ON t (id)");  // the primary key already: nothing recorded
  EXPECT_EQ(table("t").uniques.size(), 1u);
  expect_error("CREATE UNIQUE INDEX ON t (lower(s))", "23505",
               "could not create unique index \"t_lower_key\": duplicate values exist");
  // Partial: the row the predicate leaves out does not compete.
  run("CREATE UNIQUE INDEX live_s ON t (lower(s)) WHERE gone = false");
  auto def = table("t");
  ASSERT_EQ(def.uniques.size(), 2u);
  const UniqueDef& u = def.uniques[1];
  EXPECT_EQ(u.name, "live_s");
  EXPECT_EQ(list(u.exprs), "lower(s)");
  EXPECT_EQ(opt(u.predicate), "gone = FALSE");
  EXPECT_EQ(u.id, 2u);
  EXPECT_EQ(fail("INSERT INTO t VALUES (4, 4, 'a', false)").code, "23505");
  run("INSERT INTO t VALUES (4, 4, 'a', true)");
  expect_error("INSERT INTO t VALUES (5, 2, 'x', true)", "23505", "duplicate key value violates unique constraint \"t_a_key\"");
  expect_consistent();
  EXPECT_EQ(rows("SELECT id FROM t WHERE lower(s) = 'a' AND gone = false"), "1");
  EXPECT_EQ(plan("SELECT id FROM t WHERE lower(s) = 'a' AND gone = false")[1],
            "-> Unique index lookup on t using live_s (lower(s) = a)");
}

// A back-fill over many leaves whose keys come in another order than the rows: every row is
// found through the new index, and a unique key met by two rows far apart is still refused.
TEST_F(CreateIndex, BackfillOfManyRowsInScatteredOrder) {
  constexpr int kRows = 6000;
  run("CREATE TABLE t (id int PRIMARY KEY, code text, n int)");
  auto code_of = [](int id) { return "c" + std::to_string((id * 7919) % kRows); };
  for (int from = 0; from < kRows; from += 1000) {
    std::string values;
    for (int id = from; id < from + 1000; ++id)
      values += (id > from ? ",(" : "(") + std::to_string(id) + ",'" + code_of(id) + "'," + std::to_string(id % 7) + ")";
    run("INSERT INTO t VALUES " + values);
  }
  // The first and the last row meet under lower(): 'c1919' and 'C1919'.
  run("UPDATE t SET code = upper('" + code_of(1) + "') WHERE id = " + std::to_string(kRows - 1));
  expect_error("CREATE UNIQUE INDEX ON t (lower(code))", "23505",
               "could not create unique index \"t_lower_key\": duplicate values exist");
  run("CREATE INDEX t_code ON t (code)");
  run("CREATE INDEX t_n ON t (n, code)");
  run("CREATE UNIQUE INDEX t_code_key ON t (code) WHERE n > 0");
  EXPECT_EQ(entries("t", "t_code"), std::size_t{kRows});
  EXPECT_EQ(entries("t", "t_n"), std::size_t{kRows});
  expect_consistent();
  for (int id : {0, 2, 1234, kRows - 2})
    EXPECT_EQ(rows("SELECT id FROM t WHERE code = '" + code_of(id) + "'"), std::to_string(id)) << id;
  EXPECT_EQ(rows("SELECT count(*) FROM t WHERE n = 3"), std::to_string((kRows + 3) / 7));
}

// Keys that agree past their first 8 bytes after the index's own, and keys that are prefixes
// of others: the back-fill still puts them in order (an entry out of order would fail it).
TEST_F(CreateIndex, BackfillOrdersKeysThatShareLongBeginnings) {
  run("CREATE TABLE u (id int PRIMARY KEY, s text)");
  std::string values;
  for (int id = 0; id < 600; ++id)
    values += std::string(id ? ",(" : "(") + std::to_string(id) + ", repeat('x', " + std::to_string(id % 23) +
              ") || '" + std::to_string(id % 5) + "')";
  run("INSERT INTO u VALUES " + values);
  run("CREATE INDEX u_s ON u (s)");
  EXPECT_EQ(entries("u", "u_s"), 600u);
  expect_consistent();
  EXPECT_EQ(rows("SELECT count(*) FROM u WHERE s = repeat('x', 20) || '1'"), "5");
  EXPECT_EQ(rows("SELECT count(*) FROM u WHERE s > repeat('x', 21)"), "52");  // 26 ids each of residues 21 and 22
}

TEST_F(CreateIndex, EveryWriteKeepsTheEntries) {
  run("CREATE TABLE p (id int PRIMARY KEY, code text UNIQUE)");
  run("CREATE TABLE c (id int PRIMARY KEY, pid int REFERENCES p ON DELETE CASCADE, pcode text REFERENCES p (code) "
      "ON UPDATE CASCADE ON DELETE SET NULL, v int, tag text)");
  run("INSERT INTO p VALUES (1, 'x'), (2, 'y')");
  run("INSERT INTO c VALUES (1, 1, 'x', 10, 'A'), (2, 1, 'y', 20, 'b'), (3, 2, 'y', NULL, 'c')");
  run("CREATE INDEX c_v ON c (v)");
  run("CREATE INDEX c_tag ON c (lower(tag)) WHERE v > 0");
  run("CREATE INDEX c_pcode ON c (pcode, v)");
  EXPECT_EQ(entries("c", "c_v"), 2u);    // the null v has no entry
  EXPECT_EQ(entries("c", "c_tag"), 2u);  // nor a row the predicate leaves out
  expect_consistent();

  run("INSERT INTO c VALUES (4, 2, 'x', 40, 'D')");
  run("UPDATE c SET v = v + 1, tag = 'Z' WHERE id = 1");
  run("UPDATE c SET id = 10 WHERE id = 2");  // the row key moves
  run("UPDATE c SET v = NULL WHERE id = 4");
  expect_consistent();
  run("UPDATE p SET code = 'yy' WHERE id = 2");  // cascades into c.pcode
  run("DELETE FROM p WHERE id = 1");             // cascades a delete and a set null
  expect_consistent();
  EXPECT_EQ(rows("SELECT id, pid, pcode, v FROM c ORDER BY id"), "3,2,yy,NULL; 4,2,NULL,NULL");
  EXPECT_EQ(rows("SELECT id FROM c WHERE pcode = 'yy'"), "3");
  run("DELETE FROM c");
  EXPECT_EQ(entries("c", "c_pcode"), 0u);
  expect_consistent();
}

TEST_F(CreateIndex, PlannerChoosesByKeyThenPrefixThenLastDefined) {
  run("CREATE TABLE t (id int PRIMARY KEY, a int, b int, c text UNIQUE)");
  run("INSERT INTO t SELECT g, g % 10, g % 7, 'c' || g FROM generate_series(1, 200) g");
  run("CREATE INDEX t_a ON t (a)");
  run("CREATE INDEX t_ab ON t (a, b)");
  run("CREATE INDEX t_a2 ON t (a)");
  struct Case {
    std::string where, access;
  };
  const std::vector<Case> cases = {
      {"id = 7 AND a = 7", "Primary key lookup on t (id = 7)"},
      {"c = 'c5' AND a = 5", "Unique index lookup on t using t_c_key (c = c5)"},
      {"a = 3 AND b = 4", "Index scan on t using t_ab (a = 3, b = 4)"},
      {"a = 3", "Index scan on t using t_a2 (a = 3)"},  // a tie goes to the later index
      {"a = 3 AND b >= 2 AND b < 4", "Index scan on t using t_ab (a = 3, b >= 2, b < 4)"},
      {"a BETWEEN 2 AND 3", "Index scan on t using t_a2 (a >= 2, a <= 3)"},
      {"a > 8", "Index scan on t using t_a2 (a > 8)"},
  };
  for (const auto& c : cases) {
    auto lines = plan("SELECT id FROM t WHERE " + c.where);
    ASSERT_GE(lines.size(), 2u) << c.where;
    EXPECT_EQ(lines[1], "-> " + c.access) << c.where;
    // Whatever path is taken, the rows are those of a full scan.
    EXPECT_EQ(rows("SELECT id FROM t WHERE " + c.where + " ORDER BY id"),
              rows("SELECT id FROM t WHERE (" + c.where + ") OR id < 0 ORDER BY id"))
        << c.where;
  }
  EXPECT_EQ(rows("SELECT count(*) FROM t WHERE a = 3 AND b >= 2 AND b < 4"), "6");
  EXPECT_EQ(rows("SELECT count(*) FROM t WHERE a > 5 AND a < 5"), "0");
}

// -0 and 0 are distinct keys of a float column but one value to a filter: a key lookup of
// either sign finds only its own, so a zero is looked for by a scan.
TEST_F(CreateIndex, AFloatZeroFindsBothZeros) {
  run("CREATE TABLE f (id int PRIMARY KEY, x float8, y int)");
  run("INSERT INTO f VALUES (1, 0.0, 1), (2, '-0', 1), (3, 1.5, 1), (4, '-0', 2)");
  run("CREATE INDEX f_xy ON f (x, y)");
  run("CREATE TABLE k (x float8 PRIMARY KEY, v text)");
  run("INSERT INTO k VALUES ('-0', 'neg'), (2, 'two')");
  struct Case {
    std::string sql, expected;
  };
  const std::vector<Case> cases = {
      {"SELECT id FROM f WHERE x = 0", "1; 2; 4"},
      {"SELECT id FROM f WHERE x = '-0'", "1; 2; 4"},
      {"SELECT id FROM f WHERE x = 0 AND y = 1", "1; 2"},
      {"SELECT id FROM f WHERE x = 1.5", "3"},
      {"SELECT v FROM k WHERE x = 0", "neg"},
      {"SELECT v FROM k WHERE x = 2", "two"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(c.sql + " ORDER BY 1"), c.expected) << c.sql;
  EXPECT_EQ(rows("SELECT id FROM f WHERE x = 1.5 AND x = 0"), "");
  run("DELETE FROM k WHERE x = 0");
  EXPECT_EQ(rows("SELECT v FROM k"), "two");
  expect_consistent();
}

// A constant that many stored values equal is no key to look up: a float equals every int or
// numeric that rounds to it, and a number every text that reads as it. Each filter answers
// with the rows a scan finds.
TEST_F(CreateIndex, ConstantsThatManyKeysEqualFindThemAll) {
  run("CREATE TABLE m (id int PRIMARY KEY, i int, n numeric, s text)");
  run("INSERT INTO m VALUES (1, 9007199254740992, 0.1, '1'), (2, 9007199254740993, 0.100000000000000001, '01'), "
      "(3, 5, 0.2, ' 1'), (4, 1, 1, '+1')");
  run("CREATE INDEX m_i ON m (i)");
  run("CREATE INDEX m_n ON m (n)");
  run("CREATE INDEX m_s ON m (s)");
  run("CREATE INDEX m_lower ON m (lower(s))");
  struct Case {
    std::string where, expected;
  };
  const std::vector<Case> cases = {
      {"i = CAST(9007199254740992 AS float)", "1; 2"},
      {"i IN (CAST(9007199254740992 AS float), 7)", "1; 2"},
      {"n = CAST(0.1 AS float)", "1; 2"},
      {"s = 1", "1; 2; 3; 4"},
      {"lower(s) = 1", "1; 2; 3; 4"},
      {"i = 5", "3"},
      {"n = 0.1", "1"},
      {"s = '01'", "2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rows("SELECT id FROM m WHERE " + c.where + " ORDER BY id"), c.expected) << c.where;
    EXPECT_EQ(rows("SELECT id FROM m WHERE (" + c.where + ") OR id < 0 ORDER BY id"), c.expected) << c.where;
  }
}

TEST_F(CreateIndex, DropIndex) {
  run("CREATE TABLE t (id int PRIMARY KEY, a int)");
  run("CREATE TABLE u (id int PRIMARY KEY, a int)");
  run("INSERT INTO t VALUES (1, 1), (2, 2)");
  run("CREATE INDEX ta ON t (a)");
  const auto id = table("t").id;
  run("DROP INDEX ta");
  EXPECT_TRUE(table("t").indexes.empty());
  EXPECT_TRUE(db->begin_snapshot().value().scan_data_prefix(table_index_prefix(id)).value().empty());
  expect_error("DROP INDEX ta", "42704", "index \"ta\" does not exist");
  // A name that two tables hold (a unique constraint named alike) is not guessed at.
  change_table("t", [](TableDef& d) { d.uniques.push_back(UniqueDef{d.next_index_id++, "k", {"a"}, {}, {}, {}}); });
  change_table("u", [](TableDef& d) { d.indexes.push_back(IndexDef{d.next_index_id++, "k", {"a"}, {}, {}, {}, {}, {}}); });
  expect_error("DROP INDEX k", "42P09",
               "index name \"k\" is held by more than one table (t, u); drop it with ALTER TABLE ... DROP CONSTRAINT "
               "on one of them");
  EXPECT_EQ(table("t").uniques.size(), 1u);
  EXPECT_EQ(table("u").indexes.size(), 1u);
}

}  // namespace

namespace {

// The names held elsewhere are found among more tables than the decoded-definition cache
// holds, whether an index or a unique constraint holds them, and a default name is numbered
// past them.
TEST_F(CreateIndex, NamesStayUniqueAmongManyTables) {
  constexpr int kTables = 1000;
  for (int i = 0; i < kTables; ++i) {
    const std::string t = "t" + std::to_string(i);
    run("CREATE TABLE " + t + " (id int PRIMARY KEY, a int, b int UNIQUE)");
    run("CREATE INDEX ON " + t + " (a)");
  }
  expect_error("CREATE INDEX t17_a_idx ON t900 (a)", "42P07", "relation \"t17_a_idx\" already exists");
  expect_error("CREATE INDEX t17_b_key ON t900 (a)", "42P07", "relation \"t17_b_key\" already exists");
  run("CREATE INDEX t1_a ON t900 (a)");  // a prefix of names held, not one of them
  run("CREATE TABLE z (x int)");
  run("CREATE INDEX z_x_idx ON t5 (a)");
  run("CREATE INDEX z_x_idx1 ON t6 (a)");
  run("CREATE INDEX ON z (x)");
  EXPECT_EQ(table("z").indexes.at(0).name, "z_x_idx2");
}

}  // namespace
