// GeoJSON geometry objects, read and written.

#include <cmath>

#include "tarvik-json/reader.hpp"
#include "tarvik-spatial/text_forms.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::spatial {

using json::JsonObject;
using json::JsonValue;

namespace {

// Turns GeoJSON geometry objects into Shapes and writes geometries back as GeoJSON. Reading runs
// from parse_geojson through geojson_shape into read, which chooses a branch by the "type" string
// and passes the coordinates to the helpers; the members of a GeometryCollection come back into
// read. A failure at any depth ends the whole read with one SqlError, so no partial geometry is
// returned. Writing starts at geometry_to_geojson and has no error result.
SqlError bad(std::string_view what) { return SqlError::make(sqlstate::invalid_text_representation, "invalid GeoJSON: " + std::string(what)); }

SqlResult<Coord> position(const JsonValue& j) {
  if (!j.is_array() || j.as_array().size() < 2) return std::unexpected(bad("a position must be an array of two numbers"));
  const auto& a = j.as_array();
  // A third number is refused as unsupported rather than dropped, since Coord has no place for it:
  // [1,2,3] fails here, [1] already failed above as malformed.
  if (a.size() > 2) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "only two-dimensional geometries are supported"));
  if (!a[0].is_number() || !a[1].is_number()) return std::unexpected(bad("a position must be an array of two numbers"));
  return Coord{a[0].number_as_double(), a[1].number_as_double()};
}

SqlResult<std::vector<Coord>> positions(const JsonValue& j) {
  if (!j.is_array()) return std::unexpected(bad("coordinates must be an array"));
  std::vector<Coord> out;
  for (const auto& p : j.as_array()) out.push_back(TARVIK_TRY(position(p)));
  return out;
}

// A ring given as (0 0), (1 0), (1 1) ends up with four coordinates, because Geometry::polygon
// appends the first one again. An empty array gives a polygon with one empty exterior ring.
SqlResult<Geometry> polygon(const JsonValue& j) {
  if (!j.is_array()) return std::unexpected(bad("coordinates must be an array"));
  std::vector<Ring> rings;
  for (const auto& r : j.as_array()) rings.push_back(TARVIK_TRY(positions(r)));
  return Geometry::polygon(std::move(rings));
}

// Applies `one` to the elements in order and stops at the first failure. Lambdas and the plain
// function polygon both fit as the callable.
template <class F>
SqlResult<std::vector<Geometry>> each(const JsonValue& j, F one) {
  if (!j.is_array()) return std::unexpected(bad("coordinates must be an array"));
  std::vector<Geometry> out;
  for (const auto& m : j.as_array()) out.push_back(TARVIK_TRY(one(m)));
  return out;
}

SqlResult<Geometry> read(const JsonValue& j, int depth) {
  // Bounds the recursion through nested collections. The outermost object has depth 0, so 33
  // levels are accepted and the next one is refused.
  if (depth > 32) return std::unexpected(bad("nested too deeply"));
  if (!j.is_object()) return std::unexpected(bad("a geometry must be an object"));
  const JsonValue* type = j.find("type");
  if (!type || !type->is_string()) return std::unexpected(bad("a geometry needs a \"type\""));
  const std::string& t = type->as_string();
  if (t == "GeometryCollection") {
    const JsonValue* gs = j.find("geometries");
    if (!gs || !gs->is_array()) return std::unexpected(bad("a GeometryCollection needs \"geometries\""));
    return Geometry::multi(GeometryKind::GeometryCollection,
                           TARVIK_TRY(each(*gs, [&](const JsonValue& m) { return read(m, depth + 1); })));
  }
  // Looked up before the type name is tested, so an unknown type without coordinates is reported
  // as lacking coordinates, not as unknown.
  const JsonValue* cs = j.find("coordinates");
  if (!cs) return std::unexpected(bad("a " + t + " needs \"coordinates\""));
  if (t == "Point") {
    // An empty array stands for an empty point and must be caught before position, which refuses
    // anything shorter than two elements.
    if (cs->is_array() && cs->as_array().empty()) return Geometry::empty_point();
    Coord c = TARVIK_TRY(position(*cs));
    return Geometry::point(c.x, c.y);
  }
  if (t == "LineString") return Geometry::line(TARVIK_TRY(positions(*cs)));
  if (t == "Polygon") return polygon(*cs);
  if (t == "MultiPoint") {
    return Geometry::multi(GeometryKind::MultiPoint, TARVIK_TRY(each(*cs, [](const JsonValue& p) -> SqlResult<Geometry> {
                             Coord c = TARVIK_TRY(position(p));
                             return Geometry::point(c.x, c.y);
                           })));
  }
  if (t == "MultiLineString") {
    return Geometry::multi(GeometryKind::MultiLineString, TARVIK_TRY(each(*cs, [](const JsonValue& l) -> SqlResult<Geometry> {
                             return Geometry::line(TARVIK_TRY(positions(l)));
                           })));
  }
  if (t == "MultiPolygon") return Geometry::multi(GeometryKind::MultiPolygon, TARVIK_TRY(each(*cs, polygon)));
  return std::unexpected(bad("unknown geometry type \"" + t + "\""));
}

