// ST_ processing and overlay: centroid, envelope, buffer, hull, simplification, the boolean
// overlay of polygons, closest point, collection and repair.

#include <algorithm>
#include <array>
#include <cmath>

#include "geos_bridge.hpp"
#include "st_internal.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::spatial::st {

using F = StFunction;

namespace {

// Builds new shapes from one or two inputs. The dispatcher process decodes the first argument,
// answers the calls that need only that shape, and then decodes the second for union, overlay,
// collection and closest point. Library-backed steps convert with geos::to_geos, call GEOS, wrap
// the raw result and convert it back, while envelope, simplification and collection work on
// Geometry directly. Overlay, buffer and repair keep only the polygons of what GEOS returns.
// Results built here take the SRID and geography flag of the first argument.
Value like(const Shape& s, Geometry g) { return geometry_value(Shape{std::move(g), s.srid, s.geography}); }

SqlError not_polygonal() {
  return SqlError::make(sqlstate::feature_not_supported, "this operation is supported on polygons; for points and lines use ST_Collect");
}

// Flattens polygons, multipolygons and nested collections into one list. A single point or line
// anywhere inside fails the whole call, and out may then be partly filled.
SqlResult<void> polygons_of(const Geometry& g, std::vector<Geometry>& out) {
  switch (g.kind) {
    case GeometryKind::Polygon: out.push_back(g); return {};
    case GeometryKind::MultiPolygon:
      for (const auto& m : g.members) out.push_back(m);
      return {};
    case GeometryKind::GeometryCollection:
      for (const auto& m : g.members) TARVIK_TRY(polygons_of(m, out));
      return {};
    default: return std::unexpected(not_polygonal());
  }
}

// The kind follows the count: none gives the empty polygon, one a plain polygon, more a
// multipolygon.
Geometry multi_polygon_result(std::vector<Geometry> ps) {
  if (ps.empty()) return Geometry::polygon({});
  if (ps.size() == 1) return std::move(ps.front());
  return Geometry::multi(GeometryKind::MultiPolygon, std::move(ps));
}

// The polygons of whatever the library built (lines and points of a degenerate result are
// not area and are left out).
void gather_polygons(const Geometry& g, std::vector<Geometry>& out) {
  if (g.kind == GeometryKind::Polygon) {
    // Empty polygons are dropped, so a result without area reaches multi_polygon_result as an
    // empty list.
    if (!is_empty_shape(g)) out.push_back(g);
    return;
  }
  for (const auto& m : g.members) gather_polygons(m, out);
}

// Only reads the library's geometry; ownership stays with the caller.
Geometry polygon_result(const GEOSGeometry* g) {
  std::vector<Geometry> ps;
  gather_polygons(geos::from_geos(g), ps);
  return multi_polygon_result(std::move(ps));
}

// The hull is always a polygon. The library answers a point or a segment when every
// coordinate is the same or all lie on one line; the ring then runs through those hull
// vertices and back to the first (a polygon without area), and no coordinate at all gives
// the empty polygon.
Geometry hull_polygon(Geometry hull) {
  if (hull.kind == GeometryKind::Polygon) return hull;
  Ring ring;
  if (!is_empty(hull)) for_each_coord(hull, [&](const Coord& c) { ring.push_back(c); });
  if (ring.empty()) return Geometry::polygon({});
  // A lone coordinate is doubled, and a segment (0 0, 4 0) becomes the ring (0 0, 4 0, 0 0). A
  // list that already ends where it began is left alone.
  if (ring.size() == 1 || ring.back().x != ring.front().x || ring.back().y != ring.front().y) ring.push_back(ring.front());
  return Geometry::polygon({std::move(ring)});
}

// Takes ownership of a raw GEOS result, so call it directly on the returned pointer. Null means
// the library failed, and the name given ends up in the error.
SqlResult<geos::Geom> checked(GEOSGeometry* g, std::string_view what) {
  if (!g) return std::unexpected(geos::failure(what));
  return geos::Geom(g);
}

SqlResult<Geometry> envelope(const Geometry& g, double grow) {
  auto b = bounding_box(g);
  // An empty shape has no extent to grow and comes back unchanged.
  if (!b || is_empty_shape(g)) return g;
  double x0 = b->min_x - grow, x1 = b->max_x + grow, y0 = b->min_y - grow, y1 = b->max_y + grow;
  // A negative grow can push the sides past each other, and min and max put them back in order: 0
  // to 2 with -3 gives 3 and -1, hence the range -1 to 3.
  double minx = std::min(x0, x1), maxx = std::max(x0, x1), miny = std::min(y0, y1), maxy = std::max(y0, y1);
  // Only a box collapsed in both directions becomes a point; one that is flat in a single
  // direction stays a polygon.
  if (minx == maxx && miny == maxy) return Geometry::point(minx, miny);
  return rect_to_polygon(minx, miny, maxx, maxy);
}

double segment_distance(const Coord& p, const Coord& a, const Coord& b) {
  double dx = b.x - a.x, dy = b.y - a.y;
  double len2 = dx * dx + dy * dy;
  // Coinciding ends have no direction, and the division below would be 0 / 0.
  if (len2 == 0) return std::hypot(p.x - a.x, p.y - a.y);
  // The position along the segment is clamped so that the nearest place never lies beyond an end.
  // For the segment (0 0, 10 0) and the point (13 4), t is 1.3, held to 1, and the distance is 5.
  double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len2, 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// Marks the coordinate farthest from the chord between first and last if it is more than eps away,
// then treats both halves alike; otherwise everything between is dropped. With eps 0.5, (0 0, 1
// 0.1, 2 0) loses its middle. The caller must have marked both ends already.
void rdp(const std::vector<Coord>& cs, std::size_t first, std::size_t last, double eps, std::vector<bool>& keep) {
  if (last <= first + 1) return;
  double best = -1;
  std::size_t at = first;
  for (std::size_t i = first + 1; i < last; ++i) {
    double d = segment_distance(cs[i], cs[first], cs[last]);
    if (d > best) {
      best = d;
      at = i;
    }
  }
  if (best > eps) {
    keep[at] = true;
    rdp(cs, first, at, eps, keep);
    rdp(cs, at, last, eps, keep);
  }
}

std::vector<Coord> simplify_list(const std::vector<Coord>& cs, double eps) {
  if (cs.size() < 3) return cs;
  std::vector<bool> keep(cs.size(), false);
  // The ends are kept unconditionally, so a closed ring stays closed.
  keep.front() = keep.back() = true;
  rdp(cs, 0, cs.size() - 1, eps, keep);
  std::vector<Coord> out;
  for (std::size_t i = 0; i < cs.size(); ++i)
    if (keep[i]) out.push_back(cs[i]);
  return out;
}

// Edits a copy, one line or ring at a time. Points, multipoints and general collections come back
// unchanged.
Geometry simplify(const Geometry& g, double eps) {
  Geometry out = g;
  switch (g.kind) {
    case GeometryKind::LineString: out.coords = simplify_list(g.coords, eps); break;
    case GeometryKind::Polygon:
      for (auto& r : out.rings) r = simplify_list(r, eps);
      break;
    case GeometryKind::MultiLineString:
    case GeometryKind::MultiPolygon:
      for (auto& m : out.members) m = simplify(m, eps);
      break;
    default: break;
  }
  return out;
}

// The planar library fails inside (taking the process with it) on a NaN distance, and on a
// shape whose buffer reaches past the largest double.
SqlResult<void> check_buffer(const Geometry& g, double d) {
  if (std::isnan(d))
    return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "ST_Buffer distance must be a number, not NaN"));
  auto box = bounding_box(g);
  // Without a usable box there is no extent that could overflow.
  if (!box || std::isnan(box->min_x)) return {};
  // The shape grows on both sides, hence twice the distance. A negative distance shrinks it and
  // counts as no growth.
  const double grow = 2 * std::max(d, 0.0);
  // The extent itself can overflow although each coordinate is finite: from -1e308 to 1e308 the
  // difference is already infinite and is refused.
  if (!std::isfinite(box->max_x - box->min_x + grow) || !std::isfinite(box->max_y - box->min_y + grow))
    return std::unexpected(SqlError::make(sqlstate::numeric_value_out_of_range,
                                          "ST_Buffer result would reach past the largest coordinate a double holds"));
  return {};
}

