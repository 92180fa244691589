/*
 * Reads, prints, measures and computes vectors of floats. parse_vector cuts its input at the
 * commas and hands each piece to parse_vector_element; format_vector prints the same bracketed
 * form. The operator and function entry points first get floats out of their Value operands and
 * refuse unequal lengths, then do the arithmetic or call vector_distance, where the metrics are
 * computed. Two geometries compared by L2 take another path, through the distance hook of
 * geo_services. Bad input comes back as an SqlError rather than as an exception.
 */
#include "tarvik-values/vector.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "tarvik-text/text_util.hpp"
#include "tarvik-base/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::inline values {

namespace {

SqlError dims_differ(std::size_t a, std::size_t b) {
  return SqlError::make(sqlstate::data_exception, "different vector dimensions " + std::to_string(a) + " and " + std::to_string(b));
}

// Accepts an optional sign, digits with an optional point, and an optional exponent, and must
// consume the whole text. Digits may be missing on one side of the point but not on both: "1." and
// ".5" pass, "." and "1e" do not.
bool is_float_syntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t e = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++e;
    if (e == 0) return false;
  }
  return i == s.size();
}

// Whether the byte is printable ASCII other than the space: no white space starts or ends
// with it, so a text that begins and ends with one has nothing to trim.
bool visible_ascii(char c) { return c > ' ' && c < 0x7f; }

// Only ASCII capitals in text are folded; lower is compared as it stands, so it must already be in
// lower case.
bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<float> parse_vector_element(std::string_view text) {
  // Elements are mostly plain numbers: the trim, which reads characters as Unicode, is only
  // needed when an end of the text is not plainly visible.
  std::string_view s = !text.empty() && visible_ascii(text.front()) && visible_ascii(text.back()) ? text : trim_white(text);
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // The words are matched after the sign is taken off, so "-Infinity" and "+inf" both work. They
  // are accepted here as elements; it is parse_vector that refuses values that are not finite.
  if (equals_lower(body, "inf") || equals_lower(body, "infinity")) return neg ? -HUGE_VALF : HUGE_VALF;
  if (equals_lower(body, "nan")) return std::nanf("");
  // This check is stricter than std::from_chars, which would also take forms such as "nan(x)" or
  // stop at the first character it cannot use. It also refuses an empty text, so s[0] exists on
  // the next line.
  if (!is_float_syntax(s)) return std::nullopt;
  // std::from_chars takes a leading minus but not a leading plus.
  if (s[0] == '+') s.remove_prefix(1);
  float f = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), f);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large is infinite, too small is zero.
    double d = 0;
    std::from_chars(s.data(), s.data() + s.size(), d);
    return std::fabs(d) > 1 ? (d < 0 ? -HUGE_VALF : HUGE_VALF) : (d < 0 ? -0.0f : 0.0f);
  }
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return f;
}

SqlResult<std::vector<float>> parse_vector(std::string_view input) {
  std::string_view s = trim_white(input);
  // The length test comes first because front and back need a character, and because s.size() - 2
  // below would wrap around for a shorter text.
  if (s.size() < 2 || s.front() != '[' || s.back() != ']')
    return std::unexpected(SqlError::make(
        sqlstate::invalid_text_representation, "invalid input syntax for type vector: \"" + std::string(input) + "\" (use [1,2,3])"));
  std::string_view inner = s.substr(1, s.size() - 2);
  std::vector<float> out;
  std::size_t start = 0;
  // Each pass takes the text up to the next comma, or to the end when there is none. "[1, 2]"
  // gives "1" and " 2", and the element parser trims the space. After a trailing comma start
  // equals inner.size(), which substr allows; the empty piece then fails as bad syntax. "[]" fails
  // the same way, before the dimension check is reached.
  for (;;) {
    std::size_t comma = inner.find(',', start);
    std::string_view piece = inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    auto f = parse_vector_element(piece);
    if (!f) return std::unexpected(SqlError::make(sqlstate::invalid_text_representation, "invalid input syntax for type vector: \"" + std::string(input) + "\""));
    if (!std::isfinite(*f)) return std::unexpected(SqlError::make(sqlstate::data_exception, "NaN and infinite values are not allowed in vectors"));
    out.push_back(*f);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  TARVIK_TRY(check_vector_dims(out.size()));
  return out;
}

// Writes no spaces, as in "[1,2.5]". An empty span gives "[]", which parse_vector does not accept.
std::string format_vector(std::span<const float> v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    out += float32_plain_text(v[i]);
  }
  out.push_back(']');
  return out;
}

