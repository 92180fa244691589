// st_union, st_collect and st_extent as aggregates in SQL, over whole tables, groups, FILTER
// and ORDER BY inside the call, as psql users call them after PostGIS. The expected values
// are PostGIS's, written in this engine's text forms.

#include <gtest/gtest.h>

#include "../../tarvik-core/tests/sql_fixture.hpp"
#include "tarvik-spatial/st_functions.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

class SpatialAggregatesSql : public SqlTest {
 protected:
  void SetUp() override {
    static const bool installed = (tarvik::spatial::install_spatial_services(), true);
    (void)installed;
    SqlTest::SetUp();
    run("CREATE TABLE geo (id int PRIMARY KEY, kind text, g geometry)");
    run("INSERT INTO geo VALUES (1, 'a', 'POINT(1 2)'), (2, 'a', 'POINT(5 7)'), (3, 'b', 'LINESTRING(0 0,3 9)'),"
        " (4, 'b', NULL), (5, 'c', 'POLYGON((0 0,2 0,2 2,0 2,0 0))'), (6, 'c', 'POLYGON((1 1,3 1,3 3,1 3,1 1))')");
  }
  // Every row of the answer, "|" between columns, NULL as an empty text.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    for (const auto& row : run(sql).rows) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + (row[i].is_null() ? "" : row[i].to_text());
      out.push_back(line);
    }
    return out;
  }
};

TEST_F(SpatialAggregatesSql, OverTablesAndGroups) {
  struct Case {
    std::string sql;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"SELECT st_extent(g) FROM geo", {"BOX(0 0,5 9)"}},
      {"SELECT kind, st_extent(g) FROM geo GROUP BY kind ORDER BY kind", {"a|BOX(1 2,5 7)", "b|BOX(0 0,3 9)", "c|BOX(0 0,3 3)"}},
      {"SELECT st_astext(st_collect(g)) FROM geo WHERE kind = 'a'", {"MULTIPOINT((1 2),(5 7))"}},
      // The order inside the call is the order of the collection.
      {"SELECT st_astext(st_collect(g ORDER BY id DESC)) FROM geo WHERE kind = 'a'", {"MULTIPOINT((5 7),(1 2))"}},
      // One line and a NULL: still a collection.
      {"SELECT st_astext(st_collect(g)) FROM geo WHERE kind = 'b'", {"MULTILINESTRING((0 0,3 9))"}},
      // Overlapping squares merge into one polygon of area 7.
      {"SELECT st_area(st_union(g)), st_geometrytype(st_union(g)) FROM geo WHERE kind = 'c'", {"7|ST_Polygon"}},
      // A point given twice is in the union once.
      {"SELECT st_astext(st_union(g)) FROM (SELECT g FROM geo WHERE kind = 'a' UNION ALL SELECT g FROM geo"
       " WHERE id = 1) t",
       {"MULTIPOINT((1 2),(5 7))"}},
      {"SELECT st_extent(g) FILTER (WHERE id > 4) FROM geo", {"BOX(0 0,3 3)"}},
      // No value, or only NULLs: NULL.
      {"SELECT st_extent(g), st_union(g), st_collect(g) FROM geo WHERE id = 4", {"||"}},
      {"SELECT st_extent(g) FROM geo WHERE false", {""}},
      // The two-argument forms stay the plain functions, row by row, and union as the
      // aggregate does: points in coordinate order, a point given twice is that point, a
      // point on a line is part of the line.
      {"SELECT id, st_astext(st_union(g, 'POINT(3 4)')) FROM geo WHERE id <= 2 ORDER BY id",
       {"1|MULTIPOINT((1 2),(3 4))", "2|MULTIPOINT((3 4),(5 7))"}},
      {"SELECT st_astext(st_union(g, 'POINT(1 2)')), st_astext(st_union(g, g)) FROM geo WHERE id = 1",
       {"POINT(1 2)|POINT(1 2)"}},
      {"SELECT st_astext(st_union(g, 'POINT(0 0)')) FROM geo WHERE id = 3", {"LINESTRING(0 0,3 9)"}},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.rows) << c.sql;
}

TEST_F(SpatialAggregatesSql, ValuesThatAreNoGeometryEndTheAggregate) {
  run("INSERT INTO geo VALUES (7, 'd', 'SRID=4326;POINT(0 0)')");
  EXPECT_EQ(fail("SELECT st_union(g) FROM geo WHERE id IN (1, 7)").message,
            "operation on mixed SRID geometries (0 and 4326)");
  EXPECT_EQ(fail("SELECT st_extent(id) FROM geo").message, "a geometry is needed, not int");
}

}  // namespace
