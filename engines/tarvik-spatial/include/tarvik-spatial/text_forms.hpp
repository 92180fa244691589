#pragma once

// The text and JSON forms of geometries: one reader for every notation (GeoJSON, hexadecimal
// EWKB, WKT, EWKT), the WKT and EWKT writers, GeoJSON both ways, and the coercion of any SQL
// value to a geometry that every spatial function uses.

#include <string>
#include <string_view>

#include "tarvik-json/value.hpp"
#include "tarvik-spatial/geometry.hpp"

namespace tarvik::spatial {

SqlResult<Shape> parse_geometry_text(std::string_view text);
SqlResult<Shape> parse_geojson(std::string_view text);
SqlResult<Shape> geojson_shape(const json::JsonValue& j);

// Text read as a geometry, json as GeoJSON, a geometry as it is; other kinds refused.
SqlResult<Shape> value_to_geometry(const Value& v);

std::string format_coordinate(double x);
std::string geometry_to_wkt(const Geometry& g);
std::string shape_to_ewkt(const Shape& s);
json::JsonValue geometry_to_geojson(const Geometry& g);

}  // namespace tarvik::spatial
