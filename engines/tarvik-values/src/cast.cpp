/*
 * Converts SQL values from one column type to another. Value::cast settles NULL first, then the
 * targets text and json, and only then switches on the source kind, so each case lists just its
 * remaining targets and refuses the others with a datatype mismatch. The helpers before it each
 * read a text or a json value as one type. Failures travel back as SqlError values, while several
 * conversions that lose digits or range succeed and leave a note in the thread's ConversionNotes
 * scope. Geometry conversions call the functions held by geo_services(), which have to be
 * installed before.
 */
#include <charconv>
#include <cmath>

#include "tarvik-values/conversion_notes.hpp"
#include "tarvik-values/datetime.hpp"
#include "tarvik-text/text_util.hpp"
#include "tarvik-values/json_text.hpp"
#include "tarvik-values/value.hpp"
#include "tarvik-values/vector.hpp"
#include "tarvik-base/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::inline values {

namespace {

// Only these whole words count, in any case and with white space around them: " Yes " is true,
// "tr" is an error. The error quotes the text untrimmed.
SqlResult<Value> text_to_bool(const std::string& s) {
  std::string t = unicode_lower(trim_white(s));
  if (t == "t" || t == "1" || t == "on" || t == "yes" || t == "true") return Value::boolean(true);
  if (t == "f" || t == "0" || t == "no" || t == "off" || t == "false") return Value::boolean(false);
  return std::unexpected(SqlError::invalid_input("bool", s));
}

// The magnitude is gathered unsigned and the sign applied last, because the magnitude of
// -9223372036854775808 does not fit a signed 64-bit integer.
SqlResult<Value> text_to_int(const std::string& s) {
  std::string_view t = trim_white(s);
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  // Catches blank text and a lone sign, which would otherwise pass the digit loop as 0.
  if (t.empty()) return std::unexpected(SqlError::invalid_input("int", s));
  std::uint64_t mag = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::unexpected(SqlError::invalid_input("int", s));
    // Tested before multiplying, so mag never wraps. With mag 1844674407370955161 a next digit 5
    // still fits, while 6 gives (UINT64_MAX - 6) / 10 = 1844674407370955160, which is less than
    // mag, and fails.
    if (mag > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) return std::unexpected(SqlError::invalid_input("int", s));
    mag = mag * 10 + static_cast<unsigned>(c - '0');
  }
  // The negative side reaches one further: 2^63 is allowed with a minus, 2^63 - 1 without.
  std::uint64_t limit = neg ? static_cast<std::uint64_t>(INT64_MAX) + 1 : static_cast<std::uint64_t>(INT64_MAX);
  if (mag > limit) return std::unexpected(SqlError::invalid_input("int", s));
  // Negating in unsigned arithmetic avoids signed overflow: for 2^63, ~mag + 1 is 2^63 again,
  // whose bits are INT64_MIN.
  return Value::integer(neg ? static_cast<std::int64_t>(~mag + 1) : static_cast<std::int64_t>(mag));
}

// The sign is taken off first and put back at the end, since std::from_chars accepts no leading
// plus. The syntax is checked by hand because from_chars would stop quietly at the first character
// it cannot use.
SqlResult<Value> text_to_float(const std::string& s) {
  std::string_view t = trim_white(s);
  std::string_view body = t;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string word = ascii_lower(body);
  if (word == "inf" || word == "infinity") return Value::real(neg ? -HUGE_VAL : HUGE_VAL);
  if (word == "nan") return Value::real(std::nan(""));
  // Decimal syntax: digits on at least one side of an optional point, optional exponent.
  std::size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  // "5." and ".5" pass, a lone "." does not.
  bool ok = digits > 0;
  if (ok && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t e = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++e;
    // An exponent mark needs a digit after it; from_chars alone would read "1e" as 1.
    ok = e > 0;
  }
  if (!ok || i != body.size()) return std::unexpected(SqlError::invalid_input("float", s));
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large becomes infinite, too small zero; the exponent's sign tells which. Either is
    // another number than the text's, so the statement's answer names it.
    std::size_t e = body.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    d = tiny ? 0.0 : HUGE_VAL;
    if (ConversionNotes::wanted())
      ConversionNotes::add("the text " + std::string(t) + " read as a float is " +
                           (tiny ? "nearer zero than a float holds" : "beyond a float's range") + ": it is taken as " +
                           (neg ? "-" : "") + (tiny ? "0" : "Infinity"));
  }
  // Negating also keeps the sign of zero: "-0" gives -0.0.
  return Value::real(neg ? -d : d);
}

