// HNSW indexes through SQL: CREATE INDEX, their upkeep by row writes, nearest-neighbour plans
// and what EXPLAIN says of them.

#include <algorithm>
#include <cstdio>
#include <random>

#include "sql_fixture.hpp"
#include "tarvik-core/exec/hnsw.hpp"
#include "tarvik-storage/data_keys.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

// Drives HNSW indexes from SQL and checks them through the stored index definition, the node count
// in the index's own metadata, and the plan lines and ids that queries return. Several tests fill
// table t through grid(), whose points are regular enough to work out the nearest rows by hand,
// then change rows or settings and query again. node_count() and table() open their own read
// snapshot, so they see what earlier statements committed.
class VectorIndexTest : public SqlTest {
 protected:
  std::vector<std::string> plan(const std::string& sql, const Principal& who) {
    std::vector<std::string> lines;
    for (const auto& row : run("EXPLAIN " + sql, who).rows) lines.push_back(row.at(0).to_text());
    return lines;
  }
  std::vector<std::string> plan(const std::string& sql) { return plan(sql, admin); }
  // The plan line that reads table `t`.
  std::string scan_line(const std::string& sql, const Principal& who) {
    // Matches the first line containing " on t", then cuts leading spaces, dashes and arrows so
    // that the text starts at the scan's name whatever its depth in the plan. A table whose name
    // merely begins with t would match too, so queries passed here should read no other such
    // table.
    for (const auto& l : plan(sql, who))
      if (l.find(" on t") != std::string::npos) return l.substr(l.find_first_not_of(" ->"));
    return "none";
  }
  std::string scan_line(const std::string& sql) { return scan_line(sql, admin); }
  std::vector<std::int64_t> ids(const std::string& sql, const Principal& who) {
    std::vector<std::int64_t> out;
    for (const auto& row : run(sql, who).rows) out.push_back(row.at(0).as_int());
    return out;
  }
  std::vector<std::int64_t> ids(const std::string& sql) { return ids(sql, admin); }
  TableDef table(const std::string& name) {
    StorageTx tx = StorageTx::snapshot(db->store().begin_read(), db->cipher());
    return load_table_def(tx, name).value().value();
  }
  // Reads the metadata of the index at position 0, so the HNSW index under test must be the first
  // one created on its table.
  std::uint64_t node_count(const std::string& name) {
    StorageTx tx = StorageTx::snapshot(db->store().begin_read(), db->cipher());
    TableDef def = load_table_def(tx, name).value().value();
    return HnswIndex::open(tx, def.id, def.indexes.at(0))->read_meta().value().count;
  }
  // A grid of points (i, i % 7, 1) in one table with an HNSW index over them.
  void grid(int n, const std::string& index_sql = "CREATE INDEX ON t USING hnsw (v)") {
    run("CREATE TABLE t (id int PRIMARY KEY, v vector(3), tag int)");
    std::string values;
    for (int i = 0; i < n; ++i) {
      if (i) values += ",";
      // For i = 100 this gives (100, '[100,2,1]', 0). The first coordinate grows by 1 per row
      // while the second stays within 0 to 6, so rows with close ids are close in space.
      values += "(" + std::to_string(i) + ", '[" + std::to_string(i) + "," + std::to_string(i % 7) + ",1]', " +
                std::to_string(i % 50) + ")";
    }
    run("INSERT INTO t VALUES " + values);
    // The index comes after the rows, so it is built over a filled table; writes that a test makes
    // later go through row-by-row upkeep instead.
    run(index_sql);
  }
};

