// The spatial aggregates st_union, st_collect and st_extent.

#include <cmath>

#include "geos_bridge.hpp"
#include "st_internal.hpp"
#include "vellistor/try.hpp"

namespace tarvik::spatial {

namespace {

SqlResult<std::vector<Shape>> shapes_of(std::span<const Value> values) {
  std::vector<Shape> out;
  for (const auto& v : values) {
    if (v.is_null()) continue;
    out.push_back(TARVIK_TRY(value_to_geometry(v)));
  }
  return out;
}

// The geometry without its empty points (members of multi points and collections too); none
// when nothing else is left of it.
std::optional<Geometry> without_empty_points(Geometry g) {
  if (g.kind == GeometryKind::Point) return is_empty(g) ? std::nullopt : std::optional<Geometry>(std::move(g));
  if (g.kind == GeometryKind::MultiPoint || g.kind == GeometryKind::GeometryCollection) {
    std::vector<Geometry> kept;
    for (auto& m : g.members)
      if (auto k = without_empty_points(std::move(m))) kept.push_back(std::move(*k));
    if (kept.empty() && !g.members.empty()) return std::nullopt;
    g.members = std::move(kept);
  }
  return g;
}

bool polygonal(const Geometry& g) { return g.kind == GeometryKind::Polygon || g.kind == GeometryKind::MultiPolygon; }

}  // namespace

SqlResult<Value> union_aggregate(std::span<const Value> values) {
  auto shapes = TARVIK_TRY(shapes_of(values));
  if (shapes.empty()) return Value();
  const Shape& first = shapes.front();
  bool all_polygons = true;
  for (const auto& s : shapes) {
    TARVIK_TRY(check_same_srid(first, s));
    all_polygons = all_polygons && polygonal(s.geometry);
  }
  std::vector<Geometry> gs;
  if (!all_polygons) {
    // Any other mixture is one unary union too: a point given twice is kept once, lines are
    // split where they cross, and parts inside a polygon merge into it.
    // An empty point adds nothing to a union, and the planar library's union of points with
    // other shapes fails inside on one (taking the process with it): empty points are left
    // out whenever anything else is there.
    for (auto& s : shapes)
      if (auto g = without_empty_points(std::move(s.geometry))) gs.push_back(std::move(*g));
    if (gs.empty()) return geometry_value(Shape{Geometry::empty_point(), first.srid, first.geography});
    TARVIK_TRY(geos::check_overlay_input(gs, "ST_Union"));
    auto all = TARVIK_TRY(geos::to_geos(st::collect_geometries(std::move(gs))));
    GEOSGeometry* merged = GEOSUnaryUnion_r(geos::context(), all.get());
    if (!merged) return std::unexpected(geos::failure("union"));
    geos::Geom owned(merged);
    return geometry_value(Shape{geos::from_geos(owned.get()), first.srid, first.geography});
  }
  // Every polygon in one self-union, so overlaps merge however the values are ordered.
  for (const auto& s : shapes) {
    if (s.geometry.kind == GeometryKind::Polygon) gs.push_back(s.geometry);
    else gs.insert(gs.end(), s.geometry.members.begin(), s.geometry.members.end());
  }
  TARVIK_TRY(geos::check_overlay_input(gs, "ST_Union"));
  auto all = TARVIK_TRY(geos::to_geos(Geometry::multi(GeometryKind::MultiPolygon, std::move(gs))));
  GEOSGeometry* merged = GEOSUnaryUnion_r(geos::context(), all.get());
  if (!merged) return std::unexpected(geos::failure("union"));
  geos::Geom owned(merged);
  std::vector<Geometry> polys;
  auto gather = [&](auto& self, const Geometry& g) -> void {
    if (g.kind == GeometryKind::Polygon) {
      if (!is_empty_shape(g)) polys.push_back(g);
      return;
    }
    for (const auto& m : g.members) self(self, m);
  };
  gather(gather, geos::from_geos(owned.get()));
  Geometry out = polys.empty()        ? Geometry::polygon({})
                 : polys.size() == 1 ? std::move(polys.front())
                                     : Geometry::multi(GeometryKind::MultiPolygon, std::move(polys));
  return geometry_value(Shape{std::move(out), first.srid, first.geography});
}

SqlResult<Value> collect_aggregate(std::span<const Value> values) {
  auto shapes = TARVIK_TRY(shapes_of(values));
  if (shapes.empty()) return Value();
  std::vector<Geometry> gs;
  for (auto& s : shapes) gs.push_back(std::move(s.geometry));
  return geometry_value(Shape{st::collect_geometries(std::move(gs)), shapes.front().srid, shapes.front().geography});
}

SqlResult<Value> extent_aggregate(std::span<const Value> values) {
  auto shapes = TARVIK_TRY(shapes_of(values));
  std::optional<Box> box;
  for (const auto& s : shapes) {
    // Empty shapes contribute nothing; NaN coordinates never win a minimum or maximum.
    if (is_empty(s.geometry)) continue;
    for_each_coord(s.geometry, [&](const Coord& c) {
      if (!box) box = Box{c.x, c.y, c.x, c.y};
      box->min_x = std::fmin(box->min_x, c.x);
      box->min_y = std::fmin(box->min_y, c.y);
      box->max_x = std::fmax(box->max_x, c.x);
      box->max_y = std::fmax(box->max_y, c.y);
    });
  }
  if (!box) return Value();
  return Value::text("BOX(" + format_coordinate(box->min_x) + " " + format_coordinate(box->min_y) + "," +
                     format_coordinate(box->max_x) + " " + format_coordinate(box->max_y) + ")");
}

}  // namespace tarvik::spatial
