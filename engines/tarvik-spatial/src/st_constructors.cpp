// ST_ constructors, conversions, output and accessors; the argument coercions.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "st_internal.hpp"
#include "geos_bridge.hpp"
#include "tarvik-spatial/wkb.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::spatial::st {

using F = StFunction;
using values::DataType;

// Evaluates the ST_ calls that build a geometry from text or numbers, print one, or read a
// property off it. The dispatcher constructor_or_accessor runs two switches: the first holds calls
// that read their arguments in their own way, and what falls through has its first argument
// decoded into a Shape for the second. The arg_ helpers coerce plain arguments through Value::cast
// and also serve the other function families. Failures travel as SqlResult, with TARVIK_TRY
// leaving the function at the first one. SQL nulls are answered in eval_st_function before this
// code is reached, so no case here tests its arguments for them.
SqlResult<std::int64_t> arg_integer(const Value& v) {
  Value i = TARVIK_TRY(v.cast(DataType::Int));
  if (i.kind() != Value::Kind::Int) return std::unexpected(SqlError::make(sqlstate::datatype_mismatch, "an integer is needed"));
  return i.as_int();
}

// Wide values wrap instead of being refused: 4294967295 becomes -1 and 4294967296 becomes 0. The
// detour through unsigned types keeps the masking well defined for negative input.
SqlResult<std::int32_t> arg_srid(const Value& v) {
  std::int64_t i = TARVIK_TRY(arg_integer(v));
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(i) & 0xFFFFFFFFu));
}

SqlResult<double> arg_number(const Value& v) {
  Value f = TARVIK_TRY(v.cast(DataType::Float));
  if (f.kind() != Value::Kind::Float) return std::unexpected(SqlError::make(sqlstate::datatype_mismatch, "a number is needed"));
  return f.as_float();
}

namespace {

Value text(std::string s) { return Value::text(std::move(s)); }

// Carries the SRID and the geography flag of the input over to a geometry derived from it.
Value with_geometry(const Shape& like, Geometry g) { return geometry_value(Shape{std::move(g), like.srid, like.geography}); }

constexpr double kMercatorRadius = 6378137.0;
// The latitude at which Web Mercator's square ends; the poles themselves lie at infinity, so
// latitudes beyond are held to it rather than stored as infinite or NaN coordinates.
constexpr double kMercatorMaxLatitude = 85.051128779806592;

// Rewrites the coordinates of its own copy in place and relabels it at the end. Equal SRIDs return
// before the unknown-SRID test, so 0 to 0 succeeds and the geography flag survives on that path.
SqlResult<Value> transform(Shape s, std::int32_t target) {
  if (target == s.srid) return geometry_value(s);
  if (s.srid == 0) return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "ST_Transform: input geometry has unknown (0) SRID"));
  constexpr double pi = std::numbers::pi;
  auto each = [&](auto fn) {
    // The lambda receives itself as a parameter so that it can recurse into collections nested in
    // collections. Coordinates, rings and members are visited without asking for the kind.
    auto walk = [&](auto& self, Geometry& g) -> void {
      for (auto& c : g.coords) fn(c);
      for (auto& r : g.rings)
        for (auto& c : r) fn(c);
      for (auto& m : g.members) self(self, m);
    };
    walk(walk, s.geometry);
  };
  if (s.srid == 4326 && target == 3857) {
    each([&](Coord& c) {
      // Only the latitude is held. Latitude 90 becomes about 85.0511 and lands at y of about
      // 20037508.34, the same length that longitude 180 gives for x.
      double lon = c.x, lat = std::clamp(c.y, -kMercatorMaxLatitude, kMercatorMaxLatitude);
      c.x = lon * pi / 180 * kMercatorRadius;
      c.y = std::log(std::tan(pi / 4 + lat * pi / 180 / 2)) * kMercatorRadius;
    });
  } else if (s.srid == 3857 && target == 4326) {
    each([&](Coord& c) {
      double x = c.x, y = c.y;
      c.x = x / kMercatorRadius * 180 / pi;
      // Inverse of the logarithm above: y = 0 gives 2 * atan(1) - pi / 2, which is latitude 0.
      c.y = (2 * std::atan(std::exp(y / kMercatorRadius)) - pi / 2) * 180 / pi;
    });
  } else {
    return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "ST_Transform from SRID " + std::to_string(s.srid) + " to " +
                                                       std::to_string(target) + " is not supported (only 4326 and 3857)"));
  }
  // Reprojected output is planar, so a later measurement takes the planar path even when the input
  // was a geography.
  s.srid = target;
  s.geography = false;
  return geometry_value(s);
}

bool is_multi(GeometryKind k) {
  return k == GeometryKind::MultiPoint || k == GeometryKind::MultiLineString || k == GeometryKind::MultiPolygon ||
         k == GeometryKind::GeometryCollection;
}

// Exact comparison without tolerance; a NaN coordinate is not even the same as itself.
bool same(const Coord& a, const Coord& b) { return a.x == b.x && a.y == b.y; }