SqlResult<void> check_vector_dims(std::size_t n) {
  if (n == 0) return std::unexpected(SqlError::make(sqlstate::data_exception, "a vector must have at least 1 dimension"));
  // The message spells out the limit itself, so it has to be changed together with kMaxVectorDims.
  if (n > kMaxVectorDims)
    return std::unexpected(SqlError::make(sqlstate::program_limit_exceeded, "a vector cannot have more than 16000 dimensions"));
  return {};
}

// Only the components both spans have are compared, so callers that need equal lengths must check
// them first, as those below do. Floats are widened to double before they are subtracted or
// multiplied: the square of 1e30 is too large for a float but fits a double.
double vector_distance(Metric metric, std::span<const float> a, std::span<const float> b) {
  // Sums start from -0.0 so that an empty sum stays -0.0 and a sum of zeros is +0.0.
  std::size_t n = std::min(a.size(), b.size());
  double sum = -0.0;
  switch (metric) {
    case Metric::L2:
      for (std::size_t i = 0; i < n; ++i) {
        double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
      }
      return std::sqrt(sum);
    case Metric::InnerProduct:
      for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
      // Negated so that, as with the other metrics, a smaller result means a closer match: [1,2]
      // and [3,4] have the product 11 and give -11.
      return -sum;
    case Metric::Cosine: {
      // The norms cover every component of each vector, the dot product the common ones.
      double na = -0.0, nb = -0.0;
      for (float x : a) na += static_cast<double>(x) * x;
      for (float y : b) nb += static_cast<double>(y) * y;
      for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
      na = std::sqrt(na);
      nb = std::sqrt(nb);
      // A vector of length zero has no direction, and dividing by its norm would have no meaning,
      // so the result is NaN rather than an error.
      if (b.empty() || na == 0 || nb == 0) return std::nan("");
      // Rounding can push the quotient slightly past 1 for parallel vectors, which would make the
      // distance negative. The clamp keeps the result between 0 (same direction) and 2 (opposite).
      return 1 - std::clamp(sum / (na * nb), -1.0, 1.0);
    }
    case Metric::L1:
      for (std::size_t i = 0; i < n; ++i) sum += std::fabs(static_cast<double>(a[i]) - static_cast<double>(b[i]));
      return sum;
  }
  return 0;
}

// Works element by element and writes the results over a, which is its own copy of the left
// operand. Any op other than Add and Sub multiplies.
SqlResult<Value> vector_arith(VectorOp op, const Value& left, const Value& right) {
  std::vector<float> a = TARVIK_TRY(left.to_vector());
  std::vector<float> b = TARVIK_TRY(right.to_vector());
  if (a.size() != b.size()) return std::unexpected(dims_differ(a.size(), b.size()));
  for (std::size_t i = 0; i < a.size(); ++i) {
    float r = op == VectorOp::Add ? a[i] + b[i] : op == VectorOp::Sub ? a[i] - b[i] : a[i] * b[i];
    // Finite inputs can still overflow a float: 3e38 + 3e38 is past the largest float, about
    // 3.4e38. The whole operation then fails, so no infinite element gets into the result.
    if (!std::isfinite(r)) return std::unexpected(SqlError::make(sqlstate::numeric_value_out_of_range, "value out of range: overflow"));
    a[i] = r;
  }
  return Value::vector(std::move(a));
}

SqlResult<Value> vector_distance_op(Metric metric, const Value& left, const Value& right) {
  // Geometries are handled only for L2 and only in pairs; when just one side is a geometry, the
  // error names the kind of the other. Under the other metrics a geometry goes on to to_vector
  // like any other operand.
  if (metric == Metric::L2 && (left.kind() == Value::Kind::Geometry || right.kind() == Value::Kind::Geometry)) {
    if (left.kind() != Value::Kind::Geometry || right.kind() != Value::Kind::Geometry) {
      const Value& other = left.kind() == Value::Kind::Geometry ? right : left;
      return std::unexpected(SqlError::cannot_use(other.kind_name(), "geometry"));
    }
    auto& geo = geo_services();
    if (!geo.distance) return std::unexpected(SqlError::internal("spatial functions are not installed"));
    double d = TARVIK_TRY(geo.distance(left.as_geometry(), right.as_geometry()));
    return Value::real(d);
  }
  // A vector operand is measured where it lies; only text is read into a vector of its own.
  std::vector<float> read_left, read_right;
  if (left.kind() != Value::Kind::Vector) read_left = TARVIK_TRY(left.to_vector());
  if (right.kind() != Value::Kind::Vector) read_right = TARVIK_TRY(right.to_vector());
  std::span<const float> a = left.kind() == Value::Kind::Vector ? std::span<const float>(left.as_vector()) : read_left;
  std::span<const float> b = right.kind() == Value::Kind::Vector ? std::span<const float>(right.as_vector()) : read_right;
  if (a.size() != b.size()) return std::unexpected(dims_differ(a.size(), b.size()));
  // Inner products keep their negative sign here, unlike in vector_function.
  return Value::real(vector_distance(metric, a, b));
}

