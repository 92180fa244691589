// Spatial indexes through SQL: the same rows as a full scan for every box predicate, the
// EXPLAIN lines, upkeep by row writes, and nearest-neighbour queries.

#include <algorithm>
#include <random>
#include <thread>

#include "../../tarvik-core/tests/sql_fixture.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/exec/spatial_index.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"
#include "tarvik-spatial/st_functions.hpp"
#include "tarvik-storage/data_keys.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

// The unindexed table is the reference: a test asks the same question of it and of the indexed
// table and compares ids, so rows written to one table have to be written to the other before the
// two are compared.
class SpatialIndexSqlTest : public SqlTest {
 protected:
  void SetUp() override {
    // The comma expression makes this a one-time call: the static is initialised at the first
    // SetUp of the process, and later tests reuse the installed services.
    static const bool installed = (tarvik::spatial::install_spatial_services(), true);
    (void)installed;
    SqlTest::SetUp();
  }
  // Takes the first column in the order of the answer, so nearest-neighbour tests compare ranking
  // as well as membership. The id must be the first column selected.
  std::vector<std::int64_t> ids(const std::string& sql, const Principal& who) {
    std::vector<std::int64_t> out;
    for (const auto& row : run(sql, who).rows) out.push_back(row.at(0).as_int());
    return out;
  }
  std::vector<std::int64_t> ids(const std::string& sql) { return ids(sql, admin); }
  // For queries without ORDER BY: an index scan may return rows in another order than a full scan,
  // and only the set of ids matters.
  std::vector<std::int64_t> sorted_ids(const std::string& sql) {
    auto v = ids(sql);
    std::sort(v.begin(), v.end());
    return v;
  }
  // Returns the first EXPLAIN line that contains " on " and does not mention "security". The
  // argument of find_first_not_of is a set of characters, so all leading spaces, dashes and angle
  // brackets are cut. With no such line the result is "none".
  std::string scan_line(const std::string& sql) {
    for (const auto& row : run("EXPLAIN " + sql).rows) {
      std::string l = row.at(0).to_text();
      if (l.find(" on ") != std::string::npos && l.find("security") == std::string::npos)
        return l.substr(l.find_first_not_of(" ->"));
    }
    return "none";
  }
  // The same random points, boxes and lines in `indexed` (with a spatial index) and `plain`,
  // with some NULLs and empty geometries among them.
  void fill(int n) {
    for (const char* t : {"indexed", "plain"}) run(std::string("CREATE TABLE ") + t + " (id int PRIMARY KEY, g geometry)");
    // The fixed seed repeats the same shapes on each run with the same standard library, so a
    // failing box or id can be looked at again.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> at(0, 1000), size(0, 30);
    std::string values;
    for (int i = 0; i < n; ++i) {
      double x = at(rng), y = at(rng), w = size(rng), h = size(rng);
      std::string g;
      // Half the rows are points, a quarter lines and a quarter triangles. A triangle has corners
      // (x y), (x+w y) and (x+w y+h), so it leaves the upper left half of its box free: a query
      // can meet the box and still miss the shape, which an index answer has to sort out.
      switch (i % 4) {
        case 0:
        case 1: g = "POINT(" + std::to_string(x) + " " + std::to_string(y) + ")"; break;
        case 2: g = "LINESTRING(" + std::to_string(x) + " " + std::to_string(y) + "," + std::to_string(x + w) + " " + std::to_string(y + h) + ")"; break;
        default:
          g = "POLYGON((" + std::to_string(x) + " " + std::to_string(y) + "," + std::to_string(x + w) + " " +
              std::to_string(y) + "," + std::to_string(x + w) + " " + std::to_string(y + h) + "," + std::to_string(x) +
              " " + std::to_string(y) + "))";
      }
      // An empty g becomes an unquoted NULL in the VALUES list below. With n = 2000 this gives 21
      // NULL rows (0, 97, ... 1940), and the next line gives 23 empty geometries (5, 94, ...
      // 1963).
      if (i % 97 == 0) g = "";
      if (i % 89 == 5) g = i % 2 ? "POINT EMPTY" : "GEOMETRYCOLLECTION EMPTY";
      values += (i ? "," : "") + std::string("(") + std::to_string(i) + ", " + (g.empty() ? "NULL" : "'" + g + "'") + ")";
    }
    for (const char* t : {"indexed", "plain"}) run(std::string("INSERT INTO ") + t + " VALUES " + values);
    // Created after the insert, so the index is built from existing rows. It is given no name
    // here; the plans show it as indexed_g_idx.
    run("CREATE INDEX ON indexed USING gist (g)");
  }
};