SqlResult<Geometry> buffer(const Shape& s, double d) {
  auto h = geos::context();
  if (!s.geography) {
    TARVIK_TRY(check_buffer(s.geometry, d));
    auto g = TARVIK_TRY(geos::to_geos(s.geometry));
    // The 8 is the number of segments GEOS uses for a quarter circle.
    auto b = TARVIK_TRY(checked(GEOSBuffer_r(h, g.get(), d, 8), "buffer"));
    return polygon_result(b.get());
  }
  // Geography: buffer in local metres around the centroid, then back to degrees.
  auto g = TARVIK_TRY(geos::to_geos(s.geometry));
  // The origin stays at 0, 0 when the centroid fails or is empty.
  double lon0 = 0, lat0 = 0;
  if (auto c = checked(GEOSGetCentroid_r(h, g.get()), "centroid"); c && !GEOSisEmpty_r(h, c->get())) {
    GEOSGeomGetX_r(h, c->get(), &lon0);
    GEOSGeomGetY_r(h, c->get(), &lat0);
  }
  // Degrees of longitude shrink with latitude: at 60 degrees k is 0.5, so one degree counts as
  // 55660 metres instead of 111320.
  double k = std::cos(lat0 * M_PI / 180);
  // Keeps k away from zero near the poles, since the way back divides by it. The negated
  // comparison also catches NaN.
  if (!(k > 1e-6)) k = 1e-6;
  // Takes the geometry by value and returns the changed copy, so the input shape is untouched.
  auto map = [](Geometry geo, auto fn) {
    auto walk = [&](auto& self, Geometry& x) -> void {
      for (auto& c : x.coords) c = fn(c);
      for (auto& r : x.rings)
        for (auto& c : r) c = fn(c);
      for (auto& m : x.members) self(self, m);
    };
    walk(walk, geo);
    return geo;
  };
  Geometry local = map(s.geometry, [&](Coord c) { return Coord{(c.x - lon0) * 111320 * k, (c.y - lat0) * 111320}; });
  // Checked after the mapping, because the metre coordinates are what the library receives and d
  // is in metres too.
  TARVIK_TRY(check_buffer(local, d));
  auto lg = TARVIK_TRY(geos::to_geos(local));
  auto b = TARVIK_TRY(checked(GEOSBuffer_r(h, lg.get(), d, 8), "buffer"));
  Geometry grown = polygon_result(b.get());
  // Undoes the mapping above and therefore must use the same lon0, lat0 and k.
  return map(std::move(grown), [&](Coord c) { return Coord{c.x / (111320 * k) + lon0, c.y / 111320 + lat0}; });
}

