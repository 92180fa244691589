// The spatial aggregates over the values of one group.

#include <gtest/gtest.h>

#include "tarvik-spatial/st_functions.hpp"
#include "tarvik-spatial/text_forms.hpp"

namespace tarvik::spatial {
namespace {

Value text(const char* t) { return Value::text(t); }

std::string wkt(const SqlResult<Value>& v) {
  if (!v) return "error:" + v.error().message;
  if (v->is_null()) return "null";
  if (v->kind() != Value::Kind::Geometry) return v->to_text();
  auto s = value_to_geometry(*v);
  return s ? shape_to_ewkt(*s) : "error:" + s.error().message;
}

TEST(StAggregates, UnionMergesPolygonsAndCollectsTheRest) {
  std::vector<Value> squares = {text("POLYGON((0 0,2 0,2 2,0 2,0 0))"), Value(), text("POLYGON((1 1,3 1,3 3,1 3,1 1))")};
  auto merged = union_aggregate(squares);
  ASSERT_TRUE(merged);
  auto area = eval_st_function(StFunction::Area, std::vector<Value>{*merged});
  EXPECT_EQ(area->as_float(), 7);
  EXPECT_EQ(wkt(eval_st_function(StFunction::StGeometryType, std::vector<Value>{*merged})), "ST_Polygon");

  EXPECT_EQ(wkt(union_aggregate(std::vector<Value>{text("POINT(0 0)"), text("POINT(1 1)")})), "MULTIPOINT((0 0),(1 1))");
  // Every mixture is merged, not only polygons: a repeated point once, a point on a line
  // into the line, crossing lines split where they cross.
  EXPECT_EQ(wkt(union_aggregate(std::vector<Value>{text("POINT(1 2)"), text("POINT(1 2)")})), "POINT(1 2)");
  EXPECT_EQ(wkt(union_aggregate(std::vector<Value>{text("LINESTRING(0 0,2 2)"), text("POINT(1 1)")})),
            "LINESTRING(0 0,2 2)");
  EXPECT_EQ(wkt(union_aggregate(std::vector<Value>{text("LINESTRING(0 0,2 2)"), text("LINESTRING(0 2,2 0)")})),
            "MULTILINESTRING((0 0,1 1),(1 1,2 2),(0 2,1 1),(1 1,2 0))");
  EXPECT_EQ(wkt(union_aggregate(std::vector<Value>{Value()})), "null");
  EXPECT_EQ(wkt(union_aggregate(std::vector<Value>{text("SRID=4326;POINT(0 0)"), text("POINT(1 1)")})),
            "error:operation on mixed SRID geometries (4326 and 0)");
}

TEST(StAggregates, CollectKeepsTheFirstSridAndExtentSpansTheBoxes) {
  EXPECT_EQ(wkt(collect_aggregate(std::vector<Value>{text("SRID=4326;POINT(0 0)"), text("POINT(1 1)")})),
            "SRID=4326;MULTIPOINT((0 0),(1 1))");
  EXPECT_EQ(wkt(collect_aggregate(std::vector<Value>{text("POINT(0 0)"), text("LINESTRING(0 0,1 1)")})),
            "GEOMETRYCOLLECTION(POINT(0 0),LINESTRING(0 0,1 1))");
  EXPECT_EQ(wkt(extent_aggregate(std::vector<Value>{text("POINT(1 2)"), Value(), text("POINT(3 -4)")})), "BOX(1 -4,3 2)");
  EXPECT_EQ(wkt(extent_aggregate(std::vector<Value>{text("LINESTRING EMPTY"), text("GEOMETRYCOLLECTION EMPTY")})), "null");
  EXPECT_EQ(wkt(extent_aggregate(std::vector<Value>{Value::integer(5)})), "error:a geometry is needed, not int");
}

}  // namespace
}  // namespace tarvik::spatial