TEST_F(VectorIndexTest, CreateIndexRecordsTheMethodAndItsOptions) {
  run("CREATE TABLE t (id int PRIMARY KEY, v vector(2), label text)");
  run("INSERT INTO t VALUES (1, '[1,0]', 'a'), (2, NULL, 'b'), (3, '[0,1]', 'c')");
  run("CREATE INDEX ON t USING hnsw (v)");
  IndexDef made = table("t").indexes.at(0);
  EXPECT_EQ(made.name, "t_v_idx");
  // The two numbers are m and ef_construction, as the index made with 40 and 80 below shows.
  // Without a WITH clause they are 16 and 64, and the metric is L2.
  EXPECT_EQ(made.method, (IndexMethod{IndexMethod::Kind::Hnsw, Metric::L2, 16, 64, {}}));
  EXPECT_EQ(node_count("t"), 2u);  // the null row has no node
  // The generated name joins table and column, so a second unnamed index on v arrives at the same
  // name and is refused; IF NOT EXISTS turns the same clash into a statement that changes nothing.
  EXPECT_EQ(fail("CREATE INDEX ON t USING hnsw (v)").message, "relation \"t_v_idx\" already exists");
  run("CREATE INDEX IF NOT EXISTS t_v_idx ON t USING hnsw (v)");
  EXPECT_EQ(table("t").indexes.size(), 1u);

  // The ivfflat spelling is accepted but stored as an HNSW index: lists leaves no trace in the
  // definition, and m and ef_construction keep their defaults.
  run("CREATE INDEX cos ON t USING ivfflat (v vector_cosine_ops) WITH (lists = 100)");
  EXPECT_EQ(table("t").indexes.at(1).method, (IndexMethod{IndexMethod::Kind::Hnsw, Metric::Cosine, 16, 64, {}}));
  run("CREATE INDEX wide ON t USING hnsw (v vector_l1_ops) WITH (m = 40, ef_construction = 80)");
  EXPECT_EQ(table("t").indexes.at(2).method, (IndexMethod{IndexMethod::Kind::Hnsw, Metric::L1, 40, 80, {}}));

  struct Refusal {
    std::string sql, code, message;
  };
  // The first case fails through the option it does not set: ef_construction stays at 64, below 2
  // * 40 = 80. The index named wide passed with exactly 80, the lowest value that m = 40 allows.
  const std::vector<Refusal> refusals = {
      {"CREATE INDEX x ON t USING hnsw (v) WITH (m = 40)", "22023", "ef_construction must be greater than or equal to 2 * m"},
      {"CREATE INDEX x ON t USING hnsw (v) WITH (m = 1)", "22023", "1 is out of range for m"},
      {"CREATE INDEX x ON t USING hnsw (v) WITH (ef_construction = 1001)", "22023", "1001 is out of range for ef_construction"},
      {"CREATE INDEX x ON t USING hnsw (v) WITH (m = NULL)", "22023", "m needs a number"},
      {"CREATE INDEX x ON t USING hnsw (v) WITH (foo = 1)", "22023", "unrecognized parameter \"foo\""},
      {"CREATE INDEX x ON t USING hnsw (v vector_jaccard_ops)", "42704",
       "operator class \"vector_jaccard_ops\" does not exist for vectors (use vector_l2_ops, vector_ip_ops, "
       "vector_cosine_ops or vector_l1_ops)"},
      {"CREATE INDEX x ON t USING hnsw (label)", "42804", "column \"label\" is not a vector"},
      {"CREATE INDEX x ON t USING hnsw ((v + v))", "0A000", "a vector index covers a column, not an expression"},
      {"CREATE INDEX x ON t USING hnsw (v, label)", "0A000", "a vector index covers one column"},
      {"CREATE UNIQUE INDEX x ON t USING hnsw (v)", "0A000", "vector indexes cannot be unique"},
      {"CREATE INDEX x ON t USING hnsw (v) WHERE id > 1", "0A000", "vector indexes cannot be partial or have INCLUDE columns"},
      {"CREATE INDEX x ON t USING hnsw (nope)", "42703", "column \"nope\" of table \"t\" does not exist"},
      {"CREATE INDEX x ON nope USING hnsw (v)", "42P01", "relation \"nope\" does not exist"},
      {"CREATE INDEX x ON t USING gist (v)", "42804", "column \"v\" is not a geometry; GiST indexes here are spatial"},
  };
  // The cases share the name x, which works because a refused statement leaves no index behind;
  // one that slipped through would show up in the next case as a name clash.
  for (const auto& r : refusals) {
    SqlError e = fail(r.sql);
    EXPECT_EQ(e.code + " " + e.message, r.code + " " + r.message) << r.sql;
  }
  // The statement itself is valid and x is still free, so the privilege is what refuses it.
  EXPECT_EQ(fail("CREATE INDEX x ON t USING hnsw (v)", user).code, "42501");
}