// An empty line counts as closed, and testing that first keeps front() and back() off an empty
// vector.
bool line_closed(const Geometry& l) { return l.coords.empty() || same(l.coords.front(), l.coords.back()); }

std::int64_t npoints(const Geometry& g) {
  // A point counts as one without a look at its coordinates, so an empty point gives 1 as well.
  if (g.kind == GeometryKind::Point) return 1;
  std::int64_t n = 0;
  for_each_coord(g, [&](const Coord&) { ++n; });
  return n;
}

// Twice the signed area of a ring.
double ring_area2(const Ring& r) {
  // Shoelace sum over neighbouring pairs. The ring has to repeat its first coordinate, since no
  // closing edge is added. The unit square run counterclockwise gives 2; run clockwise it gives
  // -2.
  double s = 0;
  for (std::size_t i = 0; i + 1 < r.size(); ++i) s += r[i].x * r[i + 1].y - r[i + 1].x * r[i].y;
  return s;
}

// What a shape covers: 0 for points and coinciding coordinates, 1 for lines and flat areas.
int dimension(const Geometry& g) {
  if (is_empty(g)) return 0;
  switch (g.kind) {
    case GeometryKind::Point:
    case GeometryKind::MultiPoint: return 0;
    case GeometryKind::LineString: {
      for (const auto& c : g.coords)
        if (!same(c, g.coords.front())) return 1;
      return 0;
    }
    case GeometryKind::Polygon: {
      // Only the shell decides. With zero signed area the ring is judged as a line: (0 0, 2 0, 0
      // 0) gives 1, and a ring of coinciding coordinates gives 0.
      if (ring_area2(g.rings.front()) != 0) return 2;
      Geometry outline = Geometry::line(g.rings.front());
      return dimension(outline);
    }
    default: {
      // A collection takes the highest dimension among its members, so a point next to a proper
      // polygon gives 2.
      int d = 0;
      for (const auto& m : g.members) d = std::max(d, dimension(m));
      return d;
    }
  }
}

SqlResult<bool> is_valid(const Geometry& g) {
  auto gg = geos::to_geos(g);
  if (!gg) return false;  // rings the library cannot even hold are not valid
  // GEOS answers 1 for yes, 0 for no and 2 for an exception. The 2 has to be split off first, or a
  // library failure would read as "not valid".
  char r = GEOSisValid_r(geos::context(), gg->get());
  if (r == 2) return std::unexpected(geos::failure("validity check"));
  return r == 1;
}

}  // namespace

