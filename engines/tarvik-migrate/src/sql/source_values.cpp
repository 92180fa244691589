#include <chrono>
#include <cstdio>

#include "tarvik-json/reader.hpp"
#include "tarvik-migrate/sql_source.hpp"

namespace tarvik::inline migrate {
namespace {

DataType data_type_of(Target t) {
  switch (t) {
    case Target::Int: return DataType::Int;
    case Target::Float: return DataType::Float;
    case Target::Numeric: return DataType::Numeric;
    case Target::Bool: return DataType::Bool;
    case Target::Text: return DataType::Text;
    case Target::Date: return DataType::Date;
    case Target::Timestamp: return DataType::Timestamp;
    case Target::Json: return DataType::Json;
  }
  return DataType::Text;
}

// "2024-05-01T12:30:00Z", with six fraction digits when the time has any.
std::string rfc3339_of_micros(std::int64_t micros) {
  using namespace std::chrono;
  const sys_time<microseconds> t{microseconds{micros}};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> hms{t - day};
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (const auto frac = hms.subseconds().count(); frac != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
    out += buf;
  }
  out += 'Z';
  return out;
}

}  // namespace

std::optional<std::string> value_to_text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return std::nullopt;
    case Value::Kind::Bool: return std::string(v.as_bool() ? "true" : "false");
    case Value::Kind::Timestamp: return rfc3339_of_micros(v.as_timestamp());
    case Value::Kind::Json: return v.json_text();
    default: return v.to_text();
  }
}

SourceResult<Value> value_from_source_text(const std::optional<std::string>& text, Target target) {
  if (!text) return Value::null();
  if (target == Target::Text) return Value::text(*text);
  if (target == Target::Json) {
    auto parsed = parse_json_value(*text);
    if (!parsed) return std::unexpected("not JSON: " + parsed.error().to_string());
    return Value::json(std::move(*parsed));
  }
  auto cast = Value::text(*text).cast(data_type_of(target));
  if (!cast) return std::unexpected(cast.error().message);
  return std::move(*cast);
}

}  // namespace tarvik::migrate