TEST_F(VectorIndexTest, NearestNeighbourQueriesReadThroughTheIndex) {
  grid(300);
  const std::string near = "SELECT id FROM t ORDER BY v <-> '[100,2,1]' LIMIT 3";
  EXPECT_EQ(scan_line(near), "HNSW index scan on t using t_v_idx (vector_l2_ops, nearest 3, ef_search 40)");
  // Row 100 is the query point itself. Rows 99, at [99,1,1], and 101, at [101,3,1], are both
  // sqrt(2) away, and the tie is expected with the lower id first.
  EXPECT_EQ(ids(near), (std::vector<std::int64_t>{100, 99, 101}));
  EXPECT_EQ(ids("SELECT id FROM t ORDER BY '[100,2,1]' <-> v LIMIT 3"), (std::vector<std::int64_t>{100, 99, 101}));
  // The search has to find the skipped rows as well, so the plan asks for 5 + 10 = 15 neighbours.
  // The alias x, on the table and on the column, must not hide the index.
  EXPECT_EQ(scan_line("SELECT id FROM t x ORDER BY x.v <-> '[1,2,3]' LIMIT 5 OFFSET 10"),
            "HNSW index scan on t x using t_v_idx (vector_l2_ops, nearest 15, ef_search 40)");
  // The setting holds for the statements that follow, so the next plan shows 100 where the earlier
  // ones showed 40.
  run("SET hnsw.ef_search = 100");
  EXPECT_EQ(scan_line("SELECT id FROM t ORDER BY v <-> '[1,2,3]' LIMIT 0"),
            "HNSW index scan on t using t_v_idx (vector_l2_ops, nearest 0, ef_search 100)");
  EXPECT_TRUE(ids("SELECT id FROM t ORDER BY v <-> '[1,2,3]' LIMIT 0").empty());

  // Shapes that are not nearest-neighbour queries, or that no index serves, read the table.
  for (const char* other : {"SELECT id FROM t ORDER BY v <-> '[1,2,3]' DESC LIMIT 5",
                            "SELECT id FROM t ORDER BY v <-> '[1,2,3]'",
                            "SELECT id FROM t ORDER BY v <=> '[1,2,3]' LIMIT 5",
                            "SELECT id FROM t ORDER BY v <-> v LIMIT 5",
                            "SELECT DISTINCT id FROM t ORDER BY v <-> '[1,2,3]' LIMIT 5",
                            "SELECT count(*) FROM t ORDER BY 1 <-> '[1,2,3]' LIMIT 5",
                            "SELECT id FROM t ORDER BY v <-> 'not a vector' LIMIT 5"})
    EXPECT_EQ(scan_line(other).rfind("Full scan on t", 0), 0u) << other;
  // Descending order wants the farthest rows, which lie at the high end of the grid.
  EXPECT_EQ(ids("SELECT id FROM t ORDER BY v <-> '[1,2,3]' DESC LIMIT 2"), (std::vector<std::int64_t>{299, 298}));
}

TEST_F(VectorIndexTest, RowWritesKeepTheGraph) {
  grid(50);
  run("INSERT INTO t VALUES (1000, '[20,0,1]', 0), (1001, NULL, 0)");
  // 50 grid rows and row 1000 have a node; row 1001 has no vector and adds none.
  EXPECT_EQ(node_count("t"), 51u);
  EXPECT_EQ(ids("SELECT id FROM t ORDER BY v <-> '[20,0,1]' LIMIT 1"), (std::vector<std::int64_t>{1000}));
  run("DELETE FROM t WHERE id = 1000");
  // Row 20 is [20,6,1], 6 away from the query point, so once row 1000 is gone the nearest is row
  // 21 at [21,0,1], 1 away. Getting 1000 here would mean its node outlived the row.
  EXPECT_EQ(ids("SELECT id FROM t ORDER BY v <-> '[20,0,1]' LIMIT 1"), (std::vector<std::int64_t>{21}));
  run("UPDATE t SET v = '[500,0,1]' WHERE id = 3");
  run("UPDATE t SET tag = 7 WHERE id = 4");  // the vector stays, and so does its node
  // The other grid rows end at 49 in the first coordinate, so row 3 can win here only if its node
  // moved with its vector.
  EXPECT_EQ(ids("SELECT id FROM t ORDER BY v <-> '[499,0,1]' LIMIT 1"), (std::vector<std::int64_t>{3}));
  run("UPDATE t SET v = NULL WHERE id = 3");
  // 51 nodes less the deleted row 1000 and row 3, whose vector is now null.
  EXPECT_EQ(node_count("t"), 49u);
  run("UPDATE t SET id = 3000 WHERE id = 5");  // a new row key moves the node
  // The old row 5 held exactly [5,5,1], so the match at distance 0 has to come back under the new
  // key.
  EXPECT_EQ(ids("SELECT id FROM t ORDER BY v <-> '[5,5,1]' LIMIT 1"), (std::vector<std::int64_t>{3000}));
  // An unchanged count shows that the node under the old key was removed, not just joined by a new
  // one.
  EXPECT_EQ(node_count("t"), 49u);
  // Rows whose vector is null never come back, even when fewer than k remain.
  run("UPDATE t SET v = NULL WHERE id > 2");
  EXPECT_EQ(ids("SELECT id FROM t ORDER BY v <-> '[0,0,1]' LIMIT 10"), (std::vector<std::int64_t>{0, 1, 2}));
  run("DELETE FROM t");
  EXPECT_EQ(node_count("t"), 0u);
  EXPECT_TRUE(ids("SELECT id FROM t ORDER BY v <-> '[0,0,1]' LIMIT 10").empty());
  run("DROP TABLE t");
  StorageTx tx = StorageTx::snapshot(db->store().begin_read(), db->cipher());
  // Looks at raw keys because the definition that node_count() needs went with the table. Nothing
  // may remain under this prefix.
  EXPECT_EQ(tx.count_data_prefix("v").value(), 0u);
}

