#pragma once

// The SQL value: one tagged union for constants, results, parameters and stored cells.

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarvik-values/decimal.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik-json/stored_json.hpp"
#include "tarvik-json/record.hpp"
#include "tarvik-json/value.hpp"
#include "tarvik-json/writer.hpp"
#include "tarvik-values/sql_error.hpp"

namespace tarvik::inline values {

// Column types, in their stored order. Also the catalog's ColumnType.
enum class DataType : std::uint8_t { Bool, Int, Float, Numeric, Text, Date, Timestamp, Json, Vector, Geometry, Geography };
using ColumnType = DataType;

}  // namespace tarvik::values

namespace tarvik::json {
template <>
struct JsonEnum<DataType> {
  static constexpr std::array<std::string_view, 11> names = {"bool", "int",  "float",  "numeric",  "text",     "date",
                                                             "timestamp", "json", "vector", "geometry", "geography"};
};
}  // namespace tarvik::json

namespace tarvik::inline values {

inline std::string_view type_name(DataType t) { return json_enum_name(t); }

class Value;

// A two-dimensional geometry as its EWKB bytes; the spatial engine reads and builds them.
struct GeoValue {
  std::string ewkb;
  std::int32_t srid = 0;
  bool geography = false;

  std::string to_hex_ewkb() const;  // upper-case hexadecimal
  friend bool operator==(const GeoValue&, const GeoValue&) = default;
};

// The services of the spatial engine that value casts and comparisons need. The spatial
// engine installs them at start-up; until then the conversions that need them fail.
struct GeoServices {
  std::function<SqlResult<GeoValue>(std::string_view)> parse_text;     // GeoJSON, hex EWKB, WKT, EWKT
  std::function<SqlResult<GeoValue>(const JsonValue&)> from_geojson;
  std::function<SqlResult<GeoValue>(GeoValue)> to_geography;
  std::function<JsonValue(const GeoValue&)> to_geojson;
  std::function<SqlResult<double>(const GeoValue&, const GeoValue&)> distance;