namespace {

// Goes through cast, so other kinds that convert to Int are accepted too. The kind is tested again
// afterwards because as_int needs an Int.
SqlResult<std::int64_t> int_argument(const Value& v) {
  Value i = TARVIK_TRY(v.cast(DataType::Int));
  if (i.kind() != Value::Kind::Int) return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "an integer is needed"));
  return i.as_int();
}

}  // namespace

// Needs at least one argument, two for the distances and three for Subvector; the count is not
// checked here. Nulls are looked for before anything is converted, so one null argument gives null
// even if another could not be read as a vector.
SqlResult<Value> vector_function(VectorFunction f, std::span<const Value> args) {
  for (const auto& a : args)
    if (a.is_null()) return Value();
  std::vector<float> a = TARVIK_TRY(args[0].to_vector());
  switch (f) {
    case VectorFunction::L2Distance:
    case VectorFunction::InnerProduct:
    case VectorFunction::CosineDistance:
    case VectorFunction::L1Distance: {
      std::vector<float> b = TARVIK_TRY(args[1].to_vector());
      if (a.size() != b.size()) return std::unexpected(dims_differ(a.size(), b.size()));
      Metric m = f == VectorFunction::L2Distance       ? Metric::L2
                 : f == VectorFunction::InnerProduct   ? Metric::InnerProduct
                 : f == VectorFunction::CosineDistance ? Metric::Cosine
                                                       : Metric::L1;
      double d = vector_distance(m, a, b);
      // Undoes the sign that vector_distance puts on inner products, so the function returns the
      // plain product: 11 for [1,2] and [3,4].
      return Value::real(m == Metric::InnerProduct ? -d : d);
    }
    case VectorFunction::Dims:
      return Value::integer(static_cast<std::int64_t>(a.size()));
    case VectorFunction::Norm:
    case VectorFunction::L2Normalize: {
      double sum = 0;
      for (float x : a) sum += static_cast<double>(x) * x;
      if (f == VectorFunction::Norm) return Value::real(std::sqrt(sum));
      // A vector of zeros cannot be scaled to length 1 and is returned unchanged.
      if (sum != 0) {
        double norm = std::sqrt(sum);
        for (float& x : a) x = static_cast<float>(x / norm);
      }
      return Value::vector(std::move(a));
    }
    case VectorFunction::Subvector: {
      std::int64_t start = TARVIK_TRY(int_argument(args[1]));
      std::int64_t count = TARVIK_TRY(int_argument(args[2]));
      // start counts from 1, while first and end become a half-open range counted from 0. For five
      // elements with start 2 and count 3, first is 1 and end goes from 5 to 4, which selects
      // elements 2 to 4. A start below 1 still uses up count: start -1 and count 4 give the range
      // 0 to 2, so two elements.
      std::int64_t first = start < 1 ? 0 : start - 1;
      std::int64_t end;
      // If start + count overflows, end is pinned to the limit on the side where the true sum
      // lies. The steps below then cut it to the size of the vector or to 0.
      if (__builtin_add_overflow(start, count, &end)) end = count > 0 ? INT64_MAX : INT64_MIN;
      end = end < 1 ? 0 : (end == INT64_MAX ? INT64_MAX : end - 1);
      end = std::min<std::int64_t>(end, static_cast<std::int64_t>(a.size()));
      // Catches a count of zero or less and a start past the last element, before the iterators
      // are formed from the range.
      if (first >= end) return std::unexpected(SqlError::make(sqlstate::data_exception, "vector must have at least 1 dimension"));
      std::vector<float> out(a.begin() + first, a.begin() + end);
      TARVIK_TRY(check_vector_dims(out.size()));
      return Value::vector(std::move(out));
    }
  }
  return Value();
}

}  // namespace tarvik::values