// The text comes from a statement, not from storage, so a failure is invalid input rather than a
// corrupt record.
SqlResult<Value> text_to_json(const std::string& s) {
  auto v = read_json_noting(s);
  if (!v) return std::unexpected(SqlError::invalid_json(v.error()));
  return Value::json(std::move(*v));
}

// Callers test each service before using it, since calling an empty std::function throws instead
// of returning an SqlError.
SqlResult<Value> need_geo(const char* what) {
  return std::unexpected(SqlError::internal(std::string("spatial functions are not installed: ") + what));
}

// A geography is first parsed like a geometry and then handed to to_geography, so it needs both
// services.
SqlResult<Value> text_to_geometry(const std::string& s, bool geography) {
  auto& geo = geo_services();
  if (!geo.parse_text) return need_geo("geometry text");
  GeoValue g = TARVIK_TRY(geo.parse_text(s));
  if (geography) {
    if (!geo.to_geography) return need_geo("geography");
    g = TARVIK_TRY(geo.to_geography(std::move(g)));
  }
  return Value::geometry(std::move(g));
}

SqlResult<Value> json_to_geometry(const JsonValue& j, bool geography) {
  auto& geo = geo_services();
  if (!geo.from_geojson) return need_geo("GeoJSON");
  GeoValue g = TARVIK_TRY(geo.from_geojson(j));
  if (geography) {
    if (!geo.to_geography) return need_geo("geography");
    g = TARVIK_TRY(geo.to_geography(std::move(g)));
  }
  return Value::geometry(std::move(g));
}

}  // namespace

SqlResult<Value> json_string_text(const std::string& s) {
  constexpr char kUntranslatableCharacter[] = "22P05";
  // Searching the std::string covers its full length, including what follows a zero byte.
  if (s.find('\0') != std::string::npos)
    return std::unexpected(SqlError::make(kUntranslatableCharacter, "unsupported Unicode escape sequence"));
  return Value::text(s);
}

