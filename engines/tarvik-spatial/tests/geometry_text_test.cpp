// Geometry values read from and written to WKB, EWKB, WKT, EWKT and GeoJSON.

#include "spatial_test_util.hpp"
#include "tarvik-spatial/text_forms.hpp"
#include "tarvik-spatial/wkb.hpp"

namespace tarvik::spatial::testing {
namespace {

// Checks the geometry readers and writers, mostly by evaluating SQL expressions and comparing the
// printed result. Table rows pair an expression with its expected outcome, written as a type and
// value or as an error with its SQLSTATE and message. The box, hex and depth tests also build
// their input in code, where direct calls or generated nesting are needed. Exact messages and
// number formats are part of what is checked, so changing either in the readers or writers means
// changing rows here.
TEST(GeometryText, WkbAndEwkb) {
  // The same point is read in both byte orders and with an SRID: E6100000 is 4326 in little-endian
  // order. The row with 01E9030000 has type 0x3E9 = 1001, refused as above 7, while 0x10000001
  // loses its ignored top bit and reads as a point. The 1000-point line fails on its count before
  // any coordinate is read; the two-point line passes that limit and runs out of bytes in the
  // second point. The last row has an odd number of digits.
  check_table({
      {"st_asewkt('0101000000000000000000F03F0000000000000040')", "text:POINT(1 2)"},
      {"st_asewkt('00000000013FF00000000000004000000000000000')", "text:POINT(1 2)"},  // big-endian
      {"st_asewkt('0101000020E6100000000000000000F03F0000000000000040')", "text:SRID=4326;POINT(1 2)"},
      {"st_ashexewkb('0101000020E6100000000000000000F03F0000000000000040')",
       "text:0101000020E6100000000000000000F03F0000000000000040"},
      {"st_ashexewkb(st_setsrid('POINT(1 2)', 0))", "text:0101000000000000000000F03F0000000000000040"},
      {"st_astext('0101000080000000000000F03F0000000000000040')",
       "error:0A000:only two-dimensional geometries are supported"},  // Z flag
      {"st_astext('0101000040000000000000F03F0000000000000040')",
       "error:0A000:only two-dimensional geometries are supported"},  // M flag
      {"st_astext('01E9030000000000000000F03F0000000000000040')",
       "error:0A000:only two-dimensional geometries are supported"},  // ISO 1001
      {"st_astext('0101000010000000000000F03F0000000000000040')", "text:POINT(1 2)"},
      {"st_ashexewkb('010300000000000000')", "text:010300000000000000"},  // polygon of no rings
      {"st_astext('010300000000000000')", "text:POLYGON EMPTY"},
      // a multi point whose second member is a line string keeps only its point
      {"st_astext('010400000002000000010100000000000000000000000000000000000000010200000000000000')",
       "text:MULTIPOINT((0 0))"},
      {"st_astext('0102000000E8030000000000000000000000000000')", "error:22P02:invalid WKB: too many points"},
      {"st_astext('01020000000200000000000000000000000000000000000000')", "error:22P02:invalid WKB: too short"},
      {"st_astext('0101000000000000000000F03F00000000000000400')", "error:22P02:invalid hex WKB"},
  });
}

// Writes each geometry to bytes and compares the quick box with the box of the full decode, so the
// two paths cannot drift apart unnoticed.
TEST(GeometryText, QuickBoxesAreTheBoxesOfTheDecodedGeometry) {
  struct Case {
    std::string text;
    bool quick;  // whether the box is read from the bytes, or left to the full decode
  };
  // The polygon with a ring outside the first must give 0 to 10 on both axes, which shows that
  // later rings count. POINT EMPTY is read as an empty multi point, so it is left to the full
  // decode because of its kind.
  const std::vector<Case> cases = {
      {"POINT(1 2)", true},
      {"SRID=4326;POINT(-71.1 42.3)", true},
      {"POLYGON((0 0, 4 0, 4 3, 0 3, 0 0))", true},
      {"POLYGON((0 0, 4 0, 4 3, 0 0), (9 9, 10 9, 10 10, 9 9))", true},  // a ring outside the first
      {"SRID=3857;POLYGON((-5 -5, 5 -5, 5 5, -5 -5))", true},
      {"POINT EMPTY", false},
      {"POLYGON EMPTY", false},
      {"LINESTRING(0 0, 3 4)", false},
      {"MULTIPOINT((0 0), (5 5))", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Shape s = parse_geometry_text(c.text).value();
    std::string bytes;
    // The SRID is written only when it is not 0, so the cases cover headers both with and without
    // it.
    write_wkb(bytes, s.geometry, s.srid != 0, s.srid);
    auto quick = quick_wkb_box(bytes);
    // Also fails when a box is returned for a case that should be left to the full decode.
    ASSERT_EQ(quick.has_value(), c.quick);
    if (!quick) continue;
    auto full = bounding_box(read_wkb(bytes).value().geometry);
    ASSERT_TRUE(full);
    // Exact comparison is right here: both paths take the same doubles from the same bytes and do
    // no arithmetic on them.
    EXPECT_EQ(quick->min_x, full->min_x);
    EXPECT_EQ(quick->min_y, full->min_y);
    EXPECT_EQ(quick->max_x, full->max_x);
    EXPECT_EQ(quick->max_y, full->max_y);
  }
  // Cut bytes are left to the full decode, which reports them.
  Shape p = parse_geometry_text("POLYGON((0 0, 4 0, 4 3, 0 0))").value();
  std::string bytes;
  // write_wkb appends, so this relies on the string being new and empty.
  write_wkb(bytes, p.geometry, false, 0);
  // Cutting 3 bytes leaves 5 of the 8 bytes of the last y, so the quick path fails on the final
  // point after it has already built a box.
  EXPECT_FALSE(quick_wkb_box(std::string_view(bytes).substr(0, bytes.size() - 3)));
  // && reads the same boxes either way, a point on the envelope's edge included.
  check_table({
      {"'POINT(4 3)'::geometry && st_makeenvelope(0, 0, 4, 3)", "bool:true"},
      {"'POINT(4.5 3)'::geometry && st_makeenvelope(0, 0, 4, 3)", "bool:false"},
      {"'LINESTRING(5 5, 6 6)'::geometry && st_makeenvelope(0, 0, 4, 3)", "bool:false"},
  });
}

TEST(GeometryText, HexEwkbRefusesNonHexText) {
  // Text with a non-hexadecimal letter never reaches this reader from SQL (it is read as WKT),
  // but stored values and the migration path call it directly.
  auto r = parse_hex_ewkb("0101000000000000000000F03F000000000000004g");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid hex WKB");
  // Empty text is valid as hex and yields no bytes; the error therefore comes from the WKB reader
  // and has a different prefix.
  EXPECT_EQ(parse_hex_ewkb("").error().message, "invalid WKB: empty");
}

// Pins the limit from both sides, with the last depth that passes and the first that fails, for
// WKB, WKT and GeoJSON.
TEST(GeometryText, NestingDepthOfCollections) {
  auto nested = [](int levels) {
    std::string hex;
    // One little-endian collection header: byte order 01, type 7, and a count of one member, which
    // is the next level.
    for (int i = 0; i < levels - 1; ++i) hex += "010700000001000000";
    // The innermost collection has no members, which ends the nesting; it counts as one of the
    // levels.
    hex += "010700000000000000";
    return "st_geometrytype('" + hex + "')";
  };
  // 33 levels have depths 0 to 32, the last one allowed; one more reaches depth 33.
  EXPECT_EQ(run(nested(33)), "text:ST_GeometryCollection");
  EXPECT_EQ(run(nested(34)), "error:22P02:invalid WKB: nested too deeply");

  // Text forms stop at the same depth, so that deep input never runs the stack out.
  auto wkt = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "GEOMETRYCOLLECTION(";
    text += "POINT(1 2)";
    for (int i = 0; i < levels; ++i) text += ")";
    return "st_geometrytype('" + text + "')";
  };
  auto geojson = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += R"({"type":"GeometryCollection","geometries":[)";
    text += R"({"type":"Point","coordinates":[1,2]})";
    for (int i = 0; i < levels; ++i) text += "]}";
    return "st_geometrytype(st_geomfromgeojson('" + text + "'))";
  };
  EXPECT_EQ(run(wkt(32)), "text:ST_GeometryCollection");
  EXPECT_EQ(run(geojson(32)), "text:ST_GeometryCollection");
  // 33 is the first refused depth, and 100000 shows that the refusal comes before the recursion
  // has gone deep.
  for (int levels : {33, 100000}) {
    // rfind with position 0 tests for a prefix, so only the error code is checked and not the
    // message.
    EXPECT_EQ(run(wkt(levels)).rfind("error:22P02:", 0), 0u) << levels;
    EXPECT_EQ(run(geojson(levels)).rfind("error:22P02:", 0), 0u) << levels;
  }
  // Nests plain arrays inside the coordinates rather than collections, so a limit on collections
  // alone would not stop it.
  std::string deep_coordinates = "st_geomfromgeojson('{\"type\":\"Point\",\"coordinates\":" +
                                 std::string(100000, '[') + std::string(100000, ']') + "}')";
  EXPECT_EQ(run(deep_coordinates).rfind("error:22P02:", 0), 0u);
}

TEST(GeometryText, WktAndEwkt) {
  // Covers trimming, type words in any case, and SRID prefixes with a sign, a bad value or no
  // value. "01010000" has 8 characters and is read as WKT, while the 9 characters of "010100000"
  // go to the hex reader. An open polygon ring comes back closed, with its first point repeated.
  // In the last rows, 1e15 is written with all its zeros, and -1e-20 has only zeros in its 15
  // decimals, so stripping them leaves "-0".
  check_table({
      {"st_asewkt('  point(1 2)  ')", "text:POINT(1 2)"},
      {"st_asewkt('srid=4326;POINT(1 2)')", "text:SRID=4326;POINT(1 2)"},
      {"st_asewkt('SRID=-1;POINT(1 2)')", "text:SRID=-1;POINT(1 2)"},
      {"st_astext('SRID=x;POINT(1 2)')", "error:22P02:invalid SRID in \"SRID=x;POINT(1 2)\""},
      {"st_astext('SRID=;POINT(1 2)')", "error:22P02:invalid SRID in \"SRID=;POINT(1 2)\""},
      {"st_astext('FOO=1;POINT(1 2)')", "error:22P02:parse error - invalid geometry: Invalid WKT: Invalid type encountered"},
      {"st_astext('POINT Z (1 2 3)')", "error:0A000:only two-dimensional geometries are supported"},
      {"st_astext('POINTM(1 2 3)')", "error:0A000:only two-dimensional geometries are supported"},
      {"st_astext('LINESTRING ZM (1 2 3 4,5 6 7 8)')", "error:0A000:only two-dimensional geometries are supported"},
      {"st_astext('GEOMETRYCOLLECTION(POINT(1 2))')", "text:GEOMETRYCOLLECTION(POINT(1 2))"},
      {"st_astext('POINT EMPTY')", "text:MULTIPOINT EMPTY"},
      {"st_astext('LINESTRING EMPTY')", "text:LINESTRING EMPTY"},
      {"st_astext('01010000')", "error:22P02:parse error - invalid geometry: Invalid WKT: Invalid WKT format"},
      {"st_astext('010100000')", "error:22P02:invalid hex WKB"},
      {"st_astext('')", "error:22P02:parse error - invalid geometry: Invalid WKT: Invalid WKT format"},
      {"st_astext('CIRCLE(1 2)')", "error:22P02:parse error - invalid geometry: Invalid WKT: Invalid type encountered"},
      {"st_astext('MULTIPOINT(EMPTY, 1 2)')",
       "error:22P02:parse error - invalid geometry: an empty point cannot be a member of a multi point"},
      {"st_astext('MULTIPOINT(1 2, (3 4))')", "text:MULTIPOINT((1 2),(3 4))"},
      {"st_astext('POLYGON((0 0,1 0,1 1))')", "text:POLYGON((0 0,1 0,1 1,0 0))"},
      {"st_astext('POLYGON((0 0,4 0,4 4,0 0),(1 1,2 1,2 2,1 1))')", "text:POLYGON((0 0,4 0,4 4,0 0),(1 1,2 1,2 2,1 1))"},
      {"st_astext('MULTIPOLYGON(((0 0,1 0,1 1,0 0)),((5 5,6 5,6 6,5 5)))')",
       "text:MULTIPOLYGON(((0 0,1 0,1 1,0 0)),((5 5,6 5,6 6,5 5)))"},
      {"st_astext('MULTILINESTRING((0 0,1 1),EMPTY)')", "text:MULTILINESTRING((0 0,1 1),())"},
      {"st_astext('POINT(0.1 100000)')", "text:POINT(0.1 100000)"},
      {"st_astext('POINT(1e15 0)')", "text:POINT(1000000000000000 0)"},
      {"st_astext('POINT(1234567890123456.7 -1e-20)')", "text:POINT(1234567890123457 -0)"},
      {"st_astext('POINT(123.456 1e20)')", "text:POINT(123.456 100000000000000000000)"},
  });
}

TEST(GeometryText, GeoJson) {
  // GeoJSON input without an SRID of its own gets 4326, unlike WKT. Output writes whole
  // coordinates with a decimal, as in 1.0, and puts the coordinates before the type. A NULL second
  // argument makes the whole result null.
  check_table({
      {"st_asewkt('{\"type\":\"Point\",\"coordinates\":[1,2]}')", "text:SRID=4326;POINT(1 2)"},
      {"st_asgeojson('{\"type\":\"Point\",\"coordinates\":[1,2]}')", "text:{\"coordinates\":[1.0,2.0],\"type\":\"Point\"}"},
      {"st_asgeojson('POLYGON((0 0,1 0,1 1,0 0))', 1, 2)",
       "text:{\"coordinates\":[[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,0.0]]],\"type\":\"Polygon\"}"},
      {"st_asgeojson('GEOMETRYCOLLECTION(POINT(1 2))')",
       "text:{\"geometries\":[{\"coordinates\":[1.0,2.0],\"type\":\"Point\"}],\"type\":\"GeometryCollection\"}"},
      {"st_astext(st_geomfromgeojson('{\"type\":\"MultiLineString\",\"coordinates\":[[[0,0],[1,1]]]}'))",
       "text:MULTILINESTRING((0 0,1 1))"},
      {"st_astext('{\"type\":\"Circle\",\"coordinates\":[1,2]}')", "error:22P02:invalid GeoJSON: unknown geometry type \"Circle\""},
      {"st_asgeojson('POINT(1 2)', NULL)", "null"},
  });
}

TEST(GeometryText, CastsAndGeography) {
  // Geography takes 4326 when the text gives no SRID and refuses 3857. Longitude 200 is accepted
  // and kept as written, but 400 is an error. Casting back to geometry keeps the SRID, as the
  // 20E61000 in the hex output shows. The last row reaches the datatype error of value_to_geometry
  // with an integer.
  check_table({
      {"st_asewkt('POINT(200 45)'::geography)", "text:SRID=4326;POINT(200 45)"},
      {"'POINT(400 0)'::geography", "error:22023:geography coordinates must be longitude and latitude"},
      {"st_setsrid('POINT(1 2)', 3857)::geography",
       "error:22023:only lon/lat coordinates (SRID 4326) are supported for geography, not SRID 3857"},
      {"st_srid('POINT(1 2)'::geography)", "int:4326"},
      {"st_astext(st_geogfromtext('LINESTRING(0 0,1 1)'))", "text:LINESTRING(0 0,1 1)"},
      {"('POINT(1 2)'::geography)::geometry::text", "text:0101000020E6100000000000000000F03F0000000000000040"},
      {"st_x(5)", "error:42804:a geometry is needed, not int"},
  });
}

}  // namespace
}  // namespace tarvik::spatial::testing