SqlResult<Value> constructor_or_accessor(F f, Args a) {
  switch (f) {
    case F::GeomFromText: {
      Shape s;
      // Several SQL names lead to this case, so the argument may already be a geometry value;
      // other kinds are read as text.
      if (a[0].kind() == Value::Kind::Geometry) s = TARVIK_TRY(shape_of(a[0].as_geometry()));
      else s = TARVIK_TRY(parse_geometry_text(a[0].to_text()));
      // An explicit SRID replaces the one the input carried; the coordinates stay as they are.
      if (a.size() > 1) s.srid = TARVIK_TRY(arg_srid(a[1]));
      return geometry_value(s);
    }
    case F::GeogFromText: {
      Shape s = TARVIK_TRY(parse_geometry_text(a[0].to_text()));
      return geometry_value(TARVIK_TRY(set_geography(std::move(s), true)));
    }
    case F::GeomFromGeoJson: return geometry_value(TARVIK_TRY(parse_geojson(a[0].to_text())));
    case F::Point: {
      std::int32_t srid = a.size() > 2 ? TARVIK_TRY(arg_srid(a[2])) : 0;
      double x = TARVIK_TRY(arg_number(a[0]));
      double y = TARVIK_TRY(arg_number(a[1]));
      return geometry_value(Shape{Geometry::point(x, y), srid, false});
    }
    case F::MakeEnvelope: {
      std::int32_t srid = a.size() > 4 ? TARVIK_TRY(arg_srid(a[4])) : 0;
      double v[4];
      for (int i = 0; i < 4; ++i) v[i] = TARVIK_TRY(arg_number(a[static_cast<std::size_t>(i)]));
      // Opposite corners may come in either order: (5, 5, 0, 0) gives the same rectangle as (0, 0,
      // 5, 5).
      Geometry g = rect_to_polygon(std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]), std::max(v[1], v[3]));
      return geometry_value(Shape{std::move(g), srid, false});
    }
    case F::MakeLine: {
      Shape l = TARVIK_TRY(value_to_geometry(a[0]));
      Shape r = TARVIK_TRY(value_to_geometry(a[1]));
      TARVIK_TRY(check_same_srid(l, r));
      std::vector<Coord> cs;
      // Coordinates are joined in argument order and no duplicate is dropped: (0 0, 1 1) with (1
      // 1, 2 2) gives a line of four coordinates.
      for_each_coord(l.geometry, [&](const Coord& c) { cs.push_back(c); });
      for_each_coord(r.geometry, [&](const Coord& c) { cs.push_back(c); });
      return with_geometry(l, Geometry::line(std::move(cs)));
    }
    case F::MakePolygon: {
      Shape s = TARVIK_TRY(value_to_geometry(a[0]));
      if (s.geometry.kind != GeometryKind::LineString) return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "shell is not a line"));
      const auto& cs = s.geometry.coords;
      // Four is a triangle plus its repeated first coordinate. The size is tested first, so
      // front() and back() are not read on an empty line.
      if (cs.size() < 4 || !same(cs.front(), cs.back())) {
        return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "shell must have at least 4 points and be closed"));
      }
      return with_geometry(s, Geometry::polygon({cs}));
    }
    case F::SetSrid: {
      Shape s = TARVIK_TRY(value_to_geometry(a[0]));
      // Relabels only; moving the coordinates to another system is the work of transform.
      s.srid = TARVIK_TRY(arg_srid(a[1]));
      return geometry_value(s);
    }
    case F::Transform: {
      Shape s = TARVIK_TRY(value_to_geometry(a[0]));
      return transform(std::move(s), TARVIK_TRY(arg_srid(a[1])));
    }
    default: break;
  }
  Shape s = TARVIK_TRY(value_to_geometry(a[0]));
  // A reference into s, so s must stay unmoved and alive for the whole switch below.
  const Geometry& g = s.geometry;
  switch (f) {
    case F::Srid: return Value::integer(s.srid);
    case F::AsText: return text(geometry_to_wkt(g));
    case F::AsEwkt: return text(shape_to_ewkt(s));
    case F::AsGeoJson: return text(geometry_to_geojson(g).dump());
    case F::AsHexEwkb: return text(geo_value(s).to_hex_ewkb());
    case F::X:
    case F::Y:
      if (g.kind != GeometryKind::Point) {
        return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "argument to ST_X() and ST_Y() must be a point"));
      }
      return Value::real(f == F::X ? g.coords[0].x : g.coords[0].y);
    case F::XMin: case F::XMax: case F::YMin: case F::YMax: {
      auto b = bounding_box(g);
      if (!b) return Value();
      return Value::real(f == F::XMin ? b->min_x : f == F::XMax ? b->max_x : f == F::YMin ? b->min_y : b->max_y);
    }
    case F::StGeometryType: return text("ST_" + std::string(kind_name(g.kind)));
    case F::GeometryType: {
      std::string n(kind_name(g.kind));
      // The step through unsigned char is required because toupper is undefined for negative char
      // values.
      for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return text(n);
    }
    case F::NPoints: return Value::integer(npoints(g));
    case F::NumGeometries:
      if (is_multi(g.kind)) return Value::integer(static_cast<std::int64_t>(g.members.size()));
      // A single shape counts as one part and an empty one as none, except that a point counts as
      // 1 even when empty.
      return Value::integer(g.kind != GeometryKind::Point && is_empty_shape(g) ? 0 : 1);
    case F::GeometryN: {
      std::int64_t n = TARVIK_TRY(arg_integer(a[1]));
      // A single shape is its own first and only part; another index gives NULL, as an index out
      // of range does for a collection.
      if (!is_multi(g.kind)) return n == 1 ? geometry_value(s) : Value();
      if (n < 1 || n > static_cast<std::int64_t>(g.members.size())) return Value();
      return with_geometry(s, g.members[static_cast<std::size_t>(n - 1)]);
    }
    case F::PointN: {
      std::int64_t n = TARVIK_TRY(arg_integer(a[1]));
      if (g.kind != GeometryKind::LineString) return Value();
      auto len = static_cast<std::int64_t>(g.coords.size());
      // Negative positions count from the end: with 5 coordinates -1 becomes 5 and -5 becomes 1,
      // while -6 becomes 0 and gives NULL like position 0 itself.
      if (n < 0) n = len + n + 1;
      if (n < 1 || n > len) return Value();
      const Coord& c = g.coords[static_cast<std::size_t>(n - 1)];
      return with_geometry(s, Geometry::point(c.x, c.y));
    }
    case F::StartPoint:
    case F::EndPoint: {
      if (g.kind != GeometryKind::LineString || g.coords.empty()) return Value();
      const Coord& c = f == F::StartPoint ? g.coords.front() : g.coords.back();
      return with_geometry(s, Geometry::point(c.x, c.y));
    }
    case F::IsEmpty: return Value::boolean(is_empty(g));
    case F::IsValid: return Value::boolean(TARVIK_TRY(is_valid(g)));
    case F::IsClosed:
      if (g.kind == GeometryKind::LineString) return Value::boolean(line_closed(g));
      // One open member makes the whole shape open. Kinds other than lines fall through and count
      // as closed.
      if (g.kind == GeometryKind::MultiLineString) {
        for (const auto& m : g.members)
          if (!line_closed(m)) return Value::boolean(false);
      }
      return Value::boolean(true);
    case F::Dimension: return Value::integer(dimension(g));
    default: break;
  }
  return std::unexpected(SqlError::internal("unknown spatial function"));
}

}  // namespace tarvik::spatial::st
