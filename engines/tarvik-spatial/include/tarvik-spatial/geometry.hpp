#pragma once

// The two-dimensional geometry behind geometry and geography values.
//
// Invariants kept by everything that builds one: an empty point has NaN coordinates; an empty
// polygon has an exterior ring without coordinates (interior rings are then never written);
// non-empty rings of polygons are closed (last coordinate equal to the first, compared with
// IEEE equality, so a ring touching NaN always gets its first coordinate appended); there are
// no Z or M values anywhere.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tarvik-values/sql_error.hpp"
#include "tarvik-values/value.hpp"

namespace tarvik::spatial {

using values::GeoValue;
using values::SqlError;
using values::SqlResult;
using values::Value;

enum class GeometryKind : std::uint8_t {
  Point = 1, LineString = 2, Polygon = 3, MultiPoint = 4, MultiLineString = 5, MultiPolygon = 6,
  GeometryCollection = 7,
};

struct Coord {
  double x = 0, y = 0;
};
using Ring = std::vector<Coord>;

// One tagged node: `coords` for points (one coordinate) and line strings, `rings` for
// polygons (exterior first), `members` for the multi kinds and collections.
struct Geometry {
  GeometryKind kind = GeometryKind::GeometryCollection;
  std::vector<Coord> coords;
  std::vector<Ring> rings;
  std::vector<Geometry> members;

  static Geometry point(double x, double y);
  static Geometry empty_point();
  static Geometry line(std::vector<Coord> cs);
  static Geometry polygon(std::vector<Ring> rings);  // closes every non-empty ring
  static Geometry multi(GeometryKind kind, std::vector<Geometry> members);
};

struct Box {
  double min_x, min_y, max_x, max_y;
};

// Closes a ring that is not empty and does not end where it starts.
void close_ring(Ring& r);
// The rectangle as a polygon ring (min.x min.y), (min.x max.y), (max.x max.y), (max.x min.y).
Geometry rect_to_polygon(double min_x, double min_y, double max_x, double max_y);

// Over every coordinate; none for geometries without one. A point always has its own (NaN
// for an empty point).
std::optional<Box> bounding_box(const Geometry& g);

// Empty as the predicates see it: no coordinate or member, a polygon with an empty exterior,
// a multi line or multi polygon of empty members. A point is never empty here.
bool is_empty_shape(const Geometry& g);
// Empty as ST_IsEmpty sees it: also a point with NaN x.
bool is_empty(const Geometry& g);

// Every coordinate in order (rings exterior first, members in order).
void for_each_coord(const Geometry& g, const auto& fn) {
  for (const auto& c : g.coords) fn(c);
  if (!g.rings.empty() && !g.rings.front().empty())
    for (const auto& r : g.rings)
      for (const auto& c : r) fn(c);
  for (const auto& m : g.members) for_each_coord(m, fn);
}
std::optional<Coord> first_coordinate(const Geometry& g);

std::string_view kind_name(GeometryKind k);  // "Point", "LineString", ...

// A value's geometry with its SRID and flag, and back.
struct Shape {
  Geometry geometry;
  std::int32_t srid = 0;
  bool geography = false;
};
SqlResult<Shape> shape_of(const GeoValue& v);
GeoValue geo_value(const Shape& s);
Value geometry_value(const Shape& s);

SqlResult<void> check_same_srid(const Shape& a, const Shape& b);
// To geography (SRID 0 or 4326, coordinates inside the lon/lat ranges) or back to geometry.
SqlResult<Shape> set_geography(Shape s, bool to_geography);

}  // namespace tarvik::spatial
