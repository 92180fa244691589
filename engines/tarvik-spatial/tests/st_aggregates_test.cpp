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

// The overlay engine gives an empty or partial shape for such input without a word: a union
// of three squares came back as the first alone, and the intersection of a square with a box
// around it as nothing. They are refused instead; shapes of ordinary size still merge.
TEST(StAggregates, UnionAndOverlayRefuseCoordinatesBeyondADouble) {
  // (5 5,6 5,6 inf,5 inf,5 5), (5 5,6 5,6 NaN,5 5) and LINESTRING(0 0,inf 5) as hex WKB.
  const char* infinite =
      "0103000000010000000500000000000000000014400000000000001440000000000000184000000000000014400000000000001840"
      "000000000000F07F0000000000001440000000000000F07F00000000000014400000000000001440";
  const char* not_a_number =
      "0103000000010000000400000000000000000014400000000000001440000000000000184000000000000014400000000000001840"
      "000000000000F87F00000000000014400000000000001440";
  const char* infinite_line = "01020000000200000000000000000000000000000000000000000000000000F07F0000000000001440";
  const char* huge = "POLYGON((-1e308 -1e308,1e308 -1e308,1e308 1e308,-1e308 1e308,-1e308 -1e308))";
  const char* square = "POLYGON((0 0,2 0,2 2,0 2,0 0))";
  const std::string not_finite = " needs finite coordinates, not Infinity or NaN";
  const std::string too_wide = " input spans more than a double holds";

  auto pair = [](StFunction f, const char* a, const char* b) {
    return wkt(eval_st_function(f, std::vector<Value>{text(a), text(b)}));
  };
  EXPECT_EQ(wkt(union_aggregate(std::vector<Value>{text(square), text("POLYGON((1 1,3 1,3 3,1 3,1 1))"), text(infinite)})),
            "error:ST_Union" + not_finite);
  EXPECT_EQ(wkt(union_aggregate(std::vector<Value>{text(square), text(not_a_number)})), "error:ST_Union" + not_finite);
  EXPECT_EQ(wkt(union_aggregate(std::vector<Value>{text(infinite_line), text(square)})), "error:ST_Union" + not_finite);
  EXPECT_EQ(pair(StFunction::Union, square, huge), "error:ST_Union" + too_wide);
  EXPECT_EQ(pair(StFunction::Intersection, square, huge), "error:ST_Intersection" + too_wide);
  EXPECT_EQ(pair(StFunction::Intersection, square, infinite), "error:ST_Intersection" + not_finite);
  EXPECT_EQ(pair(StFunction::Difference, huge, square), "error:ST_Difference" + too_wide);
  EXPECT_EQ(pair(StFunction::SymDifference, not_a_number, square), "error:ST_SymDifference" + not_finite);

  // Far from the edge of a double the engine is sound, and an empty point still adds nothing.
  EXPECT_EQ(pair(StFunction::Intersection, square, "POLYGON((-1e300 -1e300,1e300 -1e300,1e300 1e300,-1e300 1e300,-1e300 -1e300))"),
            "POLYGON((0 2,2 2,2 0,0 0,0 2))");
  EXPECT_EQ(wkt(union_aggregate(std::vector<Value>{text("POINT(1 2)"), text("0101000000000000000000F87F000000000000F03F")})),
            "POINT(1 2)");
}

}  // namespace
}  // namespace tarvik::spatial
