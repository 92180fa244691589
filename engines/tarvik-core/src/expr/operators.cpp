// Binary operators other than AND and OR, and the operand coercions they share with the
// built-in functions.

#include <charconv>
#include <cmath>
#include <limits>

#include "expr/compile_internal.hpp"
#include "expr/value_ops.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "tarvik-text/text_util.hpp"
#include "tarvik-values/conversion_notes.hpp"
#include "tarvik-values/json_text.hpp"
#include "tarvik-values/vector.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

using namespace ev;

namespace {

// Shared by the 64-bit integer operators and by date arithmetic that leaves the 32-bit day range,
// so both report the same sqlstate and message.
SqlError int_range() { return SqlError::make(sqlstate::numeric_value_out_of_range, "integer out of range"); }
SqlError div_zero() { return SqlError::division_by_zero(); }

// Succeeds only when the whole text is one 64-bit integer. The leading plus is dropped first
// because std::from_chars does not accept one. "12abc" fails the end-pointer check and an overlong
// number fails on ec; both give nullopt, which lets arith_operand try the text as a Numeric
// instead.
std::optional<std::int64_t> read_i64(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t == "-") return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// Used by arith once either operand is a float. arith_operand has by then let through only Int,
// Numeric and Float, so the NaN default is not reached from there.
double as_f64(const Value& v) {
  switch (kind(v)) {
    case VK::Int: return static_cast<double>(get_int(v));
    case VK::Numeric: return get_num(v).to_f64();
    case VK::Float: return get_float(v);
    default: return std::nan("");
  }
}

// Expects both operands to be integers already. Division truncates toward zero and the remainder
// takes the sign of the dividend: -7 / 2 is -3 and -7 % 2 is -1.
std::expected<Value, SqlError> int_arith(BinOp op, std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  switch (op) {
    case BinOp::Add: if (__builtin_add_overflow(a, b, &r)) return std::unexpected(int_range()); return vint(r);
    case BinOp::Sub: if (__builtin_sub_overflow(a, b, &r)) return std::unexpected(int_range()); return vint(r);
    case BinOp::Mul: if (__builtin_mul_overflow(a, b, &r)) return std::unexpected(int_range()); return vint(r);
    case BinOp::Div:
    case BinOp::Mod:
      if (b == 0) return std::unexpected(div_zero());
      // The quotient would be 2^63, one more than the type holds, and C++ leaves both / and %
      // undefined for this pair. The remainder is therefore refused too, although mathematically
      // it is 0.
      if (a == std::numeric_limits<std::int64_t>::min() && b == -1) return std::unexpected(int_range());
      return vint(op == BinOp::Div ? a / b : a % b);
    default: return vnull();
  }
}

std::expected<Value, SqlError> numeric_arith(BinOp op, const Numeric& a, const Numeric& b) {
  switch (op) {
    case BinOp::Add: return vnum(TARVIK_TRY(a.add(b)));
    case BinOp::Sub: return vnum(TARVIK_TRY(a.sub(b)));
    case BinOp::Mul: return vnum(TARVIK_TRY(mul_noting(a, b)));
    case BinOp::Div: return vnum(TARVIK_TRY(div_noting(a, b)));
    case BinOp::Mod: return vnum(TARVIK_TRY(a.rem(b)));
    default: return vnull();
  }
}

// Text of a float for the conversion note. std::to_chars writes the shortest digits that read back
// as the same double and adds no terminator, hence the string built from the two pointers.
std::string float_shown(double d) {
  if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::string("a float");
}

// A float result past the float's range, or nearer zero than a float holds, from operands
// that were not: the result stays, and the statement's answer says what it became.
Value float_result(BinOp op, double a, double b, double r) {
  // The result is the same with or without notes; leaving here just spares the checks and the
  // string building when nobody collects them.
  if (!ConversionNotes::wanted()) return vfloat(r);
  const bool beyond = std::isinf(r) && std::isfinite(a) && std::isfinite(b);
  // A zero counts as vanished only if exact arithmetic would not give zero: 1e-200 * 1e-200 does,
  // while 5 * 0 and 5 / Infinity do not. Add and Sub are left out because, with gradual underflow,
  // a sum or difference of doubles is zero only when it is exactly zero.
  const bool vanished = r == 0 && a != 0 && ((op == BinOp::Mul && b != 0) || (op == BinOp::Div && !std::isinf(b)));
  if (beyond || vanished) {
    const char* sign = op == BinOp::Add ? " + " : op == BinOp::Sub ? " - " : op == BinOp::Mul ? " * " : " / ";
    ConversionNotes::add("the float result of " + float_shown(a) + sign + float_shown(b) + " is " +
                         (beyond ? "beyond a float's range" : "nearer zero than a float holds") + ": it is taken as " +
                         (beyond ? float_shown(r) : "0"));
  }
  return vfloat(r);
}

std::expected<Value, SqlError> float_arith(BinOp op, double a, double b) {
  switch (op) {
    case BinOp::Add: return float_result(op, a, b, a + b);
    case BinOp::Sub: return float_result(op, a, b, a - b);
    case BinOp::Mul: return float_result(op, a, b, a * b);
    case BinOp::Div:
      // The comparison also catches -0.0. Division by zero is thus an error here and never yields
      // an infinity or NaN.
      if (b == 0.0) return std::unexpected(div_zero());
      return float_result(op, a, b, a / b);
    case BinOp::Mod:
      if (b == 0.0) return std::unexpected(div_zero());
      return vfloat(std::fmod(a, b));
    default: return vnull();
  }
}

// Only for Int or Numeric values: whatever is not an Int is read with get_num, so arith must have
// dealt with floats first.
Numeric to_numeric(const Value& v) {
  return kind(v) == VK::Int ? Numeric::from_int(get_int(v)) : get_num(v);
}

std::expected<Value, SqlError> date_arith(BinOp op, const Value& l, const Value& r) {
  // Takes a day count computed in 64 bits and narrows it only after checking that it fits the 32
  // bits a date is stored in.
  auto moved = [](std::int64_t days) -> std::expected<Value, SqlError> {
    if (days < std::numeric_limits<std::int32_t>::min() || days > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(int_range());
    }
    return vdate(static_cast<std::int32_t>(days));
  };
  VK lk = kind(l), rk = kind(r);
  if (op == BinOp::Add && lk == VK::Int && rk == VK::Date) return moved(get_int(l) + std::int64_t{get_date(r)});
  if (op == BinOp::Add && lk == VK::Date && rk == VK::Int) {
    std::int64_t s = 0;
    // The integer operand can be any 64-bit value, so the sum itself may overflow before moved
    // gets to check the date range.
    if (__builtin_add_overflow(std::int64_t{get_date(l)}, get_int(r), &s)) return std::unexpected(int_range());
    return moved(s);
  }
  if (op == BinOp::Sub && lk == VK::Date && rk == VK::Int) {
    std::int64_t s = 0;
    if (__builtin_sub_overflow(std::int64_t{get_date(l)}, get_int(r), &s)) return std::unexpected(int_range());
    return moved(s);
  }
  if (op == BinOp::Sub && lk == VK::Date && rk == VK::Date) {
    // Two dates give a plain count of days. The difference of two 32-bit values always fits in 64
    // bits, so no check is needed.
    return vint(std::int64_t{get_date(l)} - std::int64_t{get_date(r)});
  }
  return std::unexpected(SqlError::make(sqlstate::datatype_mismatch, "that operation is not defined for dates"));
}

// The order of the tests decides the result type. Vectors and dates go first because arith_operand
// rejects both. After coercion two integers stay integers, any float makes the operation a float
// one, and the rest is Numeric. Text takes the type it reads as: 7 / '2' is integer division and
// gives 3, while 7 + '2.5' is Numeric.
std::expected<Value, SqlError> arith(BinOp op, const Value& l, const Value& r) {
  if (kind(l) == VK::Vector || kind(r) == VK::Vector) {
    if (op == BinOp::Add || op == BinOp::Sub || op == BinOp::Mul) {
      VectorOp vo = op == BinOp::Add ? VectorOp::Add : op == BinOp::Sub ? VectorOp::Sub : VectorOp::Mul;
      return vector_arith(vo, l, r);
    }
  }
  if (kind(l) == VK::Date || kind(r) == VK::Date) return date_arith(op, l, r);
  Value a = TARVIK_TRY(arith_operand(l));
  Value b = TARVIK_TRY(arith_operand(r));
  VK ak = kind(a), bk = kind(b);
  if (ak == VK::Int && bk == VK::Int) return int_arith(op, get_int(a), get_int(b));
  if (ak == VK::Float || bk == VK::Float) return float_arith(op, as_f64(a), as_f64(b));
  return numeric_arith(op, to_numeric(a), to_numeric(b));
}

std::expected<Value, SqlError> compare_op(BinOp op, const Value& l, const Value& r) {
  auto o = TARVIK_TRY(l.compare(r));
  // No ordering between the two values makes every comparison null, NotEq included, rather than
  // false or true.
  if (!o) return vnull();
  using so = std::strong_ordering;
  switch (op) {
    case BinOp::Eq: return vbool(*o == so::equal);
    case BinOp::NotEq: return vbool(*o != so::equal);
    case BinOp::Lt: return vbool(*o == so::less);
    case BinOp::LtEq: return vbool(*o != so::greater);
    case BinOp::Gt: return vbool(*o == so::greater);
    // This is GtEq, the one comparison left of the six that eval_binary_op sends here.
    default: return vbool(*o != so::less);
  }
}

// The view points either into v or into buf, so both must outlive it. A caller that holds two
// views at once needs two buffers, since filling one again would invalidate the first view.
std::string_view text_view(const Value& v, std::string& buf) {
  if (kind(v) == VK::Text) return get_text(v);
  buf = text_of(v);
  return buf;
}

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Accepts the null pointer of a failed lookup, so callers can pass a result straight on. A JSON
// null also becomes an SQL null here, whereas JsonGet and JsonPath return it as a json value.
SqlResult<Value> json_value_text(const JsonValue* j) {
  if (!j || j->is_null()) return vnull();
  if (j->is_string()) return json_string_text(j->as_string());
  return vtext(j->dump());
}

// Follows a path one comma-separated piece at a time, each looked up in the value the last one
// reached. With {"a":[10,20]}, the path "{a,1}" goes to the array and then to 20. Empty pieces are
// skipped, so "{}" gives the document itself. The result points into doc.
const JsonValue* json_path(const JsonValue& doc, std::string_view path) {
  path = trim_ws(path);
  while (!path.empty() && path.front() == '{') path.remove_prefix(1);
  while (!path.empty() && path.back() == '}') path.remove_suffix(1);
  const JsonValue* cur = &doc;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t comma = path.find(',', start);
    std::string_view piece = path.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? path.size() + 1 : comma + 1;
    piece = trim_ws(piece);
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    if (piece.empty()) continue;
    std::optional<std::int64_t> idx;
    {
      std::string_view t = piece;
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(t.data() + (t[0] == '+' ? 1 : 0), t.data() + t.size(), v);
      if (ec == std::errc() && p == t.data() + t.size() && t != "+") idx = v;
    }
    // The piece counts as a position only if the current value is an array; in an object "1" stays
    // a key. Passing an Int also lets "-1" count from the end, which json_lookup does not allow
    // for a text key.
    if (idx && cur->is_array()) {
      cur = json_lookup(*cur, vint(*idx));
    } else {
      cur = json_lookup(*cur, vtext(std::string(piece)));
    }
    if (!cur) return nullptr;
  }
  return cur;
}

