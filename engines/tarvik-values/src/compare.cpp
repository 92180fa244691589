/*
 * Holds three ways to relate two values. `Value::compare` answers a query's comparison: it gives
 * no result for NULL, casts text to the other side's type and can fail. `Value::sort_cmp` never
 * casts or fails and places every kind, NULL included, so that sorting works. `value_key_text`
 * turns a value into a string whose equality puts values into one group. Their rules differ on
 * purpose for mixed numbers and for text against other kinds, so one cannot stand in for another.
 */
#include <cmath>

#include "tarvik-values/datetime.hpp"
#include "tarvik-text/text_util.hpp"
#include "tarvik-values/value.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::inline values {

namespace {

using Kind = Value::Kind;

// NaN equals NaN and is above every other number, so that NaN never equals a number and
// the order stays total.
std::strong_ordering float_cmp(double a, double b) {
  bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na && nb ? std::strong_ordering::equal : na ? std::strong_ordering::greater : std::strong_ordering::less;
  if (a < b) return std::strong_ordering::less;
  if (a > b) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

// Compares bytes as unsigned values with no collation: "Z" (0x5A) comes before "a" (0x61), and a
// UTF-8 letter such as "é" comes after "z". A proper prefix is less than the longer text.
std::strong_ordering bytes_cmp(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// Puts dates and timestamps on one scale, a date counting as its midnight: day 1 is 86,400,000,000
// µs. The product is taken in 128 bits because a large day number times that factor does not fit
// in 64.
int128 micros_of(const Value& v) {
  return v.kind() == Kind::Date ? static_cast<int128>(v.as_date()) * kMicrosPerDay : static_cast<int128>(v.as_timestamp());
}

// The first differing element decides, then the length, so [1, 2] is less than [1, 2, 0]. With
// `total` set, elements go through `float_cmp`, which gives NaN a fixed place as sorting needs.
std::strong_ordering vector_cmp(const std::vector<float>& a, const std::vector<float>& b, bool total) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (total) {
      auto c = float_cmp(a[i], b[i]);
      if (c != 0) return c;
    } else {
      if (a[i] < b[i]) return std::strong_ordering::less;
      if (a[i] > b[i]) return std::strong_ordering::greater;
    }
  }
  return a.size() <=> b.size();
}

bool is_number(Kind k) { return k == Kind::Int || k == Kind::Float || k == Kind::Numeric; }

// Names the cast target for the side that is not text. `compare` has dealt with NULL and text
// pairs before it asks, so the default is not reached from there.
DataType type_of(const Value& v) {
  switch (v.kind()) {
    case Kind::Bool: return DataType::Bool;
    case Kind::Int: return DataType::Int;
    case Kind::Float: return DataType::Float;
    case Kind::Numeric: return DataType::Numeric;
    case Kind::Date: return DataType::Date;
    case Kind::Timestamp: return DataType::Timestamp;
    case Kind::Json: return DataType::Json;
    case Kind::Vector: return DataType::Vector;
    case Kind::Geometry: return v.as_geometry().geography ? DataType::Geography : DataType::Geometry;
    default: return DataType::Text;
  }
}

// Sort key of a number, for ordering floats against exact numbers: the class (0 finite
// below 10^38 in magnitude, -1 / 1 beyond it, 2 NaN), the decimal the float reads as,
// then the float itself. Lexicographic, hence a strict weak ordering.
struct NumberKey {
  int cls = 0;
  Numeric dec;
  double approx = 0;
};

NumberKey number_key(const Value& v) {
  NumberKey k;
  switch (v.kind()) {
    case Kind::Int:
      k.dec = Numeric::from_int(v.as_int());
      k.approx = static_cast<double>(v.as_int());
      break;
    case Kind::Numeric:
      k.dec = v.as_numeric();
      k.approx = v.as_numeric().to_f64();
      break;
    default: {
      double d = v.as_float();
      k.approx = d;
      if (std::isnan(d)) {
        k.cls = 2;
        break;
      }
      // Infinities skip the conversion and take the same path as finite floats too large for a
      // Numeric: the sign picks class -1 or 1, and `approx` later orders them, so Infinity still
      // exceeds 1e300.
      auto n = std::isfinite(d) ? Numeric::from_f64(d) : SqlResult<Numeric>(std::unexpected(SqlError{}));
      if (n) k.dec = *n;
      else k.cls = d < 0 ? -1 : 1;
    }
  }
  return k;
}

// Pairs of one representation, and Int with Numeric, are compared exactly; keys are built only
// when a float meets an exact number. There the class decides first (1e300 has class 1 and exceeds
// any Int), then the decimal, then the float.
std::strong_ordering number_total_cmp(const Value& a, const Value& b) {
  Kind ka = a.kind(), kb = b.kind();
  if (ka == Kind::Float && kb == Kind::Float) return float_cmp(a.as_float(), b.as_float());
  if (ka == Kind::Int && kb == Kind::Int) return a.as_int() <=> b.as_int();
  if (ka != Kind::Float && kb != Kind::Float) {
    Numeric x = ka == Kind::Int ? Numeric::from_int(a.as_int()) : a.as_numeric();
    Numeric y = kb == Kind::Int ? Numeric::from_int(b.as_int()) : b.as_numeric();
    return x.compare(y);
  }
  NumberKey x = number_key(a), y = number_key(b);
  if (x.cls != y.cls) return x.cls <=> y.cls;
  if (x.cls == 2) return std::strong_ordering::equal;
  if (x.cls != 0) return float_cmp(x.approx, y.approx);
  auto c = x.dec.compare(y.dec);
  if (c != 0) return c;
  return float_cmp(x.approx, y.approx);
}

// Kinds that can be compared with each other share a rank. NULL has the highest, so it sorts last.
// `sort_cmp` switches on these numbers, so renumbering means changing both.
int family_rank(Kind k) {
  switch (k) {
    case Kind::Int:
    case Kind::Float:
    case Kind::Numeric: return 0;
    case Kind::Date:
    case Kind::Timestamp: return 1;
    case Kind::Text: return 2;
    case Kind::Bool: return 3;
    case Kind::Json: return 4;
    case Kind::Vector: return 5;
    case Kind::Geometry: return 6;
    case Kind::Null: return 7;
  }
  return 7;
}

}  // namespace