// A build stopped once it has read the table (its boxes measured and its entries made after
// the read) ends with 57014 and leaves no index behind.
TEST_F(SpatialIndexSqlTest, ABuildStoppedAfterItsReadLeavesNoIndex) {
  run("CREATE TABLE pts (id int PRIMARY KEY, g geometry)");
  // The 3000 rows share 37 x 11 = 407 distinct points. Only multiples of 407 lie at 0 0, so the
  // query below finds seven rows: 407, 814, 1221, 1628, 2035, 2442 and 2849.
  run("INSERT INTO pts SELECT i, st_makepoint(i % 37, i % 11) FROM generate_series(1, 3000) i");
  const std::string near_origin = "SELECT id FROM pts WHERE g && st_makeenvelope(0, 0, 0.5, 0.5)";
  // Read before any index exists, as the answer the finished index has to give at the end.
  const auto scanned = sorted_ids(near_origin);
  {
    // The stop comes once every row was read (counted on the running thread from its first
    // look, at the first row); until then each look waits out the pause between asks, so that
    // the next look asks again.
    std::optional<std::uint64_t> from;
    StatementInterrupt stop([&from] {
      // The counter may already stand above zero from earlier statements, so the first ask stores
      // it as the base and 3000 more reads mean the whole table.
      if (!from) from = table_rows_read();
      if (table_rows_read() >= *from + 3000) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      return false;
    });
    // The inner block limits the interrupt to the failing build; the EXPLAIN and the second build
    // below must run without it.
    const InterruptScope scope(&stop);
    EXPECT_EQ(fail("CREATE INDEX pts_g ON pts USING gist (g)").code, "57014");
  }
  // A full scan shows that the planner knows of no index, and creating the same name again on the
  // next line shows that the name is free too.
  EXPECT_EQ(scan_line(near_origin), "Full scan on pts (3000 rows)");
  run("CREATE INDEX pts_g ON pts USING gist (g)");
  EXPECT_NE(scan_line(near_origin), "Full scan on pts (3000 rows)");
  EXPECT_EQ(sorted_ids(near_origin), scanned);
}

TEST_F(SpatialIndexSqlTest, BoxPredicatesFindTheRowsOfAFullScan) {
  fill(2000);
  EXPECT_EQ(scan_line("SELECT id FROM indexed WHERE g && ST_MakeEnvelope(1, 2, 3, 4)"),
            "Spatial index scan on indexed using indexed_g_idx (box 1 2, 3 4)");
  // The search box is the point grown by the distance on each side: 10 - 5 and 20 - 5 up to 10 + 5
  // and 20 + 5.
  EXPECT_EQ(scan_line("SELECT id FROM indexed WHERE ST_DWithin(g, 'POINT(10 20)', 5)"),
            "Spatial index scan on indexed using indexed_g_idx (box 5 15, 15 25)");
  std::mt19937 rng(11);
  // Corners may fall up to 50 outside the 0 to 1000 range of the data, so some boxes hang over its
  // edge or hold few rows.
  std::uniform_real_distribution<double> at(-50, 1050), size(0, 200);
  const std::vector<std::string> predicates = {
      "g && ST_MakeEnvelope({x0}, {y0}, {x1}, {y1})",
      "ST_Intersects(g, ST_MakeEnvelope({x0}, {y0}, {x1}, {y1}))",
      "ST_Contains(ST_MakeEnvelope({x0}, {y0}, {x1}, {y1}), g)",
      "ST_Within(g, ST_MakeEnvelope({x0}, {y0}, {x1}, {y1}))",
      "ST_DWithin(g, ST_Point({x0}, {y0}), {w})",
      "ST_DWithin(ST_Point({x0}, {y0}), g, {w}) AND id % 2 = 0",
  };
  for (int round = 0; round < 12; ++round) {
    double x0 = at(rng), y0 = at(rng), w = size(rng);
    // Copied by value, since put writes the numbers into p and the next round needs the
    // placeholders again.
    for (auto p : predicates) {
      auto put = [&](const std::string& name, double v) {
        for (std::size_t at = p.find(name); at != std::string::npos; at = p.find(name)) p.replace(at, name.size(), std::to_string(v));
      };
      // The box is w wide and w / 2 high and the distance is w / 4: a w of 200 gives a box of 200
      // by 100 and a radius of 50.
      put("{x0}", x0), put("{y0}", y0), put("{x1}", x0 + w), put("{y1}", y0 + w / 2), put("{w}", w / 4);
      auto want = sorted_ids("SELECT id FROM plain WHERE " + p);
      EXPECT_EQ(sorted_ids("SELECT id FROM indexed WHERE " + p), want) << p;
    }
  }
  // Boxes touching only at an edge or a corner meet.
  run("INSERT INTO indexed VALUES (5000, 'POLYGON((2000 2000,2010 2000,2010 2010,2000 2010,2000 2000))')");
  // The two boxes share just the corner 2010 2010. Shapes from fill end below 1030, so no other
  // row can match.
  EXPECT_EQ(ids("SELECT id FROM indexed WHERE g && ST_MakeEnvelope(2010, 2010, 2020, 2020)"), (std::vector<std::int64_t>{5000}));
}