// JSON null counts as a scalar too.
bool json_scalar(const JsonValue& j) { return !j.is_array() && !j.is_object(); }

}  // namespace

// Integer text becomes Int and keeps integer arithmetic; other text, including integers too large
// for 64 bits, goes to Numeric::parse, whose error is passed on. Rounding during that parse is
// noted, not refused.
std::expected<Value, SqlError> arith_operand(const Value& v) {
  switch (kind(v)) {
    case VK::Int:
    case VK::Float:
    case VK::Numeric: return v;
    case VK::Text: {
      if (auto i = read_i64(trim_white(get_text(v)))) return vint(*i);
      bool rounded = false;
      Numeric n = TARVIK_TRY(Numeric::parse(get_text(v), rounded));
      if (rounded) ConversionNotes::add_rounded_text(get_text(v), n);
      return vnum(n);
    }
    default:
      return std::unexpected(SqlError::make(sqlstate::datatype_mismatch, "arithmetic needs numbers, not " + std::string(kind_name(v))));
  }
}

// Text is parsed as JSON source, not wrapped as a JSON string, so the text abc is an error while
// "abc" with its quotes is a string.
std::expected<JsonValue, SqlError> json_operand(const Value& v) {
  if (kind(v) == VK::Json) return get_json(v);
  if (kind(v) == VK::Text) {
    auto j = read_json_noting(get_text(v));
    if (!j) return std::unexpected(SqlError::make(sqlstate::invalid_text_representation, "invalid input syntax for type json: " + j.error().to_string()));
    return std::move(*j);
  }
  return json_of(v);
}

