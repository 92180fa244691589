#include <cstdint>
#include <string>
#include <string_view>

#include "tarvik-json/reader.hpp"
#include "tarvik-migrate/sql_source.hpp"
#include "tarvik-text/text_util.hpp"
#include "tarvik-values/datetime.hpp"

namespace tarvik::inline migrate {
namespace {

bool digits_at(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// The time texts that sources write and the local reader does not take, in the form it does:
// "YYYY-MM-DD HH:MM" without seconds (SQLite's own shortest form), and offsets written
// "+HHMM" or "+HH" ("+05:30", "Z" and no offset are taken as they are). None when the text
// is not one of these.
std::optional<std::string> widened_timestamp_text(std::string_view t) {
  // YYYY-MM-DD, a separator, HH:MM
  if (t.size() < 16 || !digits_at(t, 0, 4) || t[4] != '-' || !digits_at(t, 5, 2) || t[7] != '-' ||
      !digits_at(t, 8, 2) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits_at(t, 11, 2) || t[13] != ':' ||
      !digits_at(t, 14, 2))
    return std::nullopt;
  std::string out(t.substr(0, 16));
  std::size_t i = 16;
  if (i < t.size() && t[i] == ':') {
    if (!digits_at(t, i + 1, 2)) return std::nullopt;
    out.append(t.substr(i, 3));
    i += 3;
    if (i < t.size() && t[i] == '.') {
      std::size_t j = i + 1;
      while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
      out.append(t.substr(i, j - i));
      i = j;
    }
  } else {
    out += ":00";
  }
  std::string_view zone = t.substr(i);
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') && digits_at(zone, 1, 4)) {
    out.append(zone.substr(0, 3));
    out += ':';
    out.append(zone.substr(3));
  } else if (zone.size() == 3 && (zone[0] == '+' || zone[0] == '-') && digits_at(zone, 1, 2)) {
    out.append(zone);
    out += ":00";
  } else {
    out.append(zone);
  }
  return out;
}

SqlResult<std::int64_t> source_timestamp(std::string_view text) {
  const std::string_view t = trim_white(text);
  auto direct = parse_timestamp(t);
  if (direct) return direct;
  if (auto widened = widened_timestamp_text(t)) {
    if (auto again = parse_timestamp(*widened)) return again;
  }
  return direct;
}

// A date given with a time of day is the day as written, not that day moved to UTC by the
// offset: 2024-05-01T23:30:00-05:00 is the first of May.
SqlResult<std::int32_t> source_date(std::string_view text) {
  const std::string_view t = trim_white(text);
  // The local reader takes what it can whole: a year before 1 or past 9999 ("0044-03-15 BC")
  // is not in the first ten characters.
  if (auto day = parse_date(t)) return day;
  if (t.size() > 10 && source_timestamp(t)) {
    if (auto day = parse_date(t.substr(0, 10))) return day;
  }
  return parse_date(t);
}

// An int given as a whole decimal ("12.0", "1.2e3") is that int; anything with a fraction
// or out of range fails as the plain int reader says.
SqlResult<Value> source_int(const std::string& text) {
  auto direct = Value::text(text).cast(DataType::Int);
  if (direct) return direct;
  auto decimal = Numeric::parse(text);
  if (decimal && decimal->scale() == 0 && decimal->mantissa() >= INT64_MIN && decimal->mantissa() <= INT64_MAX)
    return Value::integer(static_cast<std::int64_t>(decimal->mantissa()));
  return direct;
}

}  // namespace

// Timestamps are RFC 3339 in UTC with "Z", floats their shortest plain decimal (NaN, inf,
// -inf), numerics exact, JSON compact: what every kind's text form already is.
std::optional<std::string> value_to_text(const Value& v) {
  if (v.is_null()) return std::nullopt;
  return v.to_text();
}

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

SourceResult<Value> value_from_source_text(const std::optional<std::string>& text, Target target) {
  if (!text) return Value::null();
  if (target == Target::Json) {
    auto parsed = parse_json_value(*text);
    if (!parsed) return std::unexpected("not JSON: " + parsed.error().to_string());
    return Value::json(std::move(*parsed));
  }
  SqlResult<Value> out = [&]() -> SqlResult<Value> {
    switch (target) {
      case Target::Text: return Value::text(*text);
      case Target::Int: return source_int(*text);
      case Target::Timestamp: {
        auto t = source_timestamp(*text);
        if (!t) return std::unexpected(std::move(t.error()));
        return Value::timestamp(*t);
      }
      case Target::Date: {
        auto d = source_date(*text);
        if (!d) return std::unexpected(std::move(d.error()));
        return Value::date(*d);
      }
      default: return Value::text(*text).cast(data_type_of(target));
    }
  }();
  if (!out) return std::unexpected(std::move(out.error().message));
  return std::move(*out);
}

}  // namespace tarvik::migrate