TEST_F(SpatialIndexSqlTest, RowWritesKeepTheEntries) {
  run("CREATE TABLE t (id int PRIMARY KEY, g geometry, n int)");
  // Rows 3 and 4 have no box, so the index starts with entries for rows 1 and 2 alone.
  run("INSERT INTO t VALUES (1, 'POINT(0 0)', 0), (2, 'POINT(10 4)', 0), (3, NULL, 0), (4, 'POINT EMPTY', 0)");
  run("CREATE INDEX places ON t USING gist (g)");
  StorageTx tx = StorageTx::snapshot(db->store().begin_read(), db->cipher());
  TableDef def = load_table_def(tx, "t").value().value();
  // The rows span 0 to 10 by 0 to 4, and the stored extent reaches 10 further on each side: -10 to
  // 20 by -10 to 14.
  EXPECT_EQ(def.indexes.at(0).method.extent, (std::array<double, 4>{-10, -10, 20, 14}));
  const std::string box = "SELECT id FROM t WHERE g && ST_MakeEnvelope(-1, -1, 11, 5)";
  EXPECT_EQ(sorted_ids(box), (std::vector<std::int64_t>{1, 2}));
  // Each update tests another kind of upkeep: a moved shape must leave its old place, a change of
  // n must keep the entry, a NULL that becomes a point must gain one, and a new primary key must
  // carry the entry along, since entries are stored by row key.
  run("UPDATE t SET g = 'POINT(100 100)' WHERE id = 1");
  run("UPDATE t SET n = 5 WHERE id = 2");
  run("UPDATE t SET g = 'POINT(1 1)' WHERE id = 3");
  run("UPDATE t SET id = 30 WHERE id = 3");
  EXPECT_EQ(sorted_ids(box), (std::vector<std::int64_t>{2, 30}));
  EXPECT_EQ(ids("SELECT id FROM t WHERE g && ST_MakeEnvelope(99, 99, 101, 101)"), (std::vector<std::int64_t>{1}));
  run("DELETE FROM t WHERE id = 2");
  EXPECT_EQ(sorted_ids(box), (std::vector<std::int64_t>{30}));

  run("CREATE TABLE geo (id int PRIMARY KEY, g geography)");
  run("CREATE INDEX ON geo USING spgist (g)");
  run("CREATE TABLE lonlat (id int PRIMARY KEY, g geometry(point, 4326))");
  run("CREATE INDEX ON lonlat USING gist (g)");
  run("CREATE TABLE empty (id int PRIMARY KEY, g geometry)");
  run("CREATE INDEX ON empty USING gist (g)");
  // A new snapshot is needed, because the first one was taken before these tables were created.
  StorageTx later = StorageTx::snapshot(db->store().begin_read(), db->cipher());
  // Both tables are empty, so the extent comes from the column type: geography and SRID 4326 get
  // the whole range of longitude and latitude. The plain geometry column below has neither rows
  // nor such a type and gets a wide default.
  for (const char* name : {"geo", "lonlat"})
    EXPECT_EQ(load_table_def(later, name).value()->indexes.at(0).method.extent, (std::array<double, 4>{-180, -90, 180, 90}));
  EXPECT_EQ(load_table_def(later, "empty").value()->indexes.at(0).method.extent,
            (std::array<double, 4>{-10000000, -10000000, 10000000, 10000000}));
  EXPECT_EQ(fail("CREATE INDEX ON t USING gist (g) WHERE g IS NOT NULL").message,
            "spatial indexes cannot be unique or partial, or have INCLUDE columns");
  EXPECT_EQ(fail("CREATE INDEX ON t USING gist (n)").code, "42804");
}