  // The ST_ functions and the spatial operators, for the expression compiler and evaluator.
  struct FunctionCode {
    std::uint8_t code;
    int min_args, max_args;
  };
  std::function<std::optional<FunctionCode>(std::string_view)> function_code;  // by folded name
  std::function<SqlResult<Value>(std::uint8_t, std::span<const Value>)> eval_function;
  std::function<SqlResult<bool>(const Value&, const Value&)> box_overlap;          // &&
  std::function<SqlResult<Value>(const Value&, const Value&)> value_distance;      // <-> with a geometry
};
GeoServices& geo_services();

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, Float, Numeric, Text, Date, Timestamp, Json, Vector, Geometry };

  struct DateDays {
    std::int32_t days;
    friend bool operator==(DateDays, DateDays) = default;
  };
  struct TimestampMicros {
    std::int64_t micros;
    friend bool operator==(TimestampMicros, TimestampMicros) = default;
  };
  using GeoPtr = std::shared_ptr<const GeoValue>;  // immutable, so sharing equals copying

  Value() = default;
  // A payload built in its place, for callers that build a value inside another object (a
  // result of std::expected) without moving it there: std::in_place_type<bool>, true.
  template <class T, class A>
  Value(std::in_place_type_t<T> t, A&& a) : data_(t, std::forward<A>(a)) {}
  static Value null() { return Value(); }
  // Each payload is built in its place: a value made through a temporary variant would be
  // moved once more, through a visit of its kind.
  static Value boolean(bool b) { return Value(std::in_place_type<bool>, b); }
  static Value integer(std::int64_t i) { return Value(std::in_place_type<std::int64_t>, i); }
  static Value real(double d) { return Value(std::in_place_type<double>, d); }
  static Value numeric(Numeric n) { return Value(std::in_place_type<Numeric>, n); }
  static Value text(std::string s) { return Value(std::in_place_type<std::string>, std::move(s)); }
  static Value date(std::int32_t days) { return Value(std::in_place_type<DateDays>, DateDays{days}); }
  static Value timestamp(std::int64_t micros) { return Value(std::in_place_type<TimestampMicros>, TimestampMicros{micros}); }
  static Value json(JsonValue j) { return Value(std::in_place_type<JsonValue>, std::move(j)); }
  static Value vector(std::vector<float> v) { return Value(std::in_place_type<std::vector<float>>, std::move(v)); }
  static Value geometry(GeoValue g) {
    return Value(std::in_place_type<GeoPtr>, std::make_shared<const GeoValue>(std::move(g)));
  }

  // Replaces the payload with a T built in its place and returns it, for readers that fill
  // a payload after making it (a text run by run, a vector element by element) instead of
  // building it aside and moving it in. T is one of the payload types above.
  template <class T, class... A>
  T& emplace(A&&... a) {
    return data_.template emplace<T>(std::forward<A>(a)...);
  }

  Kind kind() const {
    std::size_t i = data_.index();
    return static_cast<Kind>(i == kStoredJson ? static_cast<std::size_t>(Kind::Json) : i);
  }
  bool is_null() const { return kind() == Kind::Null; }
  bool as_bool() const { return std::get<bool>(data_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  const Numeric& as_numeric() const { return std::get<Numeric>(data_); }
  const std::string& as_text() const { return std::get<std::string>(data_); }
  std::int32_t as_date() const { return std::get<DateDays>(data_).days; }
  std::int64_t as_timestamp() const { return std::get<TimestampMicros>(data_).micros; }
  // A json value read from a stored row builds its structure here, on first use.
  const JsonValue& as_json() const {
    if (const auto* s = std::get_if<StoredJson>(&data_)) return s->tree();
    return std::get<JsonValue>(data_);
  }
  const std::vector<float>& as_vector() const { return std::get<std::vector<float>>(data_); }
  const GeoValue& as_geometry() const { return *std::get<GeoPtr>(data_); }

  // "null", "bool", ..., "geometry" or "geography" after the flag.
  std::string_view kind_name() const;

  // Stored form: "Null" or {"Kind":payload}, appended as the next element of the writer.
  void serialize(JsonWriter& w) const;
  static JsonResult<Value> read_stored(JsonReader& r);
  // The same into `out`, which must be null; on failure it holds part of the value.
  static JsonResult<void> read_stored(JsonReader& r, Value& out);

  // The compact text of a json value (as_json().dump()), without building its structure
  // when it was read as text.
  std::string json_text() const;

  std::string to_text() const;
  JsonValue to_json() const;
  static Value from_json(const JsonValue& j);

  SqlResult<Value> cast(DataType type) const;
  SqlResult<std::vector<float>> to_vector() const;

  // SQL comparison; nullopt is the unknown result (a NULL operand).
  SqlResult<std::optional<std::strong_ordering>> compare(const Value& other) const;
  // Total order for sorting (a strict weak ordering, safe for std::sort): NULL last.
  std::weak_ordering sort_cmp(const Value& other) const;

  // Same kind and same payload (not SQL equality).
  friend bool operator==(const Value& a, const Value& b);

 private:
  // A json value is held either as its structure or as its stored text (see StoredJson);
  // both are Kind::Json.
  using Data = std::variant<std::monostate, bool, std::int64_t, double, Numeric, std::string, DateDays, TimestampMicros,
                            JsonValue, std::vector<float>, GeoPtr, StoredJson>;
  static constexpr std::size_t kStoredJson = 11;
  explicit Value(Data d) : data_(std::move(d)) {}
  Data data_;
};

// Key under which values that should form one group meet (grouping, DISTINCT).
std::string value_key_text(const Value& v);

// A stored row: the JSON array of the stored forms, no spaces.
std::string encode_row(std::span<const Value> values);
// The same text in the calling thread's own buffer, for a row that is stored at once: valid
// until the thread encodes its next row so.
std::string_view encode_row_for_put(std::span<const Value> values);
void write_value_list(JsonWriter& w, std::span<const Value> values);
// `expected` values are made room for at first: a table's rows have its column count.
JsonResult<std::vector<Value>> decode_row(std::string_view bytes, std::size_t expected = 16);

// Stored-form codec, for records that hold values.
}  // namespace tarvik::values

namespace tarvik::json {
template <>
struct JsonCodec<Value> {
  static JsonResult<void> read(JsonReader& r, Value& v) {
    v = TARVIK_TRY(Value::read_stored(r));
    return {};
  }
  static void write(JsonWriter& w, const Value& v) { v.serialize(w); }
};
}  // namespace tarvik::json

