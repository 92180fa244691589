// Geometry values: builders, boxes, emptiness and the SRID rules.

#include "tarvik-spatial/geometry.hpp"

#include <cmath>
#include <limits>

#include "tarvik-spatial/wkb.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::spatial {

// Builds geometry nodes, answers questions about their extent and emptiness, and converts between
// Shape and the stored GeoValue. The builders set up what the other functions rely on: a point has
// exactly one coordinate, so coords[0] can be read unchecked, and a polygon has at least one ring.
// shape_of and geo_value decode and encode through read_wkb and write_wkb, while set_geography is
// where the SRID and range rules for geography are applied.
Geometry Geometry::point(double x, double y) {
  Geometry g;
  g.kind = GeometryKind::Point;
  g.coords = {{x, y}};
  return g;
}

Geometry Geometry::empty_point() {
  double nan = std::numeric_limits<double>::quiet_NaN();
  return point(nan, nan);
}

Geometry Geometry::line(std::vector<Coord> cs) {
  Geometry g;
  g.kind = GeometryKind::LineString;
  g.coords = std::move(cs);
  return g;
}

Geometry Geometry::polygon(std::vector<Ring> rings) {
  Geometry g;
  g.kind = GeometryKind::Polygon;
  for (auto& r : rings) close_ring(r);
  // Keeps an exterior ring present even when the caller gave none, so an empty polygon is one
  // empty ring rather than no ring.
  if (rings.empty()) rings.emplace_back();
  g.rings = std::move(rings);
  return g;
}

Geometry Geometry::multi(GeometryKind kind, std::vector<Geometry> members) {
  Geometry g;
  g.kind = kind;
  g.members = std::move(members);
  return g;
}

void close_ring(Ring& r) {
  if (r.empty()) return;
  // NaN never equals itself, so such a ring is always extended.
  if (!(r.back().x == r.front().x && r.back().y == r.front().y)) r.push_back(r.front());
}

Geometry rect_to_polygon(double min_x, double min_y, double max_x, double max_y) {
  return Geometry::polygon({{{min_x, min_y}, {min_x, max_y}, {max_x, max_y}, {max_x, min_y}, {min_x, min_y}}});
}

// fmin and fmax return the other operand when one is NaN, so a NaN gives way to any number: (NaN
// 1) and (2 3) give the box 2 1 2 3. A side stays NaN only if all its coordinates are NaN.
std::optional<Box> bounding_box(const Geometry& g) {
  std::optional<Box> box;
  for_each_coord(g, [&](const Coord& c) {
    if (!box) {
      box = Box{c.x, c.y, c.x, c.y};
      return;
    }
    box->min_x = std::fmin(box->min_x, c.x);
    box->min_y = std::fmin(box->min_y, c.y);
    box->max_x = std::fmax(box->max_x, c.x);
    box->max_y = std::fmax(box->max_y, c.y);
  });
  return box;
}

bool is_empty_shape(const Geometry& g) {
  switch (g.kind) {
    case GeometryKind::Point: return false;
    case GeometryKind::LineString: return g.coords.empty();
    case GeometryKind::Polygon: return g.rings.empty() || g.rings.front().empty();
    case GeometryKind::MultiPoint:
    // Only the number of members counts here. A collection holding one empty line string is not
    // empty, whereas a MultiLineString holding one is.
    case GeometryKind::GeometryCollection: return g.members.empty();
    case GeometryKind::MultiLineString:
    case GeometryKind::MultiPolygon:
      for (const auto& m : g.members)
        if (!is_empty_shape(m)) return false;
      return true;
  }
  return true;
}

bool is_empty(const Geometry& g) {
  if (g.kind == GeometryKind::Point) return std::isnan(g.coords[0].x);
  return is_empty_shape(g);
}

std::optional<Coord> first_coordinate(const Geometry& g) {
  std::optional<Coord> out;
  for_each_coord(g, [&](const Coord& c) {
    if (!out) out = c;
  });
  return out;
}

std::string_view kind_name(GeometryKind k) {
  switch (k) {
    case GeometryKind::Point: return "Point";
    case GeometryKind::LineString: return "LineString";
    case GeometryKind::Polygon: return "Polygon";
    case GeometryKind::MultiPoint: return "MultiPoint";
    case GeometryKind::MultiLineString: return "MultiLineString";
    case GeometryKind::MultiPolygon: return "MultiPolygon";
    case GeometryKind::GeometryCollection: return "GeometryCollection";
  }
  return "GeometryCollection";
}

SqlResult<Shape> shape_of(const GeoValue& v) {
  Shape s = TARVIK_TRY(read_wkb(v.ewkb));
  // The value's own SRID and flag replace whatever read_wkb found in the bytes; the geography flag
  // is kept only beside the bytes.
  s.srid = v.srid;
  s.geography = v.geography;
  return s;
}

GeoValue geo_value(const Shape& s) {
  GeoValue v;
  // SRID 0 means none, so the bytes then carry no SRID word.
  write_wkb(v.ewkb, s.geometry, s.srid != 0, s.srid);
  v.srid = s.srid;
  v.geography = s.geography;
  return v;
}

Value geometry_value(const Shape& s) { return Value::geometry(geo_value(s)); }

SqlResult<void> check_same_srid(const Shape& a, const Shape& b) {
  if (a.srid != b.srid) {
    return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "operation on mixed SRID geometries (" + std::to_string(a.srid) +
                                                       " and " + std::to_string(b.srid) + ")"));
  }
  return {};
}

SqlResult<Shape> set_geography(Shape s, bool to_geography) {
  if (!to_geography) {
    s.geography = false;
    return s;
  }
  // A value already flagged as geography is returned as it is, without checking SRID or range
  // again.
  if (s.geography) return s;
  if (s.srid != 0 && s.srid != 4326) {
    return std::unexpected(SqlError::make(
        sqlstate::invalid_parameter_value, "only lon/lat coordinates (SRID 4326) are supported for geography, not SRID " + std::to_string(s.srid)));
  }
  if (auto b = bounding_box(s.geometry)) {
    // Longitude may run to 360 either way, so x 360 passes and 361 does not. Comparisons with NaN
    // are false, which lets an empty point through.
    if (b->min_x < -360 || b->min_y < -90 || b->max_x > 360 || b->max_y > 90) {
      return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "geography coordinates must be longitude and latitude"));
    }
  }
  s.srid = 4326;
  s.geography = true;
  return s;
}

}  // namespace tarvik::spatial