// Verification counts the entries and finds a row that lost its entry and an entry of a row
// that should have none, as queries would miss the one and read the other for nothing.
TEST_F(SpatialIndexSqlTest, VerificationChecksTheEntriesAgainstTheRows) {
  run("CREATE TABLE t (id int PRIMARY KEY, g geometry)");
  run("INSERT INTO t VALUES (1, 'POINT(0 0)'), (2, 'POINT(10 4)'), (3, NULL), (4, 'POINT EMPTY')");
  run("CREATE INDEX places ON t USING gist (g)");
  // Gives the entry count and each issue as "table|kind|detail". If verification itself fails, the
  // test is marked failed and the count is 0.
  auto issues = [&] {
    auto r = db->verify();
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    std::vector<std::string> out;
    if (r)
      for (const auto& i : r->issues) out.push_back(i.table + "|" + i.kind + "|" + i.detail);
    return std::make_pair(r ? r->index_entries : 0, out);
  };
  EXPECT_EQ(issues(), std::make_pair(std::size_t{2}, std::vector<std::string>{}));

  // Changes the index in a storage transaction of its own, past the row writes that would keep it
  // in step, so table and index disagree on purpose.
  auto damage = [&](std::int64_t id, bool add) {
    StorageTx tx = StorageTx::direct(db->store().begin_write().value(), db->cipher());
    TableDef def = load_table_def(tx, "t").value().value();
    // An entry is found by the full key of its row: the prefix of the table's rows followed by the
    // encoded primary key.
    std::string key = table_rows_prefix(def.id);
    ASSERT_TRUE(encode_key_values(std::vector<Value>{Value::integer(id)}, key));
    auto index = SpatialIndex::open(tx, def.id, def.indexes.at(0));
    // This is the box of row 2, POINT(10 4), and is needed to remove its entry. For row 3, whose
    // geometry is NULL, it is simply a made-up box.
    const BoxArray box{10, 4, 10, 4};
    ASSERT_TRUE(add ? index->insert(key, box) : index->remove(key, box));
    ASSERT_TRUE(std::move(tx).commit());
  };
  damage(2, false);
  EXPECT_EQ(issues(), std::make_pair(std::size_t{1}, std::vector<std::string>{"t|index|places holds 1 entries for 2 rows with a geometry"}));
  damage(3, true);  // the same count again, but not the same rows
  EXPECT_EQ(issues(), std::make_pair(std::size_t{2}, std::vector<std::string>{"t|index|places holds 2 entries for 2 rows with a geometry"}));
}

TEST_F(SpatialIndexSqlTest, NearestNeighbourQueriesCountOnlyRowsThatQualify) {
  fill(2000);
  const std::string query = "ORDER BY g <-> 'POINT(500 500)' LIMIT 7";
  EXPECT_EQ(scan_line("SELECT id FROM indexed " + query),
            "Spatial index nearest-neighbour scan on indexed using indexed_g_idx (nearest 7)");
  EXPECT_EQ(ids("SELECT id FROM indexed " + query), ids("SELECT id FROM plain " + query));
  // A filter that few rows pass still gives k rows: the scan widens until k of them qualify.
  const std::string rare = "WHERE id % 50 = 1 ORDER BY g <-> 'POINT(500 500)' LIMIT 5";
  auto want = ids("SELECT id FROM plain " + rare);
  // Guards the comparison: 40 of the 2000 rows pass the filter, and with fewer than five in the
  // answer the test would not show that the scan widens.
  ASSERT_EQ(want.size(), 5u);
  EXPECT_EQ(ids("SELECT id FROM indexed " + rare), want);
  // The policy leaves 50 of the 2000 rows visible. Both tables get the same policy and grant, so
  // the plain table stays a valid reference for the restricted user.
  change_table("indexed", [](TableDef& def) {
    def.rls_enabled = true;
    def.policies.push_back(PolicyDef{"few", PolicyCommand::Select, {}, "id % 40 = 3", std::nullopt});
    def.grants["public"] = {Privilege::Select};
  });
  change_table("plain", [](TableDef& def) {
    def.rls_enabled = true;
    def.policies.push_back(PolicyDef{"few", PolicyCommand::Select, {}, "id % 40 = 3", std::nullopt});
    def.grants["public"] = {Privilege::Select};
  });
  auto visible = ids("SELECT id FROM plain " + query, user);
  ASSERT_EQ(visible.size(), 7u);
  // Rows hidden by the policy must not use up any of the seven places, or the user would get a
  // short answer.
  EXPECT_EQ(ids("SELECT id FROM indexed " + query, user), visible);
  // An empty point gives no place to measure from, and the expected answer is no rows rather than
  // any three.
  EXPECT_TRUE(ids("SELECT id FROM indexed ORDER BY g <-> 'POINT EMPTY' LIMIT 3").empty());
}