// Returns a pointer into doc, valid only as long as doc is, or nullptr when nothing matches.
// Objects are searched by the key's text, whatever its kind; arrays take an Int or a text of
// digits.
const JsonValue* json_lookup(const JsonValue& doc, const Value& key) {
  if (doc.is_object()) {
    std::string buf;
    return doc.as_object().find(text_view(key, buf));
  }
  if (!doc.is_array()) return nullptr;
  const auto& a = doc.as_array();
  std::int64_t n = static_cast<std::int64_t>(a.size());
  if (kind(key) == VK::Int) {
    std::int64_t i = get_int(key);
    // Negative positions count from the end: with three elements, -1 becomes 2, and -4 becomes -1
    // and is then out of range.
    if (i < 0) i += n;
    if (i < 0 || i >= n) return nullptr;
    return &a[static_cast<std::size_t>(i)];
  }
  if (kind(key) == VK::Text) {
    std::string_view t = get_text(key);
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return nullptr;
    std::uint64_t i = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
    if (ec != std::errc() || i >= a.size()) return nullptr;
    return &a[i];
  }
  return nullptr;
}

// Whether a contains b, recursively. Array elements match in any order and are not used up, so [1]
// contains [1,1], and any array contains an empty one. An object needs every member of b under the
// same key but may hold more.
bool json_contains(const JsonValue& a, const JsonValue& b) {
  if (a.is_array() && b.is_array()) {
    for (const auto& be : b.as_array()) {
      bool found = false;
      for (const auto& ae : a.as_array()) {
        if (json_contains(ae, be)) { found = true; break; }
      }
      if (!found) return false;
    }
    return true;
  }
  // An array contains a bare scalar equal to one of its elements, but not the other way round: 1
  // does not contain [1], since that pair falls through to plain equality.
  if (a.is_array() && json_scalar(b)) {
    for (const auto& ae : a.as_array()) {
      if (ae == b) return true;
    }
    return false;
  }
  if (a.is_object() && b.is_object()) {
    for (const auto& m : b.as_object()) {
      const JsonValue* am = a.as_object().find(m.key);
      if (!am || !json_contains(*am, m.value)) return false;
    }
    return true;
  }
  return a == b;
}

