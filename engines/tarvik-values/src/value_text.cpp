/*
 * Converts a Value to text or JSON, and JSON back to a Value, with one switch on the kind in each
 * direction. The trip through JSON does not restore every kind: numerics, dates, timestamps and
 * vectors are written as strings, so from_json gives them back as text.
 */
#include <cmath>

#include "tarvik-values/datetime.hpp"
#include "tarvik-text/text_util.hpp"
#include "tarvik-values/value.hpp"
#include "tarvik-values/vector.hpp"

namespace tarvik::inline values {

// Null gives the same result as an empty text, so a caller that must tell them apart has to test
// for null first.
std::string Value::to_text() const {
  switch (kind()) {
    case Kind::Null: return {};
    case Kind::Bool: return as_bool() ? "true" : "false";
    case Kind::Int: return std::to_string(as_int());
    case Kind::Float: return float_plain_text(as_float());
    case Kind::Numeric: return as_numeric().to_text();
    case Kind::Text: return as_text();
    case Kind::Date: return format_date(as_date());
    case Kind::Timestamp: return format_timestamp(as_timestamp());
    case Kind::Json: return json_text();
    case Kind::Vector: return format_vector(as_vector());
    case Kind::Geometry: return as_geometry().to_hex_ewkb();
  }
  return {};
}

JsonValue Value::to_json() const {
  switch (kind()) {
    case Kind::Null: return JsonValue();
    case Kind::Bool: return JsonValue(as_bool());
    case Kind::Int: return JsonValue(as_int());
    // JSON has no number for NaN or infinity, so these become null.
    case Kind::Float: return std::isfinite(as_float()) ? JsonValue(as_float()) : JsonValue();
    case Kind::Numeric: return JsonValue(as_numeric().to_text());
    case Kind::Text: return JsonValue(as_text());
    case Kind::Date: return JsonValue(format_date(as_date()));
    case Kind::Timestamp: return JsonValue(format_timestamp(as_timestamp()));
    case Kind::Json: return as_json();
    case Kind::Vector: return JsonValue(format_vector(as_vector()));
    case Kind::Geometry: {
      auto& geo = geo_services();
      // The hook is optional; without it the geometry is written as the same hex string that
      // to_text gives.
      if (geo.to_geojson) return geo.to_geojson(as_geometry());
      return JsonValue(as_geometry().to_hex_ewkb());
    }
  }
  return JsonValue();
}

Value Value::from_json(const JsonValue& j) {
  switch (j.kind()) {
    case JsonValue::Kind::Null: return Value();
    case JsonValue::Kind::Bool: return boolean(j.as_bool());
    case JsonValue::Kind::U64:
      // Only values above INT64_MAX become floats, which may round them: 18446744073709551615
      // turns into 18446744073709551616.
      if (j.as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) return integer(static_cast<std::int64_t>(j.as_u64()));
      return real(static_cast<double>(j.as_u64()));
    case JsonValue::Kind::I64: return integer(j.as_i64());
    case JsonValue::Kind::F64: return real(j.as_f64());
    case JsonValue::Kind::String: return text(j.as_string());
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object: return json(j);
  }
  return Value();
}

}  // namespace tarvik::values