TEST_F(SpatialIndexSqlTest, RowsBeyondTheExtentAndAcrossTheAntimeridianAreFound) {
  for (const char* t : {"indexed", "plain"}) {
    run(std::string("CREATE TABLE ") + t + " (id int PRIMARY KEY, g geometry)");
    run(std::string("INSERT INTO ") + t + " VALUES (1, 'POINT(0 0)'), (2, 'POINT(10 10)')");
  }
  run("CREATE INDEX ON indexed USING gist (g)");
  // Written after the index fixed its extent, far outside it.
  for (const char* t : {"indexed", "plain"})
    run(std::string("INSERT INTO ") + t + " VALUES (3, 'POINT(100000 100000)'), (4, 'POINT(-50000000 30000000)')");
  // LIMIT 4 needs all rows, including both outside the extent. The second query starts outside it
  // as well: row 3 is nearest at about 1.4141e9, just ahead of row 1 at 1.4142e9 and row 4 at
  // 1.4295e9.
  for (const char* order : {"ORDER BY g <-> 'POINT(0 0)' LIMIT 4", "ORDER BY g <-> 'POINT(1000000000 1000000000)' LIMIT 1",
                            "ORDER BY g <-> 'POINT(100000 100000)' LIMIT 2"}) {
    auto want = ids(std::string("SELECT id FROM plain ") + order);
    EXPECT_EQ(ids(std::string("SELECT id FROM indexed ") + order), want) << order;
  }

  // Longitudes 179.99 and -179.99 are a kilometre apart; so are places on both sides of a pole.
  for (const char* t : {"geo_indexed", "geo_plain"}) {
    run(std::string("CREATE TABLE ") + t + " (id int PRIMARY KEY, g geography)");
    run(std::string("INSERT INTO ") + t +
        " VALUES (1, 'POINT(179.99 10)'), (2, 'POINT(-179.99 10)'), (3, 'POINT(0 89.5)'), (4, 'POINT(180 89.5)'),"
        " (5, 'POINT(170 10)'), (6, 'POINT(90 0)'),"
        // Longitudes written past the antimeridian: 200 is -160 and -340 is 20.
        " (7, 'POINT(200 10)'), (8, 'POINT(-340 10)'), (9, 'POINT(-160.5 10)')");
  }
  run("CREATE INDEX ON geo_indexed USING gist (g)");
  // Each circle reaches over a seam. From 179.995, row 1 is about 550 m away and row 2 about 1.6
  // km on the other side; from latitude 89, row 3 is about 56 km away and row 4 about 167 km
  // across the pole.
  for (const char* where : {"ST_DWithin(g, 'POINT(179.995 10)'::geography, 5000)",
                            "ST_DWithin('POINT(-179.995 10)'::geography, g, 5000)",
                            "ST_DWithin(g, 'POINT(0 89)'::geography, 200000)"}) {
    auto want = sorted_ids(std::string("SELECT id FROM geo_plain WHERE ") + where);
    EXPECT_EQ(sorted_ids(std::string("SELECT id FROM geo_indexed WHERE ") + where), want) << where;
    // Equal answers could both lack the far side, so two rows are required.
    EXPECT_GE(want.size(), 2u) << where;
  }
  // Rows 7 and 8 must be found by their wrapped longitudes. From -160 10.005, row 7 (written as
  // 200) is about 550 m away, while row 9 at -160.5 is some 55 km off, so one row qualifies.
  for (const char* query : {"WHERE ST_DWithin(g, 'POINT(-160 10.005)'::geography, 1000)",
                            "WHERE ST_DWithin(g, 'POINT(20 10)'::geography, 1000)",
                            "ORDER BY g <-> 'POINT(-160.01 10)'::geography LIMIT 1",
                            "ORDER BY g <-> 'POINT(19.9 10)'::geography LIMIT 1"}) {
    auto want = ids(std::string("SELECT id FROM geo_plain ") + query);
    EXPECT_EQ(ids(std::string("SELECT id FROM geo_indexed ") + query), want) << query;
    EXPECT_EQ(want.size(), 1u) << query;
  }
  // Written out by hand because the order matters: row 2 is 0.005 degrees away and row 1, across
  // the antimeridian, 0.015.
  EXPECT_EQ(ids("SELECT id FROM geo_indexed ORDER BY g <-> 'POINT(-179.995 10)'::geography LIMIT 2"),
            (std::vector<std::int64_t>{2, 1}));
}