std::expected<Value, SqlError> eval_binary_op(const Value& l, BinOp op, const Value& r) {
  // Nulls end here for every operator, so the helpers below can assume two non-null values. AND
  // and OR could not follow this rule, as false AND null is false.
  if (is_null(l) || is_null(r)) return vnull();
  switch (op) {
    case BinOp::TextMatch: {
      std::string b1, b2;
      return vbool(text_search_match(text_view(l, b1), text_view(r, b2)));
    }
    case BinOp::Concat: {
      std::string b1, b2;
      std::string_view a = text_view(l, b1), b = text_view(r, b2);
      std::string out;
      out.reserve(a.size() + b.size());
      out.append(a).append(b);
      return vtext(std::move(out));
    }
    case BinOp::Eq: case BinOp::NotEq: case BinOp::Lt: case BinOp::LtEq: case BinOp::Gt: case BinOp::GtEq:
      return compare_op(op, l, r);
    case BinOp::BoxOverlap:
      // The hook may be unset, so it is tested before the call; without it the operator reports
      // that the feature is not supported.
      if (const auto& geo = geo_services(); geo.box_overlap) return vbool(TARVIK_TRY(geo.box_overlap(l, r)));
      return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "spatial functions are not available"));
    case BinOp::L2Distance:
      // With a geometry on either side this is the distance of two shapes, and the other
      // operand is read as a geometry too.
      if (kind(l) == VK::Geometry || kind(r) == VK::Geometry) {
        if (const auto& geo = geo_services(); geo.value_distance) return geo.value_distance(l, r);
      }
      return vector_distance_op(Metric::L2, l, r);
    case BinOp::NegInnerProduct: return vector_distance_op(Metric::InnerProduct, l, r);
    case BinOp::CosineDistance: return vector_distance_op(Metric::Cosine, l, r);
    case BinOp::L1Distance: return vector_distance_op(Metric::L1, l, r);
    case BinOp::Add: case BinOp::Sub: case BinOp::Mul: case BinOp::Div: case BinOp::Mod:
      return arith(op, l, r);
    case BinOp::JsonGet: case BinOp::JsonGetText: case BinOp::JsonPath: case BinOp::JsonPathText:
    case BinOp::JsonContains: case BinOp::JsonContainedBy: {
      // A json column is read in place; text is parsed once per evaluation.
      JsonValue owned;
      const JsonValue* docp;
      if (kind(l) == VK::Json) {
        docp = &get_json(l);
      } else {
        owned = TARVIK_TRY(json_operand(l));
        docp = &owned;
      }
      const JsonValue& doc = *docp;
      if (op == BinOp::JsonGet) {
        const JsonValue* f = json_lookup(doc, r);
        return f ? vjson(*f) : vnull();
      }
      if (op == BinOp::JsonGetText) return json_value_text(json_lookup(doc, r));
      if (op == BinOp::JsonPath || op == BinOp::JsonPathText) {
        std::string buf;
        const JsonValue* f = json_path(doc, text_view(r, buf));
        if (op == BinOp::JsonPathText) return json_value_text(f);
        return f ? vjson(*f) : vnull();
      }
      JsonValue other = TARVIK_TRY(json_operand(r));
      // JsonContainedBy is the same test with the sides swapped, so both operators share
      // json_contains and its rules.
      return vbool(op == BinOp::JsonContains ? json_contains(doc, other) : json_contains(other, doc));
    }
    case BinOp::And: case BinOp::Or: break;
  }
  return vnull();
}

}  // namespace tarvik::core
