#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "loadtest/generic/generic_workload.hpp"

namespace tarvik::server {

std::optional<std::int64_t> first_int(const JsonValue& answer) {
  const JsonValue* rows = answer.find("rows");
  if (!rows || !rows->is_array() || rows->as_array().empty()) return std::nullopt;
  const JsonValue& row = rows->as_array().front();
  if (!row.is_array() || row.as_array().empty()) return std::nullopt;
  const JsonValue& v = row.as_array().front();
  if (v.kind() == JsonValue::Kind::I64) return v.as_i64();
  if (v.kind() == JsonValue::Kind::U64 && v.as_u64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.as_u64());
  return std::nullopt;
}

std::optional<double> number_of(const JsonValue* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return v->number_as_double();
  if (v->is_string()) {
    const std::string& s = v->as_string();
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    if (!s.empty() && end == s.c_str() + s.size() && std::isfinite(d)) return d;
  }
  return std::nullopt;
}

double line_price(const Business& b, std::uint64_t draw) {
  const double p = b.min_price + (b.max_price - b.min_price) * static_cast<double>(draw % 1000) / 1000.0;
  return std::round(p * 100) / 100;  // std::round takes halves away from zero
}

}  // namespace tarvik::server