TEST_F(VectorIndexTest, FiltersAndRowSecurityWidenTheSearchUntilKRowsQualify) {
  grid(400);
  // tag = 0 holds 8 rows spread over the whole table: breadth 40 finds few of them.
  EXPECT_EQ(ids("SELECT id FROM t WHERE tag = 0 ORDER BY v <-> '[0,0,1]' LIMIT 8"),
            (std::vector<std::int64_t>{0, 50, 100, 150, 200, 250, 300, 350}));
  change_table("t", [](TableDef& def) {
    def.rls_enabled = true;
    def.policies.push_back(PolicyDef{"tens", PolicyCommand::Select, {}, "id % 10 = 0", std::nullopt});
    def.grants["public"] = {Privilege::Select};
  });
  // Row 395 and its close neighbours fail id % 10 = 0, and the table ends at 399, so the nearest
  // rows the policy lets through are all below: 390, 380 and 370. The search has to go well past
  // the three closest nodes to collect them.
  EXPECT_EQ(ids("SELECT id FROM t ORDER BY v <-> '[395,0,1]' LIMIT 3", user), (std::vector<std::int64_t>{390, 380, 370}));
}

TEST_F(VectorIndexTest, QueriesAfterTruncateAndRefillSeeOnlyTheNewRows) {
  // Readers share decoded nodes by the index's state. The same rows put back in the same
  // order with their vectors mirrored build a graph of the same shape, whose nodes must not
  // be taken for the ones the same ids held before.
  grid(400);
  // Run before the truncation so that readers have already decoded nodes of the first graph;
  // otherwise there would be nothing old to mistake for the new ones.
  EXPECT_EQ(ids("SELECT id FROM t ORDER BY v <-> '[11,4,1]' LIMIT 1"), (std::vector<std::int64_t>{11}));
  run("TRUNCATE t");
  EXPECT_TRUE(ids("SELECT id FROM t ORDER BY v <-> '[10,4,1]' LIMIT 1").empty());
  std::string values;
  for (int i = 0; i < 400; ++i)
    values += std::string(i ? "," : "") + "(" + std::to_string(i) + ", '[" + std::to_string(399 - i) + "," +
              std::to_string(i % 7) + ",1]', 0)";
  run("INSERT INTO t VALUES " + values);
  // Row 389 now holds 399 - 389 = 10 and 389 % 7 = 4, an exact match. By the old vectors the
  // nearest rows would have been 10 and 11, so either of those would point to nodes kept from
  // before.
  EXPECT_EQ(ids("SELECT id FROM t ORDER BY v <-> '[10,4,1]' LIMIT 1"), (std::vector<std::int64_t>{389}));
  EXPECT_EQ(node_count("t"), 400u);
}

