// The ST_ function catalogue, the NULL rule and the spatial operators.

#include "tarvik-spatial/st_functions.hpp"

#include "st_internal.hpp"
#include "tarvik-spatial/wkb.hpp"
#include "vellistor/try.hpp"

namespace tarvik::spatial {

// Turns an ST_ name into a function code with bounds on its argument count, and routes a call to
// the family that evaluates it. eval_st_function applies the null rule, then picks the family by
// comparing the code with Dimension and Relate, so the declaration order of StFunction is part of
// the contract. The operators bbox_overlaps and geometry_distance take their two values directly
// and bypass both the table and the dispatcher.
std::optional<StEntry> lookup_st_function(std::string_view name) {
  using F = StFunction;
  struct Row {
    std::string_view name;
    StEntry e;
  };
  // Aliases share a code, as st_astext and st_aswkt do. The two numbers are the least and greatest
  // argument count: st_point takes 2, or 3 with an SRID. The evaluators index their arguments by
  // position, so a lower bound set too small would let them read past the span.
  static constexpr Row rows[] = {
      {"st_geogfromtext", {F::GeogFromText, 1, 1}}, {"st_geographyfromtext", {F::GeogFromText, 1, 1}},
      {"st_geomfromgeojson", {F::GeomFromGeoJson, 1, 1}}, {"st_makepolygon", {F::MakePolygon, 1, 1}},
      {"st_srid", {F::Srid, 1, 1}}, {"st_astext", {F::AsText, 1, 1}}, {"st_aswkt", {F::AsText, 1, 1}},
      {"st_asewkt", {F::AsEwkt, 1, 1}}, {"st_ashexewkb", {F::AsHexEwkb, 1, 1}}, {"st_x", {F::X, 1, 1}},
      {"st_y", {F::Y, 1, 1}}, {"st_xmin", {F::XMin, 1, 1}}, {"st_xmax", {F::XMax, 1, 1}},
      {"st_ymin", {F::YMin, 1, 1}}, {"st_ymax", {F::YMax, 1, 1}},
      {"st_geometrytype", {F::StGeometryType, 1, 1}}, {"geometrytype", {F::GeometryType, 1, 1}},
      {"st_npoints", {F::NPoints, 1, 1}}, {"st_numgeometries", {F::NumGeometries, 1, 1}},
      {"st_startpoint", {F::StartPoint, 1, 1}}, {"st_endpoint", {F::EndPoint, 1, 1}},
      {"st_isempty", {F::IsEmpty, 1, 1}}, {"st_isvalid", {F::IsValid, 1, 1}},
      {"st_isclosed", {F::IsClosed, 1, 1}}, {"st_dimension", {F::Dimension, 1, 1}},
      {"st_centroid", {F::Centroid, 1, 1}}, {"st_pointonsurface", {F::PointOnSurface, 1, 1}},
      {"st_envelope", {F::Envelope, 1, 1}}, {"st_convexhull", {F::ConvexHull, 1, 1}},
      {"st_reverse", {F::Reverse, 1, 1}}, {"st_makevalid", {F::MakeValid, 1, 1}},
      {"st_geomfromtext", {F::GeomFromText, 1, 2}}, {"st_geometryfromtext", {F::GeomFromText, 1, 2}},
      {"st_geomfromewkt", {F::GeomFromText, 1, 2}}, {"st_geomfromwkb", {F::GeomFromText, 1, 2}},
      {"st_geomfromewkb", {F::GeomFromText, 1, 2}}, {"st_area", {F::Area, 1, 2}},
      {"st_length", {F::Length, 1, 2}}, {"st_perimeter", {F::Perimeter, 1, 2}},
      {"st_asgeojson", {F::AsGeoJson, 1, 3}},
      {"st_makepoint", {F::Point, 2, 2}}, {"st_makeline", {F::MakeLine, 2, 2}},
      {"st_setsrid", {F::SetSrid, 2, 2}}, {"st_transform", {F::Transform, 2, 2}},
      {"st_geometryn", {F::GeometryN, 2, 2}}, {"st_pointn", {F::PointN, 2, 2}},
      {"st_distancesphere", {F::DistanceSphere, 2, 2}}, {"st_intersects", {F::Intersects, 2, 2}},
      {"st_disjoint", {F::Disjoint, 2, 2}}, {"st_contains", {F::Contains, 2, 2}},
      {"st_within", {F::Within, 2, 2}}, {"st_covers", {F::Covers, 2, 2}},
      {"st_coveredby", {F::CoveredBy, 2, 2}}, {"st_touches", {F::Touches, 2, 2}},
      {"st_crosses", {F::Crosses, 2, 2}}, {"st_overlaps", {F::Overlaps, 2, 2}},
      {"st_equals", {F::Equals, 2, 2}}, {"st_relate", {F::Relate, 2, 2}},
      {"st_expand", {F::Expand, 2, 2}}, {"st_buffer", {F::Buffer, 2, 2}},
      {"st_simplify", {F::Simplify, 2, 2}}, {"st_intersection", {F::Intersection, 2, 2}},
      {"st_union", {F::Union, 2, 2}}, {"st_difference", {F::Difference, 2, 2}},
      {"st_symdifference", {F::SymDifference, 2, 2}}, {"st_closestpoint", {F::ClosestPoint, 2, 2}},
      {"st_collect", {F::Collect, 2, 2}},
      {"st_point", {F::Point, 2, 3}}, {"st_distance", {F::Distance, 2, 3}},
      {"st_dwithin", {F::DWithin, 3, 4}}, {"st_makeenvelope", {F::MakeEnvelope, 4, 5}},
  };
  // The match is exact and the names are stored in lower case, so the caller has to fold the name
  // first.
  for (const auto& r : rows)
    if (r.name == name) return r.e;
  return std::nullopt;
}

SqlResult<Value> eval_st_function(StFunction f, std::span<const Value> args) {
  // One null argument makes the result null before anything is decoded, so malformed text next to
  // a NULL raises no error.
  for (const auto& a : args)
    if (a.is_null()) return Value();
  // The families are ranges of the enum. A new enumerator has to be declared inside the range of
  // the family that implements it, or it ends in that family's "unknown spatial function" error or
  // a wrong branch.
  if (f <= StFunction::Dimension) return st::constructor_or_accessor(f, args);
  if (f <= StFunction::Relate) return st::measure_or_relate(f, args);
  return st::process(f, args);
}

namespace {

// The box of a stored geometry, read from its bytes where they allow it, else from the
// decoded geometry.
SqlResult<std::optional<Box>> box_of(const Value& v) {
  if (v.kind() == Value::Kind::Geometry)
    if (auto quick = quick_wkb_box(v.as_geometry().ewkb)) return quick;
  Shape s = TARVIK_TRY(value_to_geometry(v));
  return bounding_box(s.geometry);
}

}  // namespace

// Compares bounding boxes only, so true does not mean that the shapes themselves meet. SRIDs are
// not compared here, unlike in geometry_distance.
SqlResult<bool> bbox_overlaps(const Value& a, const Value& b) {
  auto lb = TARVIK_TRY(box_of(a));
  auto rb = TARVIK_TRY(box_of(b));
  // A shape without a box overlaps nothing.
  if (!lb || !rb) return false;
  // The bounds are inclusive: boxes spanning x from 0 to 1 and from 1 to 2 overlap if their y
  // ranges do.
  return lb->max_x >= rb->min_x && rb->max_x >= lb->min_x && rb->max_y >= lb->min_y && lb->max_y >= rb->min_y;
}

SqlResult<Value> geometry_distance(const Value& a, const Value& b) {
  // The null rule is repeated because this operator does not pass through eval_st_function.
  if (a.is_null() || b.is_null()) return Value();
  Shape l = TARVIK_TRY(value_to_geometry(a));
  Shape r = TARVIK_TRY(value_to_geometry(b));
  TARVIK_TRY(check_same_srid(l, r));
  // Uses the same SRID check and the same distance routine as ST_Distance, so operator and
  // function agree.
  return Value::real(TARVIK_TRY(st::shape_distance(l, r)));
}

}  // namespace tarvik::spatial
