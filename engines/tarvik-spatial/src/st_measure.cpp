// ST_ measurement and relations: areas, lengths, distances (planar, or geodesic on WGS84 for
// geography values), and the DE-9IM predicates.

#include <GeographicLib/Geodesic.hpp>
#include <GeographicLib/PolygonArea.hpp>

#include <cmath>
#include <limits>
#include <numbers>

#include "geos_bridge.hpp"
#include "st_internal.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::spatial::st {

using F = StFunction;

namespace {

// Computes areas, lengths, distances and yes-or-no relations from decoded shapes.
// measure_or_relate answers the one-shape measures first, then decodes the second argument and
// requires matching SRIDs for everything but ST_DistanceSphere. The geography flag chooses between
// planar arithmetic in coordinate units and GeographicLib results in metres, while the relation
// predicates ignore it and work on the raw coordinates. Distances go through shape_distance, which
// the distance operator calls too.
const GeographicLib::Geodesic& wgs84() { return GeographicLib::Geodesic::WGS84(); }

double geodesic(const Coord& a, const Coord& b) {
  double s = 0;
  // Coordinates hold longitude in x and latitude in y, while Inverse takes latitude first;
  // swapping them would give wrong distances without an error.
  wgs84().Inverse(a.y, a.x, b.y, b.x, s);
  return s;
}

double ring_length(const std::vector<Coord>& cs, bool geography) {
  double sum = 0;
  // Adds the edges between neighbours and no closing edge, so a ring is measured in full only
  // because it repeats its first coordinate. Writing i + 1 < size instead of i < size - 1 keeps an
  // empty list from wrapping around; it gives 0.
  for (std::size_t i = 0; i + 1 < cs.size(); ++i) {
    sum += geography ? geodesic(cs[i], cs[i + 1]) : std::hypot(cs[i + 1].x - cs[i].x, cs[i + 1].y - cs[i].y);
  }
  return sum;
}

double planar_ring_area(const Ring& r) {
  double s = 0;
  for (std::size_t i = 0; i + 1 < r.size(); ++i) s += r[i].x * r[i + 1].y - r[i + 1].x * r[i].y;
  // Dropping the sign makes the ring's direction irrelevant. A square of side 2 sums to 8 and
  // gives 4.
  return std::fabs(s) / 2;
}

double geodesic_ring_area(const Ring& r) {
  GeographicLib::PolygonArea poly(wgs84());
  // The closing coordinate repeats the first; the polygon closes itself.
  for (std::size_t i = 0; i + 1 < r.size(); ++i) poly.AddPoint(r[i].y, r[i].x);
  double perimeter = 0, area = 0;
  // The second flag asks for a signed area. Without it a clockwise ring would yield the area of
  // the rest of the earth; with it the value is merely negative and fabs puts it right.
  poly.Compute(false, true, perimeter, area);
  return std::fabs(area);
}

double area(const Geometry& g, bool geography) {
  switch (g.kind) {
    case GeometryKind::Polygon: {
      if (g.rings.empty() || g.rings.front().empty()) return 0;
      auto ring = [&](const Ring& r) { return geography ? geodesic_ring_area(r) : planar_ring_area(r); };
      double a = ring(g.rings.front());
      // Later rings are holes: a 10 by 10 square with a 2 by 2 hole gives 100 - 4 = 96.
      for (std::size_t i = 1; i < g.rings.size(); ++i) a -= ring(g.rings[i]);
      return std::fabs(a);
    }
    case GeometryKind::MultiPolygon:
    case GeometryKind::GeometryCollection: {
      double a = 0;
      // Members are added up one by one, so ground covered by two of them counts twice.
      for (const auto& m : g.members) a += area(m, geography);
      return a;
    }
    default: return 0;
  }
}

// Only lines and multilines have a length here; polygons and general collections give 0.
double length(const Geometry& g, bool geography) {
  if (g.kind == GeometryKind::LineString) return ring_length(g.coords, geography);
  double sum = 0;
  if (g.kind == GeometryKind::MultiLineString)
    for (const auto& m : g.members) sum += ring_length(m.coords, geography);
  return sum;
}

double perimeter(const Geometry& g, bool geography) {
  double sum = 0;
  auto polygon = [&](const Geometry& p) {
    if (p.rings.empty() || p.rings.front().empty()) return;
    // Hole rings count too: a 10 by 10 square with a 2 by 2 hole gives 40 + 8 = 48.
    for (const auto& r : p.rings) sum += ring_length(r, geography);
  };
  if (g.kind == GeometryKind::Polygon) polygon(g);
  if (g.kind == GeometryKind::MultiPolygon)
    for (const auto& m : g.members) polygon(m);
  return sum;
}

SqlResult<bool> planar_intersects(const Geometry& a, const Geometry& b) {
  auto ga = TARVIK_TRY(geos::to_geos(a));
  auto gb = TARVIK_TRY(geos::to_geos(b));
  char r = GEOSIntersects_r(geos::context(), ga.get(), gb.get());
  // GEOS reports an exception as 2, which must not be taken for a plain no.
  if (r == 2) return std::unexpected(geos::failure("intersects"));
  return r == 1;
}

// The point of `shape` nearest to `p` in the plane of the raw coordinates.
std::optional<Coord> closest_on(const GEOSGeometry* shape, const Coord& p) {
  auto h = geos::context();
  if (GEOSisEmpty_r(h, shape)) return std::nullopt;
  geos::Geom pt(GEOSGeom_createPointFromXY_r(h, p.x, p.y));
  // The first coordinate of the returned pair lies on the first argument, which is why index 0 is
  // read below. The sequence belongs to the caller and is released by hand.
  GEOSCoordSequence* seq = GEOSNearestPoints_r(h, shape, pt.get());
  if (!seq) return std::nullopt;
  Coord c;
  GEOSCoordSeq_getXY_r(h, seq, 0, &c.x, &c.y);
  GEOSCoordSeq_destroy_r(h, seq);
  return c;
}

// Takes the coordinates of each shape in turn, finds the nearest place on the other in the plane
// of degrees, and measures that pair along the ellipsoid. The smallest result wins.
SqlResult<double> geography_distance(const Geometry& a, const Geometry& b) {
  // Meeting shapes are settled first, because the search by coordinates could miss them: two lines
  // crossing like an X have no coordinate at the crossing.
  if (!is_empty_shape(a) && !is_empty_shape(b) && TARVIK_TRY(planar_intersects(a, b))) return 0.0;
  if (a.kind == GeometryKind::Point && b.kind == GeometryKind::Point) return geodesic(a.coords[0], b.coords[0]);
  auto ga = TARVIK_TRY(geos::to_geos(a));
  auto gb = TARVIK_TRY(geos::to_geos(b));
  // Stays infinite when no pair yields a distance, so ST_DWithin with a finite limit is then
  // false.
  double best = std::numeric_limits<double>::infinity();
  auto against = [&](const Geometry& from, const GEOSGeometry* to) {
    for_each_coord(from, [&](const Coord& p) {
      if (auto c = closest_on(to, p)) {
        double d = geodesic(p, *c);
        if (d < best) best = d;  // a NaN distance never wins
      }
    });
  };
  // Both directions are needed. If a point lies above the middle of a long segment, only the walk
  // starting from the point finds that middle; the segment's own coordinates are its far ends.
  against(a, gb.get());
  against(b, ga.get());
  return best;
}

// DE-9IM of two shapes, nine characters of F, 0, 1, 2.
SqlResult<std::string> relate(const Geometry& a, const Geometry& b) {
  auto ga = TARVIK_TRY(geos::to_geos(a));
  auto gb = TARVIK_TRY(geos::to_geos(b));
  char* m = GEOSRelate_r(geos::context(), ga.get(), gb.get());
  if (!m) return std::unexpected(geos::failure("relate"));
  // The matrix text is allocated by GEOS, so it is copied before being given back through
  // GEOSFree_r.
  std::string out(m);
  GEOSFree_r(geos::context(), m);
  return out;
}

bool has(char c) { return c != 'F'; }

SqlResult<bool> predicate(F f, const Geometry& a, const Geometry& b) {
  // An empty shape meets nothing: Disjoint holds and the other predicates are false, Equals of two
  // empty shapes included.
  if (is_empty_shape(a) || is_empty_shape(b)) return f == F::Disjoint;
  auto h = geos::context();
  if (f == F::Covers || f == F::CoveredBy || f == F::Crosses || f == F::Overlaps || f == F::Equals) {
    auto ga = TARVIK_TRY(geos::to_geos(a));
    auto gb = TARVIK_TRY(geos::to_geos(b));
    char r = f == F::Covers      ? GEOSCovers_r(h, ga.get(), gb.get())
             : f == F::CoveredBy ? GEOSCoveredBy_r(h, ga.get(), gb.get())
             : f == F::Crosses   ? GEOSCrosses_r(h, ga.get(), gb.get())
             : f == F::Overlaps  ? GEOSOverlaps_r(h, ga.get(), gb.get())
                                 : GEOSEquals_r(h, ga.get(), gb.get());
    if (r == 2) return std::unexpected(geos::failure("relation"));
    return r == 1;
  }
  std::string m = TARVIK_TRY(relate(a, b));
  // II IB IE / BI BB BE / EI EB EE
  bool meet = has(m[0]) || has(m[1]) || has(m[3]) || has(m[4]);
  switch (f) {
    case F::Intersects: return meet;
    case F::Disjoint: return !meet;
    // Positions 6 and 7 tell whether b reaches outside a. A point on a polygon's boundary is not
    // contained, since position 0 is F. Within mirrors this with positions 2 and 5.
    case F::Contains: return has(m[0]) && !has(m[6]) && !has(m[7]);
    case F::Within: return has(m[0]) && !has(m[2]) && !has(m[5]);
    case F::Touches: return !has(m[0]) && (has(m[1]) || has(m[3]) || has(m[4]));
    default: return false;
  }
}

// Great-circle distance on a sphere, from longitude in x and latitude in y. One degree of
// longitude along the equator gives about 111195.
double haversine(const Coord& a, const Coord& b) {
  constexpr double rad = std::numbers::pi / 180;
  double p1 = a.y * rad, p2 = b.y * rad;
  double dp = p2 - p1, dl = (b.x - a.x) * rad;
  double h = std::sin(dp / 2) * std::sin(dp / 2) + std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
  return 2 * std::asin(std::sqrt(h)) * 6371008.8;
}

}  // namespace