SqlResult<bool> point_meets(const Geometry& shape, const Geometry& point) {
  auto a = TARVIK_TRY(geos::to_geos(shape));
  auto b = TARVIK_TRY(geos::to_geos(point));
  char r = GEOSIntersects_r(geos::context(), a.get(), b.get());
  if (r == 2) return std::unexpected(geos::failure("intersects"));
  return r == 1;
}

SqlResult<Value> overlay(F f, const Shape& a, const Shape& b) {
  TARVIK_TRY(check_same_srid(a, b));
  // A point operand is answered here because polygons_of would refuse it. The result is that point
  // if it meets the other shape, else the empty point, labelled like the first argument either
  // way.
  if (f == F::Intersection) {
    if (a.geometry.kind == GeometryKind::Point) {
      return like(a, TARVIK_TRY(point_meets(b.geometry, a.geometry)) ? a.geometry : Geometry::empty_point());
    }
    if (b.geometry.kind == GeometryKind::Point) {
      return like(a, TARVIK_TRY(point_meets(a.geometry, b.geometry)) ? b.geometry : Geometry::empty_point());
    }
  }
  std::vector<Geometry> pa, pb;
  TARVIK_TRY(polygons_of(a.geometry, pa));
  TARVIK_TRY(polygons_of(b.geometry, pb));
  // Both operands become multipolygons, even when they hold a single polygon, so the check and the
  // library see one form.
  const std::array<Geometry, 2> sets{Geometry::multi(GeometryKind::MultiPolygon, std::move(pa)),
                                     Geometry::multi(GeometryKind::MultiPolygon, std::move(pb))};
  TARVIK_TRY(geos::check_overlay_input(sets, f == F::Intersection ? "ST_Intersection"
                                             : f == F::Difference ? "ST_Difference"
                                                                  : "ST_SymDifference"));
  auto ga = TARVIK_TRY(geos::to_geos(sets[0]));
  auto gb = TARVIK_TRY(geos::to_geos(sets[1]));
  auto h = geos::context();
  // Difference depends on the order: it is what the first shape covers and the second does not.
  GEOSGeometry* r = f == F::Intersection ? GEOSIntersection_r(h, ga.get(), gb.get())
                    : f == F::Difference ? GEOSDifference_r(h, ga.get(), gb.get())
                                         : GEOSSymDifference_r(h, ga.get(), gb.get());
  auto out = TARVIK_TRY(checked(r, "overlay"));
  return like(a, polygon_result(out.get()));
}

// Centroid and point on surface differ only in the library function, which is passed in as a
// pointer. An answer that is not a point is replaced by the empty point.
SqlResult<Value> library_point(const Shape& s, GEOSGeometry* (*op)(GEOSContextHandle_t, const GEOSGeometry*)) {
  auto g = TARVIK_TRY(geos::to_geos(s.geometry));
  auto r = TARVIK_TRY(checked(op(geos::context(), g.get()), "point"));
  Geometry p = geos::from_geos(r.get());
  if (p.kind != GeometryKind::Point) p = Geometry::empty_point();
  return like(s, std::move(p));
}

}  // namespace