TEST_F(VectorIndexTest, ManyEqualVectorsAllComeBack) {
  // Lists among equal vectors keep their first members, so later nodes get no link leading to
  // them and the graph alone reaches a few dozen; the build and row writes both make such lists.
  for (bool index_first : {false, true}) {
    run("CREATE TABLE t (id int PRIMARY KEY, v vector(2), tag int)");
    // Here the rows below are linked one write at a time; in the other round the graph is built in
    // one go over the filled table.
    if (index_first) run("CREATE INDEX ON t USING hnsw (v)");
    std::string values;
    for (int i = 0; i < 350; ++i)
      values += std::string(i ? "," : "") + "(" + std::to_string(i) + ", '" +
                (i < 300 ? std::string("[1,1]") : "[" + std::to_string(i) + ",0]") + "', " + std::to_string(i % 2) + ")";
    run("INSERT INTO t VALUES " + values);
    if (!index_first) run("CREATE INDEX ON t USING hnsw (v)");
    auto equal = ids("SELECT id FROM t ORDER BY v <-> '[1,1]' LIMIT 300");
    // The 300 rows tie at distance 0, so the order they come back in means nothing; sorting leaves
    // the check that none is missing or doubled.
    std::sort(equal.begin(), equal.end());
    std::vector<std::int64_t> want(300);
    for (int i = 0; i < 300; ++i) want[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(equal, want) << index_first;
    auto next = ids("SELECT id FROM t ORDER BY v <-> '[1,1]' LIMIT 302");
    ASSERT_EQ(next.size(), 302u) << index_first;
    // Rows 300 and 301, at [300,0] and [301,0], are the nearest of the other 50, so they must
    // follow the ties, in this order.
    EXPECT_EQ(std::vector<std::int64_t>(next.end() - 2, next.end()), (std::vector<std::int64_t>{300, 301}));
    // Half of the rows fail the filter, but 175 of the 350 have tag 1, so the full 150 can and
    // must be found.
    EXPECT_EQ(ids("SELECT id FROM t WHERE tag = 1 ORDER BY v <-> '[1,1]' LIMIT 150").size(), 150u) << index_first;
    // Frees the name for the second round.
    run("DROP TABLE t");
  }
}

}  // namespace

namespace {

// Vectors far from the origin that differ in their last bits: the graph's single-precision
// distances rank them otherwise than the exact ones do. With a breadth that reaches every
// row, the index must answer exactly what a table without one answers.
TEST_F(VectorIndexTest, RowsAreReadInTheExactOrderOfTheirDistances) {
  run("CREATE TABLE t (id int PRIMARY KEY, v vector(4))");
  run("CREATE TABLE plain (id int PRIMARY KEY, v vector(4))");
  std::mt19937 rng(3);
  std::string values;
  char text[64];
  for (int i = 0; i < 300; ++i) {
    values += (i ? ",(" : "(") + std::to_string(i) + ",'[";
    for (int d = 0; d < 4; ++d) {
      // Each coordinate is 1000 plus 0 to 20 steps of 2^-14, which is the gap between neighbouring
      // single-precision values in this range. Nine significant digits are enough to carry such a
      // value through text unchanged.
      std::snprintf(text, sizeof text, "%s%.9g", d ? "," : "", 1000 + double(rng() % 21) * 0x1p-14);
      values += text;
    }
    values += "]')";
  }
  run("INSERT INTO t VALUES " + values);
  run("INSERT INTO plain VALUES " + values);
  run("CREATE INDEX ON t USING hnsw (v)");
  // Well above the 300 rows, so the breadth does not limit which of them are considered.
  run("SET hnsw.ef_search = 1000");
  std::uniform_int_distribution<int> at(-5, 5);
  for (int n = 0; n < 30; ++n) {
    std::string q = "'[" + std::to_string(at(rng)) + "," + std::to_string(at(rng)) + "," + std::to_string(at(rng)) +
                    "," + std::to_string(at(rng)) + "]'";
    for (const char* k : {"1", "5"}) {
      // Distances are compared instead of ids, because rows at the same distance may come in a
      // different order from the two tables. The comparison has no tolerance: a row picked by its
      // rounded distance would show.
      auto distances = [&](const std::string& table) {
        std::vector<double> out;
        for (const auto& row : run("SELECT v <-> " + q + " FROM " + table + " ORDER BY v <-> " + q + " LIMIT " + k).rows)
          out.push_back(row.at(0).as_float());
        return out;
      };
      EXPECT_EQ(distances("t"), distances("plain")) << q << " LIMIT " << k;
    }
  }
  // Without this the comparison would prove little: a plan that read the whole table would give
  // the same answers.
  EXPECT_NE(scan_line("SELECT id FROM t ORDER BY v <-> '[0,0,0,0]' LIMIT 5").find("HNSW"), std::string::npos);
}

}  // namespace