TEST_F(SpatialIndexSqlTest, NearestNeighbourSearchEndsOverAnExtentPastTheLargestDouble) {
  // The extent around 0 and 1e308 reaches past the largest double.
  for (const char* t : {"indexed", "plain"}) {
    run(std::string("CREATE TABLE ") + t + " (id int PRIMARY KEY, g geometry)");
    run(std::string("INSERT INTO ") + t + " VALUES (1, 'POINT(0 0)'), (2, ST_MakePoint(1e308, 0))");
  }
  run("CREATE INDEX ON indexed USING gist (g)");
  // Added after the build, so the entry is placed in an extent that was already fixed.
  run("INSERT INTO indexed VALUES (3, 'POINT(5 5)')");
  run("INSERT INTO plain VALUES (3, 'POINT(5 5)')");
  // LIMIT 5 asks for more rows than the three that exist, so the search cannot stop on a full
  // answer and must notice that nothing is left to cover.
  for (const char* order : {"ORDER BY g <-> 'POINT(0 0)' LIMIT 2", "ORDER BY g <-> 'POINT(0 0)' LIMIT 5",
                            "ORDER BY g <-> 'POINT(1e308 1)' LIMIT 1"}) {
    auto want = ids(std::string("SELECT id FROM plain ") + order);
    EXPECT_EQ(ids(std::string("SELECT id FROM indexed ") + order), want) << order;
  }
}

TEST_F(SpatialIndexSqlTest, LongGeographyDistancesFindTheRowsOfAFullScan) {
  // Far from the equator a long distance spans more longitude than metres / (cos(lat) x
  // 110574) degrees: a great circle bends towards the pole.
  std::string values;
  int id = 0;
  // A grid of 45 latitudes by 90 longitudes, 4050 points with ids from 0, dense enough that a
  // search box cut too narrow can lose rows.
  for (int lat = -88; lat <= 88; lat += 4)
    for (int lon = -178; lon <= 178; lon += 4, ++id)
      values += std::string(id ? "," : "") + "(" + std::to_string(id) + ", 'POINT(" + std::to_string(lon) + " " +
                std::to_string(lat) + ")')";
  for (const char* t : {"indexed", "plain"}) {
    run(std::string("CREATE TABLE ") + t + " (id int PRIMARY KEY, g geography)");
    run(std::string("INSERT INTO ") + t + " VALUES " + values);
  }
  run("CREATE INDEX ON indexed USING gist (g)");
  // At latitude 75.2 the flat formula gives 1000000 / (0.2554 x 110574), about 35.4 degrees to
  // each side, but on a sphere the circle reaches about 37.7. Rows between the two would be missed
  // by a box of the flat width.
  for (const char* where : {"ST_DWithin(g, 'POINT(27.2 75.2)'::geography, 1000000)",
                            "ST_DWithin(g, 'POINT(-78.1 41.5)'::geography, 5000000)",
                            "ST_DWithin(g, 'POINT(10 60)'::geography, 2500000)"}) {
    auto want = sorted_ids(std::string("SELECT id FROM plain WHERE ") + where);
    EXPECT_EQ(sorted_ids(std::string("SELECT id FROM indexed WHERE ") + where), want) << where;
  }
}

}  // namespace
