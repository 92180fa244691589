// The ST_ functions and the spatial operators, through compiled SQL expressions.

#include "spatial_test_util.hpp"

namespace tarvik::spatial::testing {
namespace {

// MULTIPOINT((NaN NaN),(1 1)): an empty point among the members, as WKB can hold it.
const std::string kMultiPointWithEmpty =
    "'0104000000020000000101000000000000000000F87F000000000000F87F0101000000000000000000F03F000000000000F03F'";
// The square (0 0,2 2) with an empty hole.
const std::string kSquareWithEmptyHole =
    "'01030000000200000005000000000000000000000000000000000000000000000000000040000000000000000000000000000000400000"
    "000000000040000000000000000000000000000000400000000000000000000000000000000000000000'";
// The outer ring has sides of 2 and the hole sides of 0.5, so the area is 4 - 0.25 = 3.75 and the
// perimeter 8 + 2 = 10, the hole's edge counted in. The text carries its own SQL quotes. As a
// plain pointer it has to be wrapped in std::string before a literal can be joined to it, since
// two pointers cannot be added.
constexpr const char* kSquareWithHole = "'POLYGON((0 0,2 0,2 2,0 2,0 0),(0.5 0.5,1 0.5,1 1,0.5 1,0.5 0.5))'";

// One NULL argument makes the result null, also when it is not the first one. A wrong number of
// arguments is an error that names the count. st_point takes an SRID as its third argument where
// st_makepoint refuses one. 4294967296 is 2^32, so the row that adds it to 4326 expects just the
// low 32 bits back.
TEST(StFunctions, NullRuleAndArity) {
  check_table({
      {"st_x(NULL)", "null"},
      {"st_setsrid('POINT(1 2)', NULL)", "null"},
      {"st_makepoint(1, 2, 4326)", "error:42883:function st_makepoint does not take 3 arguments"},
      {"st_srid(st_point(1, 2, 4326))", "int:4326"},
      {"st_srid(st_point(1, 2, 4294967296 + 4326))", "int:4326"},
      {"st_point('a', 2)", "error:22P02:invalid input for float: \"a\""},
  });
}

// Each row pairs an SQL expression with its expected outcome as text: the type and value, "null",
// or "error" with the SQLSTATE and the exact message. Rewording a message in the engine therefore
// breaks rows here.
TEST(StFunctions, ConstructorsAndAccessors) {
  // An SRID passed as an argument wins over the one in the text, even when it is 0. Envelope
  // corners are put in order, so (2, 2, 0, 0) starts at (0 0). A closed ring of 3 points is still
  // refused, as 4 is the minimum. Members count from 1, and positions 0 and the smallest 64-bit
  // integer give null, while st_pointn counts negatives from the end, -1 being the last point.
  // Dimension follows the real extent: a line between equal points is 0, a flat polygon 1. The
  // there-and-back projection is rounded because it runs in floating point.
  check_table({
      {"st_x('POINT(1 2)')", "float:1"},
      {"st_y('LINESTRING(0 0,1 1)')", "error:22023:argument to ST_X() and ST_Y() must be a point"},
      {"st_srid(st_geomfromtext('POINT(1 2)', 4326))", "int:4326"},
      {"st_srid(st_geomfromtext('SRID=3857;POINT(1 2)'))", "int:3857"},
      {"st_srid(st_geomfromtext('SRID=3857;POINT(1 2)', 0))", "int:0"},
      {"st_astext(st_makeenvelope(2, 2, 0, 0))", "text:POLYGON((0 0,0 2,2 2,2 0,0 0))"},
      {"st_astext(st_makepolygon('LINESTRING(0 0,1 0,1 1,0 0)'))", "text:POLYGON((0 0,1 0,1 1,0 0))"},
      {"st_makepolygon('LINESTRING(0 0,1 0,0 0)')", "error:22023:shell must have at least 4 points and be closed"},
      {"st_makepolygon('POINT(0 0)')", "error:22023:shell is not a line"},
      {"st_astext(st_makeline('POINT(0 0)', 'LINESTRING(1 1,2 2)'))", "text:LINESTRING(0 0,1 1,2 2)"},
      {"st_makeline('POINT(0 0)', st_setsrid('POINT(1 1)', 4326))",
       "error:22023:operation on mixed SRID geometries (0 and 4326)"},
      {"st_x(st_transform(st_setsrid('POINT(180 0)', 4326), 3857))", "float:20037508.342789244"},
      {"round(st_x(st_transform(st_transform(st_setsrid('POINT(180 0)', 4326), 3857), 4326))::numeric, 9)",
       "numeric:180"},
      {"st_srid(st_transform(st_setsrid('POINT(1 2)', 4326), 4326))", "int:4326"},
      // Latitudes past the projection's edge are held to it, never infinite.
      {"round(st_y(st_transform(st_setsrid('POINT(0 90)', 4326), 3857))::numeric, 3)", "numeric:20037508.343"},
      {"round(st_y(st_transform(st_setsrid('POINT(0 -89)', 4326), 3857))::numeric, 3)", "numeric:-20037508.343"},
      {"st_transform('POINT(1 2)', 4326)", "error:22023:ST_Transform: input geometry has unknown (0) SRID"},
      {"st_transform(st_setsrid('POINT(1 2)', 2154), 4326)",
       "error:0A000:ST_Transform from SRID 2154 to 4326 is not supported (only 4326 and 3857)"},
      {"st_xmax('LINESTRING(0 0,3 -1)')", "float:3"},
      {"st_ymin('LINESTRING EMPTY')", "null"},
      {"st_geometrytype('MULTIPOINT(1 2)')", "text:ST_MultiPoint"},
      {"geometrytype('GEOMETRYCOLLECTION EMPTY')", "text:GEOMETRYCOLLECTION"},
      {"st_npoints('POLYGON((0 0,1 0,1 1,0 0))')", "int:4"},
      {"st_numgeometries('POLYGON EMPTY')", "int:0"},
      {"st_numgeometries('POINT(1 2)')", "int:1"},
      {"st_geometryn('MULTIPOINT(1 2,3 4)', 0)", "null"},
      {"st_geometryn('MULTIPOINT(1 2,3 4)', -9223372036854775808)", "null"},
      {"st_astext(st_geometryn('MULTIPOINT(1 2,3 4)', 2))", "text:POINT(3 4)"},
      {"st_astext(st_pointn('LINESTRING(0 0,1 1,2 2)', -1))", "text:POINT(2 2)"},
      {"st_pointn('LINESTRING(0 0,1 1)', 0)", "null"},
      {"st_astext(st_endpoint('LINESTRING(0 0,1 1)'))", "text:POINT(1 1)"},
      {"st_startpoint('POINT(0 0)')", "null"},
      {"st_isempty('GEOMETRYCOLLECTION(LINESTRING EMPTY)')", "bool:false"},
      {"st_isempty('MULTILINESTRING(EMPTY)')", "bool:true"},
      {"st_isclosed('POINT(1 1)')", "bool:true"},
      {"st_isclosed('LINESTRING(0 0,1 1)')", "bool:false"},
      {"st_isvalid('POLYGON((0 0,2 2,2 0,0 2,0 0))')", "bool:false"},
      {"st_isvalid(" + std::string(kSquareWithHole) + ")", "bool:true"},
      {"st_dimension('LINESTRING(1 1,1 1)')", "int:0"},
      {"st_dimension('POLYGON((0 0,1 1,2 2,0 0))')", "int:1"},
      {"st_dimension('GEOMETRYCOLLECTION(POINT(0 0),POLYGON((0 0,1 0,1 1,0 0)))')", "int:2"},
  });
}

// Geometry is measured in the plane in coordinate units, geography in metres on the earth. One
// degree along the equator is 111319.49 m on the spheroid but 111195.08 m on the sphere of
// st_distancesphere, so the two functions are not interchangeable. A measure that does not fit the
// shape, such as the area of a line or the length of a polygon, is 0 and not an error.
TEST(StFunctions, MeasurementAndDistance) {
  // The limit of st_dwithin is inclusive: the points lie 3-4-5 apart, so 5 passes and 4.9 does
  // not. A NaN limit gives false, whereas a NULL one gives null. The distance to an empty shape is
  // only pinned as larger than 1e300, not to an exact value. The lengths 5 and 1 of the two lines
  // add up to 6. The geography area is divided by 1e6 to compare square kilometres.
  check_table({
      {"st_area(" + std::string(kSquareWithHole) + ")", "float:3.75"},
      {"st_area(" + std::string(kSquareWithHole) + ", true)", "float:3.75"},
      {"st_area('LINESTRING(0 0,1 1)')", "float:0"},
      {"st_length('POLYGON((0 0,1 0,1 1,0 0))')", "float:0"},
      {"st_length('MULTILINESTRING((0 0,3 4),(0 0,0 1))')", "float:6"},
      {"st_perimeter(" + std::string(kSquareWithHole) + ")", "float:10"},
      {"st_perimeter('LINESTRING(0 0,1 1)')", "float:0"},
      {"st_distance('POINT(0 0)', 'LINESTRING(3 -1,3 1)')", "float:3"},
      {"st_distance('POINT(0 0)', st_setsrid('POINT(1 1)', 4326))",
       "error:22023:operation on mixed SRID geometries (0 and 4326)"},
      {"round(st_distance('POINT(0 0)'::geography, 'POINT(1 0)'::geography)::numeric, 2)", "numeric:111319.49"},
      {"round(st_distancesphere('POINT(0 0)', 'POINT(1 0)')::numeric, 2)", "numeric:111195.08"},
      {"st_distance('POINT(0.5 0.5)'::geography, 'POLYGON((0 0,1 0,1 1,0 1,0 0))'::geography)", "float:0"},
      {"st_distancesphere('POINT(0 0)', 'LINESTRING(0 0,1 1)')",
       "error:0A000:ST_DistanceSphere is supported between points; use geography with ST_Distance"},
      {"st_dwithin('POINT(0 0)', 'POINT(3 4)', 5)", "bool:true"},
      {"st_dwithin('POINT(0 0)', 'POINT(3 4)', 4.9)", "bool:false"},
      {"st_dwithin('POINT(0 0)', 'POINT(3 4)', NULL)", "null"},
      {"st_dwithin('POINT(0 0)', 'POINT(3 4)', 'NaN')", "bool:false"},
      // An empty shape is within no distance of anything.
      {"st_dwithin('POINT EMPTY', 'POINT(1 2)', 1e9)", "bool:false"},
      {"st_dwithin('LINESTRING(0 0,1 1)', 'GEOMETRYCOLLECTION EMPTY', 0)", "bool:false"},
      {"st_distance('POINT(1 2)', 'POINT EMPTY') > 1e300", "bool:true"},
      {"round((st_area('POLYGON((0 0,1 0,1 1,0 1,0 0))'::geography) / 1e6)::numeric, 0)", "numeric:12309"},
  });
}

// The st_relate text has nine places: interior, boundary and exterior of the first shape, each
// against those of the second. F means no common part, a digit gives the dimension of the common
// part. An empty first shape has neither interior nor boundary, so its first six places are F and
// the last three, 212, describe the square alone.
TEST(StFunctions, Relations) {
  // Against this square (1 1) is inside and (2 1) lies on the edge x = 2, which is what separates
  // st_contains from st_covers, and st_within from st_coveredby.
  const std::string a = "'POLYGON((0 0,2 0,2 2,0 2,0 0))'";
  // The touching triangle meets the square at the corner (2 0) alone, while the overlapping one
  // shares the area between (1 1), (2 1) and (2 2). The st_equals row passes the same ring begun
  // at another corner, so equality is of the covered points and not of the vertex lists.
  check_table({
      {"st_intersects('POINT EMPTY', 'POINT(1 2)')", "bool:false"},
      {"st_disjoint('POINT EMPTY', 'POINT(1 2)')", "bool:true"},
      {"st_contains(" + a + ", 'POINT(1 1)')", "bool:true"},
      {"st_contains(" + a + ", 'POINT(2 1)')", "bool:false"},  // on the boundary
      {"st_covers(" + a + ", 'POINT(2 1)')", "bool:true"},
      {"st_within('POINT(1 1)', " + a + ")", "bool:true"},
      {"st_coveredby('POINT(2 1)', " + a + ")", "bool:true"},
      {"st_touches(" + a + ", 'POLYGON((2 0,3 0,3 1,2 0))')", "bool:true"},
      {"st_crosses('LINESTRING(-1 1,3 1)', " + a + ")", "bool:true"},
      {"st_overlaps(" + a + ", 'POLYGON((1 1,3 1,3 3,1 1))')", "bool:true"},
      {"st_equals(" + a + ", 'POLYGON((2 2,0 2,0 0,2 0,2 2))')", "bool:true"},
      {"st_intersects(" + a + ", st_setsrid('POINT(1 1)', 4326))",
       "error:22023:operation on mixed SRID geometries (0 and 4326)"},
      {"st_relate('POLYGON((0 0,1 0,1 1,0 1,0 0))', 'POLYGON((5 5,6 5,6 6,5 6,5 5))')", "text:FF2FF1212"},
      {"st_relate('LINESTRING EMPTY', " + a + ")", "text:FFFFFF212"},
  });
}

// One operand typed as geometry is enough, on either side: the bare literal opposite is then read
// as geometry too.
TEST(StFunctions, OperatorsBoxOverlapAndDistance) {
  // The && operator compares bounding boxes: (2 2) lies outside the box from (0 0) to (1 1). An
  // empty shape has no box to overlap, so the answer is false, not null. A vector facing a
  // geometry under <-> is a type error and is not converted.
  check_table({
      {"'POINT(0 0)' && 'LINESTRING(0 0,1 1)'::geometry", "bool:true"},
      {"'POINT(2 2)'::geometry && 'LINESTRING(0 0,1 1)'", "bool:false"},
      {"'POINT(0 0)'::geometry && NULL", "null"},
      {"'GEOMETRYCOLLECTION EMPTY'::geometry && 'POINT(0 0)'", "bool:false"},
      {"'POINT(0 0)'::geometry <-> 'POINT(3 4)'::geometry", "float:5"},
      {"'POINT(0 0)'::geometry <-> 'POINT(3 4)'", "float:5"},
      {"'[1,2]'::vector <-> 'POINT(0 0)'::geometry", "error:42804:a geometry is needed, not vector"},
  });
}

// Rows that go through st_astext fix the starting vertex and the ring direction as well as the
// shape, while rows on area or type leave those free. A change in vertex order alone breaks just
// the former.
TEST(StFunctions, ProcessingAndOverlay) {
  // This square and the next each have area 4 and share the unit square from (1 1) to (2 2). Hence
  // the union is 4 + 4 - 1 = 7, the difference 4 - 1 = 3 and the symmetric difference 7 - 1 = 6.
  const std::string sq1 = "'POLYGON((0 0,2 0,2 2,0 2,0 0))'";
  const std::string sq2 = "'POLYGON((1 1,3 1,3 3,1 3,1 1))'";
  // It has no point in common with the first square, so their union must be a multipolygon and
  // their intersection the empty polygon.
  const std::string far = "'POLYGON((5 5,6 5,6 6,5 6,5 5))'";
  // For st_closestpoint an empty first shape gives null but an empty second one is an error. The
  // middle point of the simplified line is 0.1 off the chord, so a tolerance of 0.5 drops it and 0
  // keeps it. The round buffer is a many-sided polygon, hence a range just around pi for its area.
  // A buffer of -0.5 takes 0.5 off each side of the 2 by 2 square and leaves area 1.
  check_table({
      {"st_astext(st_centroid('LINESTRING EMPTY'))", "text:POINT EMPTY"},
      {"st_astext(st_centroid(" + sq1 + "))", "text:POINT(1 1)"},
      {"st_astext(st_envelope('POINT(1 2)'))", "text:POINT(1 2)"},
      {"st_astext(st_envelope('LINESTRING(0 0,2 0)'))", "text:POLYGON((0 0,0 0,2 0,2 0,0 0))"},
      {"st_astext(st_envelope('GEOMETRYCOLLECTION EMPTY'))", "text:GEOMETRYCOLLECTION EMPTY"},
      {"st_astext(st_expand('POINT(0 0)', 1))", "text:POLYGON((-1 -1,-1 1,1 1,1 -1,-1 -1))"},
      {"st_astext(st_union('POINT(0 0)', 'POINT(1 1)'))", "text:MULTIPOINT((0 0),(1 1))"},
      {"st_geometrytype(st_union('POINT(5 5)', 'LINESTRING(0 0,1 1)'))", "text:ST_GeometryCollection"},
      {"st_area(st_union(" + sq1 + ", " + sq2 + "))", "float:7"},
      {"st_geometrytype(st_union(" + sq1 + ", " + sq2 + "))", "text:ST_Polygon"},
      {"st_geometrytype(st_union(" + sq1 + ", " + far + "))", "text:ST_MultiPolygon"},
      {"st_area(st_intersection(" + sq1 + ", " + sq2 + "))", "float:1"},
      {"st_area(st_difference(" + sq1 + ", " + sq2 + "))", "float:3"},
      {"st_area(st_symdifference(" + sq1 + ", " + sq2 + "))", "float:6"},
      {"st_difference('LINESTRING(0 0,1 1)', " + sq1 + ")",
       "error:0A000:this operation is supported on polygons; for points and lines use ST_Collect"},
      {"st_astext(st_intersection('POINT(1 1)', " + sq1 + "))", "text:POINT(1 1)"},
      {"st_astext(st_intersection('POINT(9 9)', " + sq1 + "))", "text:POINT EMPTY"},
      {"st_astext(st_intersection(" + sq1 + ", " + far + "))", "text:POLYGON EMPTY"},
      {"st_closestpoint('LINESTRING(0 0,1 1)', 'GEOMETRYCOLLECTION EMPTY')", "error:22023:empty geometry"},
      {"st_closestpoint('LINESTRING EMPTY', 'POINT(1 1)')", "null"},
      {"st_astext(st_closestpoint('LINESTRING(0 0,2 0)', 'POINT(1 5)'))", "text:POINT(1 0)"},
      {"st_astext(st_simplify('LINESTRING(0 0,1 0.1,2 0)', 0))", "text:LINESTRING(0 0,1 0.1,2 0)"},
      {"st_astext(st_simplify('LINESTRING(0 0,1 0.1,2 0)', 0.5))", "text:LINESTRING(0 0,2 0)"},
      {"st_astext(st_simplify('POINT(1 2)', 5))", "text:POINT(1 2)"},
      {"st_astext(st_reverse('LINESTRING(0 0,1 1)'))", "text:LINESTRING(1 1,0 0)"},
      {"st_astext(st_collect('POINT(0 0)', 'POINT(1 1)'))", "text:MULTIPOINT((0 0),(1 1))"},
      {"st_astext(st_makevalid(" + sq1 + "))", "text:POLYGON((0 0,2 0,2 2,0 2,0 0))"},
      {"st_isvalid(st_makevalid('POLYGON((0 0,2 2,2 0,0 2,0 0))'))", "bool:true"},
      {"st_area(st_buffer('POINT(0 0)', 1)) BETWEEN 3.1 AND 3.15", "bool:true"},
      // The planar library would fail inside (and end the server) on these.
      {"st_buffer(" + sq1 + ", 'NaN'::float)", "error:22023:ST_Buffer distance must be a number, not NaN"},
      {"st_buffer('POINT(0 0)'::geography, 'NaN'::float)", "error:22023:ST_Buffer distance must be a number, not NaN"},
      {"st_astext(st_union(st_centroid('LINESTRING EMPTY'), " + sq1 + "))", "text:POLYGON((0 0,2 0,2 2,0 2,0 0))"},
      // The empty member is left out.
      {"st_astext(st_union(" + kMultiPointWithEmpty + ", " + sq1 + "))",
       "text:POLYGON((0 0,2 0,2 2,0 2,0 0))"},
      {"st_astext(st_union(st_centroid('LINESTRING EMPTY'), st_centroid('POLYGON EMPTY')))", "text:POINT EMPTY"},
      // Empty members and holes change no answer.
      {"st_astext(st_pointonsurface(" + kMultiPointWithEmpty + "))", "text:POINT(1 1)"},
      {"st_distance(" + kMultiPointWithEmpty + ", 'POINT(4 5)')", "float:5"},
      {"st_astext(st_closestpoint(" + kMultiPointWithEmpty + ", 'POINT(0 0)'))", "text:POINT(1 1)"},
      {"st_astext(st_pointonsurface('MULTILINESTRING(EMPTY,(0 0,2 0,4 0))'))", "text:POINT(2 0)"},
      {"st_area(st_buffer(" + kSquareWithEmptyHole + ", -0.5))", "float:1"},
      {"st_buffer('LINESTRING(-1e308 -1e308,1e308 1e308)', 1)",
       "error:22003:ST_Buffer result would reach past the largest coordinate a double holds"},
      {"st_geometrytype(st_convexhull('MULTIPOINT(0 0,2 0,1 1,1 3)'))", "text:ST_Polygon"},
      // Degenerate input still gives a polygon: one without area, or the empty one.
      {"st_astext(st_convexhull('MULTIPOINT(1 1,1 1)'))", "text:POLYGON((1 1,1 1))"},
      {"st_astext(st_convexhull('POINT(1 2)'))", "text:POLYGON((1 2,1 2))"},
      {"st_astext(st_convexhull('LINESTRING(0 0,1 1,2 2)'))", "text:POLYGON((0 0,2 2,0 0))"},
      {"st_area(st_convexhull('MULTIPOINT(0 0,3 0,1 0)'))", "float:0"},
      {"st_astext(st_convexhull('GEOMETRYCOLLECTION EMPTY'))", "text:POLYGON EMPTY"},
      {"st_astext(st_convexhull('LINESTRING EMPTY'))", "text:POLYGON EMPTY"},
  });
}

// The factor of two comes from the cosine of 60 degrees, 0.5: a degree of longitude there is about
// half as long as one of latitude. A buffer computed directly in degrees would give a ratio of 1.
TEST(StFunctions, GeographyBufferIsWiderInLongitude) {
  // About 1000 m around a point at 60 degrees north: twice as many degrees of longitude as
  // of latitude.
  std::string g = "st_buffer('POINT(10 60)'::geography, 1000)";
  // The expression is pasted in as text at each mention, so it has to stay a complete expression
  // of its own. Both conditions share one boolean, and a failure does not tell which of them
  // broke.
  EXPECT_EQ(run("st_srid(" + g + ") = 4326 AND st_geometrytype(" + g + ") = 'ST_Polygon'"), "bool:true");
  // Width over height of the buffer's box, about 0.018 by 0.009 degrees. Rounding to one decimal
  // absorbs the flattening of the earth and the corners of the polygon, which keep the ratio from
  // being exactly 2.
  EXPECT_EQ(run("round(((st_xmax(" + g + ") - st_xmin(" + g + ")) / (st_ymax(" + g + ") - st_ymin(" + g +
                ")))::numeric, 1)"),
            "numeric:2");
}

}  // namespace
}  // namespace tarvik::spatial::testing