SqlResult<std::optional<std::strong_ordering>> Value::compare(const Value& o) const {
  using R = std::optional<std::strong_ordering>;
  // An empty optional is the "unknown" of SQL, distinct from an error.
  if (is_null() || o.is_null()) return R();
  Kind a = kind(), b = o.kind();
  if (a == Kind::Text && b == Kind::Text) return R(bytes_cmp(as_text(), o.as_text()));
  if (a == Kind::Text) {
    // The text takes the other side's type, so '10' against the Int 9 compares as numbers and is
    // greater, where bytes would make it less. A text that cannot be cast makes the comparison
    // fail.
    Value t = TARVIK_TRY(cast(type_of(o)));
    return t.compare(o);
  }
  if (b == Kind::Text) {
    Value t = TARVIK_TRY(o.cast(type_of(*this)));
    // The cast value stays on the right, so the result needs no reversing.
    return compare(t);
  }
  if (is_number(a) && is_number(b)) {
    if (a == Kind::Int && b == Kind::Int) return R(as_int() <=> o.as_int());
    // One float makes the comparison a float one: the Int 9007199254740993 becomes
    // 9007199254740992 and equals that float. `sort_cmp` compares the decimals and puts the Int
    // above it.
    if (a == Kind::Float || b == Kind::Float) {
      auto f = [](const Value& v) {
        return v.kind() == Kind::Float ? v.as_float() : v.kind() == Kind::Int ? static_cast<double>(v.as_int()) : v.as_numeric().to_f64();
      };
      return R(float_cmp(f(*this), f(o)));
    }
    Numeric x = a == Kind::Int ? Numeric::from_int(as_int()) : as_numeric();
    Numeric y = b == Kind::Int ? Numeric::from_int(o.as_int()) : o.as_numeric();
    return R(x.compare(y));
  }
  if (a == Kind::Bool && b == Kind::Bool) return R(as_bool() <=> o.as_bool());
  if ((a == Kind::Date || a == Kind::Timestamp) && (b == Kind::Date || b == Kind::Timestamp))
    return R(micros_of(*this) <=> micros_of(o));
  if (a == Kind::Json && b == Kind::Json) {
    // Equality is asked first, so values that `==` holds equal are never ordered by a difference
    // in their texts.
    if (*this == o) return R(std::strong_ordering::equal);
    return R(bytes_cmp(json_text(), o.json_text()));
  }
  if (a == Kind::Vector && b == Kind::Vector) return R(vector_cmp(as_vector(), o.as_vector(), false));
  if (a == Kind::Geometry && b == Kind::Geometry)
    return R(bytes_cmp(as_geometry().to_hex_ewkb(), o.as_geometry().to_hex_ewkb()));
  return std::unexpected(SqlError::cannot_compare(kind_name(), o.kind_name()));
}