// Equal simple kinds become the matching multi kind. A mixture, or any input that is itself a
// multi or a collection, is wrapped as it stands in a GeometryCollection.
Geometry collect_geometries(std::vector<Geometry> gs) {
  if (gs.empty()) return Geometry::multi(GeometryKind::GeometryCollection, {});
  GeometryKind k = gs.front().kind;
  bool uniform = k == GeometryKind::Point || k == GeometryKind::LineString || k == GeometryKind::Polygon;
  for (const auto& g : gs) uniform = uniform && g.kind == k;
  if (!uniform) return Geometry::multi(GeometryKind::GeometryCollection, std::move(gs));
  // Relies on each multi kind being declared three places after its single kind; reordering
  // GeometryKind would break this cast.
  return Geometry::multi(static_cast<GeometryKind>(static_cast<int>(k) + 3), std::move(gs));
}

SqlResult<Value> process(F f, Args a) {
  Shape s = TARVIK_TRY(value_to_geometry(a[0]));
  auto h = geos::context();
  switch (f) {
    case F::Centroid: return library_point(s, GEOSGetCentroid_r);
    case F::PointOnSurface: return library_point(s, GEOSPointOnSurface_r);
    case F::Envelope: return like(s, TARVIK_TRY(envelope(s.geometry, 0)));
    case F::Expand: {
      double d = TARVIK_TRY(arg_number(a[1]));
      return like(s, TARVIK_TRY(envelope(s.geometry, d)));
    }
    case F::Buffer: {
      double d = TARVIK_TRY(arg_number(a[1]));
      Geometry g = TARVIK_TRY(buffer(s, d));
      return geometry_value(Shape{std::move(g), s.srid, s.geography});
    }
    case F::ConvexHull: {
      auto g = TARVIK_TRY(geos::to_geos(s.geometry));
      auto r = TARVIK_TRY(checked(GEOSConvexHull_r(h, g.get()), "convex hull"));
      return like(s, hull_polygon(geos::from_geos(r.get())));
    }
    case F::Simplify: {
      double eps = TARVIK_TRY(arg_number(a[1]));
      // Zero, negative and NaN tolerances return the input as it is; the negated comparison is
      // what catches NaN.
      if (!(eps > 0)) return geometry_value(s);
      return like(s, simplify(s.geometry, eps));
    }
    case F::Reverse: {
      Geometry g = s.geometry;
      // Only a line is reversed; other kinds come back unchanged.
      if (g.kind == GeometryKind::LineString) std::reverse(g.coords.begin(), g.coords.end());
      return like(s, std::move(g));
    }
    case F::MakeValid: {
      auto g = TARVIK_TRY(geos::to_geos(s.geometry));
      char valid = GEOSisValid_r(h, g.get());
      // A valid shape of whatever kind returns early, so the demand for polygons below applies
      // only when a repair is needed.
      if (valid == 1) return geometry_value(s);
      std::vector<Geometry> ps;
      TARVIK_TRY(polygons_of(s.geometry, ps));
      auto all = TARVIK_TRY(geos::to_geos(Geometry::multi(GeometryKind::MultiPolygon, std::move(ps))));
      auto fixed = TARVIK_TRY(checked(GEOSMakeValid_r(h, all.get()), "repair"));
      return like(s, polygon_result(fixed.get()));
    }
    default: break;
  }
  // Calls reaching this point have two arguments by the bounds in the name table.
  Shape b = TARVIK_TRY(value_to_geometry(a[1]));
  switch (f) {
    // The union of two is the union of a group of two, so both forms answer alike: two
    // equal points are that point, not a multipoint.
    case F::Union: return union_aggregate(a.first(2));
    case F::Intersection: case F::Difference: case F::SymDifference: return overlay(f, s, b);
    case F::Collect:
      TARVIK_TRY(check_same_srid(s, b));
      return like(s, collect_geometries({s.geometry, b.geometry}));
    case F::ClosestPoint: {
      TARVIK_TRY(check_same_srid(s, b));
      // Only the first coordinate of the second shape takes part, so a line there counts by its
      // start.
      auto c = first_coordinate(b.geometry);
      if (!c) return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "empty geometry"));
      // An empty first shape gives NULL, while an empty second one is an error above.
      if (is_empty_shape(s.geometry)) return Value();
      auto g = TARVIK_TRY(geos::to_geos(s.geometry));
      geos::Geom pt(GEOSGeom_createPointFromXY_r(h, c->x, c->y));
      // The first argument supplies index 0 of the pair, so the coordinate read below lies on s.
      // The sequence has to be destroyed after reading.
      GEOSCoordSequence* seq = GEOSNearestPoints_r(h, g.get(), pt.get());
      if (!seq) return Value();
      Coord p;
      GEOSCoordSeq_getXY_r(h, seq, 0, &p.x, &p.y);
      GEOSCoordSeq_destroy_r(h, seq);
      return like(s, Geometry::point(p.x, p.y));
    }
    default: break;
  }
  return std::unexpected(SqlError::internal("unknown spatial function"));
}

}  // namespace tarvik::spatial::st