SqlResult<double> shape_distance(const Shape& a, const Shape& b) {
  if (a.geography || b.geography) return geography_distance(a.geometry, b.geometry);
  // An empty shape has no point to measure from: no distance is reached, as on the sphere, so
  // that ST_DWithin never holds for it (GEOS would answer 0) and a spatial index, which keeps
  // no box for it, finds the rows a full scan finds.
  if (is_empty_shape(a.geometry) || is_empty_shape(b.geometry)) return std::numeric_limits<double>::infinity();
  auto ga = TARVIK_TRY(geos::to_geos(a.geometry));
  auto gb = TARVIK_TRY(geos::to_geos(b.geometry));
  double d = 0;
  // Unlike the predicates, this call returns 0 on failure and hands the distance out through the
  // pointer.
  if (!GEOSDistance_r(geos::context(), ga.get(), gb.get(), &d)) return std::unexpected(geos::failure("distance"));
  return d;
}

SqlResult<Value> measure_or_relate(F f, Args a) {
  Shape l = TARVIK_TRY(value_to_geometry(a[0]));
  switch (f) {
    case F::Area: return Value::real(area(l.geometry, l.geography));
    case F::Length: return Value::real(length(l.geometry, l.geography));
    case F::Perimeter: return Value::real(perimeter(l.geometry, l.geography));
    default: break;
  }
  // Decoded only now, because the measures above may be called with a single argument.
  Shape r = TARVIK_TRY(value_to_geometry(a[1]));
  if (f == F::DistanceSphere) {
    if (l.geometry.kind != GeometryKind::Point || r.geometry.kind != GeometryKind::Point) {
      return std::unexpected(
          SqlError::make(sqlstate::feature_not_supported, "ST_DistanceSphere is supported between points; use geography with ST_Distance"));
    }
    return Value::real(haversine(l.geometry.coords[0], r.geometry.coords[0]));
  }
  TARVIK_TRY(check_same_srid(l, r));
  if (f == F::Distance) return Value::real(TARVIK_TRY(shape_distance(l, r)));
  if (f == F::DWithin) {
    double d = TARVIK_TRY(shape_distance(l, r));
    double limit = TARVIK_TRY(arg_number(a[2]));
    // The limit is inclusive, so a distance of 5 is within 5. A NaN on either side compares false.
    return Value::boolean(limit >= d);
  }
  if (f == F::Relate) return Value::text(TARVIK_TRY(relate(l.geometry, r.geometry)));
  return Value::boolean(TARVIK_TRY(predicate(f, l.geometry, r.geometry)));
}

}  // namespace tarvik::spatial::st