SqlResult<Value> Value::cast(DataType type) const {
  // NULL casts to NULL whatever the target, even where the kinds would not match.
  if (is_null()) return Value();
  auto no = [&]() -> SqlResult<Value> { return std::unexpected(SqlError::cannot_use(kind_name(), type_name(type))); };
  if (type == DataType::Text) {
    // A json string yields its content without quotes; other json values go through to_text().
    if (kind() == Kind::Json && as_json().is_string()) return json_string_text(as_json().as_string());
    return text(to_text());
  }
  if (type == DataType::Json) {
    // The text is parsed, not wrapped: the text 12 becomes the json number 12, and a text that is
    // not valid JSON fails.
    if (kind() == Kind::Text) return text_to_json(as_text());
    if (kind() == Kind::Vector) {
      JsonValue::Array a;
      for (float f : as_vector()) a.emplace_back(static_cast<double>(f));
      return json(JsonValue(std::move(a)));
    }
    return json(to_json());
  }
  switch (kind()) {
    case Kind::Null: return Value();
    case Kind::Bool:
      if (type == DataType::Bool) return *this;
      return no();
    case Kind::Int:
      if (type == DataType::Int) return *this;
      if (type == DataType::Float) return real(static_cast<double>(as_int()));
      if (type == DataType::Numeric) return numeric(Numeric::from_int(as_int()));
      return no();
    case Kind::Float: {
      double d = as_float();
      if (type == DataType::Float) return *this;
      // A float with a fraction is refused, not rounded: 2.5 fails here, though a numeric 2.5 is
      // rounded. The upper bound is strict because 2^63 is itself a float but no int64, and
      // converting it would be undefined.
      if (type == DataType::Int) {
        // -2^63 <= d < 2^63 and whole.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
          return integer(static_cast<std::int64_t>(d));
        return std::unexpected(SqlError::make(sqlstate::numeric_value_out_of_range, float_plain_text(d) + " is not a whole number in range for int"));
      }
      if (type == DataType::Numeric) {
        bool rounded = false;
        Numeric n = TARVIK_TRY(Numeric::from_f64(d, rounded));
        if (rounded && ConversionNotes::wanted())
          ConversionNotes::add("the float " + float_plain_text(d) + " read as a numeric has more digits after the point "
                               "than the 18 a numeric holds: it is taken as " + n.to_text());
        return numeric(n);
      }
      return no();
    }
    case Kind::Numeric: {
      const Numeric& n = as_numeric();
      if (type == DataType::Numeric) return *this;
      if (type == DataType::Float) return real(n.to_f64());
      if (type == DataType::Int) {
        // At scale 0 the mantissa is the whole number itself, so it is compared in 128 bits before
        // being narrowed.
        auto r = Numeric::round_to(n.mantissa(), n.scale(), 0);
        if (!r || r->mantissa() > INT64_MAX || r->mantissa() < INT64_MIN)
          return std::unexpected(SqlError::make(sqlstate::numeric_value_out_of_range, n.to_text() + " is out of range for int"));
        return integer(static_cast<std::int64_t>(r->mantissa()));
      }
      return no();
    }
    case Kind::Text: {
      const std::string& s = as_text();
      switch (type) {
        case DataType::Bool: return text_to_bool(s);
        case DataType::Int: return text_to_int(s);
        case DataType::Float: return text_to_float(s);
        case DataType::Numeric: {
          bool rounded = false;
          Numeric n = TARVIK_TRY(Numeric::parse(s, rounded));
          if (rounded) ConversionNotes::add_rounded_text(s, n);
          return numeric(n);
        }
        case DataType::Date: return date(TARVIK_TRY(parse_date(s)));
        case DataType::Timestamp: return timestamp(TARVIK_TRY(parse_timestamp(s)));
        case DataType::Vector: return vector(TARVIK_TRY(parse_vector(s)));
        case DataType::Geometry: return text_to_geometry(s, false);
        case DataType::Geography: return text_to_geometry(s, true);
        // Only text and json could arrive here, and both have returned above.
        default: return no();
      }
    }
    case Kind::Date:
      if (type == DataType::Date) return *this;
      if (type == DataType::Timestamp) {
        // A day count in 32 bits can exceed 64 bits of microseconds: day 106751991 fits, 106751992
        // does not.
        auto t = date_to_timestamp(as_date());
        if (!t) return std::unexpected(SqlError::timestamp_out_of_range());
        return timestamp(*t);
      }
      return no();
    case Kind::Timestamp:
      if (type == DataType::Timestamp) return *this;
      if (type == DataType::Date) return date(timestamp_to_date(as_timestamp()));
      return no();
    case Kind::Json: {
      const JsonValue& j = as_json();
      if (type == DataType::Vector) {
        if (j.is_string()) return vector(TARVIK_TRY(parse_vector(j.as_string())));
        // The array is written out and parsed as vector text, so arrays and strings pass the same
        // checks.
        if (j.is_array()) return vector(TARVIK_TRY(parse_vector(j.dump())));
        return no();
      }
      if (type == DataType::Geometry) return json_to_geometry(j, false);
      if (type == DataType::Geography) return json_to_geometry(j, true);
      return no();
    }
    case Kind::Vector:
      if (type == DataType::Vector) return *this;
      return no();
    case Kind::Geometry: {
      if (type == DataType::Geometry) {
        // The payload is shared and const, so the flag is cleared on a copy; the bytes and srid
        // stay as they are.
        GeoValue g = as_geometry();
        g.geography = false;
        return geometry(std::move(g));
      }
      if (type == DataType::Geography) {
        auto& geo = geo_services();
        if (!geo.to_geography) return need_geo("geography");
        return geometry(TARVIK_TRY(geo.to_geography(as_geometry())));
      }
      return no();
    }
  }
  return no();
}

SqlResult<std::vector<float>> Value::to_vector() const {
  // cast() would return NULL for NULL, and as_vector() on that would throw, so NULL is refused
  // here.
  if (is_null()) return std::unexpected(SqlError::make(sqlstate::datatype_mismatch, "a vector is needed"));
  if (kind() == Kind::Vector) return as_vector();
  Value v = TARVIK_TRY(cast(DataType::Vector));
  // A cast to Vector that succeeds on a non-null value holds a vector, so this access cannot miss.
  return v.as_vector();
}

}  // namespace tarvik::values