// JSON has no notation for NaN or infinity, so such a coordinate becomes null and the position
// keeps its two elements.
JsonValue number(double d) {
  if (!std::isfinite(d)) return JsonValue(nullptr);
  return JsonValue(d);
}
JsonValue pos(const Coord& c) { return JsonValue(JsonValue::Array{number(c.x), number(c.y)}); }
JsonValue pos_list(const std::vector<Coord>& cs) {
  JsonValue::Array a;
  for (const auto& c : cs) a.push_back(pos(c));
  return JsonValue(std::move(a));
}
JsonValue rings_json(const Geometry& p) {
  JsonValue::Array a;
  if (!p.rings.empty() && !p.rings.front().empty())
    for (const auto& r : p.rings) a.push_back(pos_list(r));
  return JsonValue(std::move(a));
}

}  // namespace

SqlResult<Shape> geojson_shape(const JsonValue& j) {
  Geometry g = TARVIK_TRY(read(j, 0));
  // The SRID is 4326 whatever else the object holds, and the result is flagged as a geometry, not
  // a geography.
  return Shape{std::move(g), 4326, false};
}

SqlResult<Shape> parse_geojson(std::string_view text) {
  auto j = json::parse_json_value(text);
  if (!j) return std::unexpected(bad(j.error().to_string()));
  return geojson_shape(*j);
}

JsonValue geometry_to_geojson(const Geometry& g) {
  JsonObject o;
  o.set("type", JsonValue(kind_name(g.kind)));
  switch (g.kind) {
    case GeometryKind::Point:
      // Only x decides emptiness, as in is_empty: a point with x 1 and y NaN is written as
      // [1,null].
      o.set("coordinates", std::isnan(g.coords[0].x) ? JsonValue(JsonValue::Array{}) : pos(g.coords[0]));
      break;
    case GeometryKind::LineString: o.set("coordinates", pos_list(g.coords)); break;
    case GeometryKind::Polygon: o.set("coordinates", rings_json(g)); break;
    case GeometryKind::MultiPoint:
    case GeometryKind::MultiLineString:
    case GeometryKind::MultiPolygon: {
      JsonValue::Array a;
      for (const auto& m : g.members) {
        if (g.kind == GeometryKind::MultiPoint) a.push_back(pos(m.coords[0]));
        else if (g.kind == GeometryKind::MultiLineString) a.push_back(pos_list(m.coords));
        else a.push_back(rings_json(m));
      }
      o.set("coordinates", JsonValue(std::move(a)));
      break;
    }
    case GeometryKind::GeometryCollection: {
      JsonValue::Array a;
      for (const auto& m : g.members) a.push_back(geometry_to_geojson(m));
      o.set("geometries", JsonValue(std::move(a)));
      break;
    }
  }
  return JsonValue(std::move(o));
}

}  // namespace tarvik::spatial
