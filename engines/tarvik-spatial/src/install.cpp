// Start-up installation of the spatial services into the SQL values and expressions.

#include "tarvik-core/exec/geometry_box.hpp"
#include "tarvik-core/exec/spatial_aggregates.hpp"
#include "tarvik-spatial/st_functions.hpp"
#include "tarvik-spatial/text_forms.hpp"
#include "st_internal.hpp"
#include "vellistor/try.hpp"

namespace tarvik::spatial {

// Fills the hooks through which SQL values and expressions reach the spatial code. Most entries
// are thin adapters: they decode a GeoValue into a Shape, call the function that does the work and
// encode the result again, passing errors on. The aggregates and the box reader are registered
// with core separately, as callbacks of their own.
void install_spatial_services() {
  auto& geo = values::geo_services();
  geo.parse_text = [](std::string_view t) -> SqlResult<GeoValue> { return geo_value(TARVIK_TRY(parse_geometry_text(t))); };
  geo.from_geojson = [](const json::JsonValue& j) -> SqlResult<GeoValue> { return geo_value(TARVIK_TRY(geojson_shape(j))); };
  geo.to_geography = [](GeoValue v) -> SqlResult<GeoValue> {
    // A geography passes through without being decoded.
    if (v.geography) return v;
    Shape s = TARVIK_TRY(shape_of(v));
    return geo_value(TARVIK_TRY(set_geography(std::move(s), true)));
  };
  geo.to_geojson = [](const GeoValue& v) -> json::JsonValue {
    auto s = shape_of(v);
    // This hook has no error result, so bytes that cannot be decoded are given as a JSON string of
    // their hexadecimal form.
    return s ? geometry_to_geojson(s->geometry) : json::JsonValue(v.to_hex_ewkb());
  };
  geo.distance = [](const GeoValue& a, const GeoValue& b) -> SqlResult<double> {
    Shape l = TARVIK_TRY(shape_of(a));
    Shape r = TARVIK_TRY(shape_of(b));
    TARVIK_TRY(check_same_srid(l, r));
    return st::shape_distance(l, r);
  };
  geo.function_code = [](std::string_view name) -> std::optional<values::GeoServices::FunctionCode> {
    auto e = lookup_st_function(name);
    if (!e) return std::nullopt;
    // The code fits, as StFunction is itself a uint8_t; eval_function casts it back.
    return values::GeoServices::FunctionCode{static_cast<std::uint8_t>(e->code), e->min_args, e->max_args};
  };
  geo.eval_function = [](std::uint8_t code, std::span<const Value> args) {
    return eval_st_function(static_cast<StFunction>(code), args);
  };
  geo.box_overlap = bbox_overlaps;
  geo.value_distance = geometry_distance;
  core::install_spatial_aggregates([](std::string_view name, std::span<const Value> values) -> SqlResult<Value> {
    if (name == "st_union") return union_aggregate(values);
    if (name == "st_collect") return collect_aggregate(values);
    // Any name other than the two above is answered as an extent.
    return extent_aggregate(values);
  });
  core::install_geometry_box_reader([](const Value& v) -> SqlResult<std::optional<std::array<double, 4>>> {
    Shape s = TARVIK_TRY(value_to_geometry(v));
    auto b = bounding_box(s.geometry);
    // An empty inner optional means the geometry has no coordinates, which is distinct from an
    // error. An empty point still yields a box, of four NaNs.
    if (!b) return std::optional<std::array<double, 4>>{};
    return std::optional<std::array<double, 4>>{std::array<double, 4>{b->min_x, b->min_y, b->max_x, b->max_y}};
  });
}

}  // namespace tarvik::spatial