std::weak_ordering Value::sort_cmp(const Value& o) const {
  // Values of one family compare by their own rules, families by a fixed rank: casting text
  // for the comparison or falling back to texts would make the order cyclic across kinds,
  // which std::sort does not survive.
  Kind a = kind(), b = o.kind();
  int ra = family_rank(a), rb = family_rank(b);
  if (ra != rb) return ra <=> rb;
  switch (ra) {
    case 0: return number_total_cmp(*this, o);
    case 1: return micros_of(*this) <=> micros_of(o);
    case 2: return bytes_cmp(as_text(), o.as_text());
    case 3: return as_bool() <=> o.as_bool();
    case 4: return bytes_cmp(json_text(), o.json_text());
    case 5: return vector_cmp(as_vector(), o.as_vector(), true);
    case 6: return bytes_cmp(as_geometry().to_hex_ewkb(), o.as_geometry().to_hex_ewkb());
    default: return std::weak_ordering::equivalent;
  }
}

// The leading letter keeps kinds apart, so the text "1" ("s1") and the Int 1 ("i1") do not share a
// group. Numbers are the exception: equal ones are meant to meet across kinds.
std::string value_key_text(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "n";
    case Kind::Bool: return v.as_bool() ? "btrue" : "bfalse";
    case Kind::Int: return "i" + std::to_string(v.as_int());
    case Kind::Float: {
      double d = v.as_float();
      // A whole float takes the Int form, so 2.0 and 2 both give "i2" and -0.0 gives "i0". The
      // bound lies below 2^53, where each whole number is exact and the cast cannot overflow.
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9e15)
        return "i" + std::to_string(static_cast<std::int64_t>(d));
      return "f" + float_plain_text(d);
    }
    case Kind::Numeric: {
      const Numeric& n = v.as_numeric();
      if (n.scale() == 0) return "i" + int128_to_string(n.mantissa());
      // The float's text only when the float stands for exactly this decimal; otherwise two
      // decimals that differ beyond the 17th digit would fall into one group.
      double d = n.to_f64();
      auto back = Numeric::from_f64(d);
      if (back && *back == n) return "f" + float_plain_text(d);
      return "f" + n.to_text();
    }
    case Kind::Text: return "s" + v.as_text();
    case Kind::Date: return "d" + std::to_string(v.as_date());
    case Kind::Timestamp: return "t" + std::to_string(v.as_timestamp());
    case Kind::Json: return "j" + v.json_text();
    case Kind::Vector: return "v" + v.to_text();
    case Kind::Geometry: return "g" + v.as_geometry().to_hex_ewkb();
  }
  return "n";
}

}  // namespace tarvik::values
