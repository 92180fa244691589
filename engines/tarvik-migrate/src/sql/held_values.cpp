#include "sql/held_values.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "tarvik-json/reader.hpp"

namespace tarvik::inline migrate {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal text as its sign, significant digits and the power of ten after the point
// ("-0.0120" is "-12e-1", i.e. -0.12 as 0.12 = 0.12); none when it is not a decimal text.
std::optional<std::string> decimal_key(std::string_view t) {
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
  std::string digits;
  std::int64_t point = 0;  // digits before the point, counted from the first kept digit
  bool seen_point = false, any = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '.' && !seen_point) {
      seen_point = true;
      continue;
    }
    if (!is_digit(c)) break;
    any = true;
    if (digits.empty() && c == '0') {
      if (seen_point) --point;
      continue;
    }
    digits += c;
    if (!seen_point) ++point;
  }
  if (!any) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg_exp = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg_exp = t[i++] == '-';
    const std::size_t start = i;
    while (i < t.size() && is_digit(t[i]) && i - start < 12) exponent = exponent * 10 + (t[i++] - '0');
    if (i == start) return std::nullopt;
    if (neg_exp) exponent = -exponent;
  }
  if (i != t.size()) return std::nullopt;
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (digits.empty()) return std::string("0");
  return std::string(negative ? "-" : "") + digits + "e" + std::to_string(point + exponent);
}

// Whether a JSON number token keeps its value in the local JSON value.
bool json_number_exact(std::string_view token) {
  const char* begin = token.data();
  const char* end = begin + token.size();
  if (token.find_first_of(".eE") == std::string_view::npos) {
    if (token.starts_with('-')) {
      std::int64_t v = 0;
      auto r = std::from_chars(begin, end, v);
      if (r.ec == std::errc() && r.ptr == end) return true;
    } else {
      std::uint64_t v = 0;
      auto r = std::from_chars(begin, end, v);
      if (r.ec == std::errc() && r.ptr == end) return true;
    }
  }
  double d = 0;
  auto r = std::from_chars(begin, end, d);
  if (r.ec != std::errc() || r.ptr != end || !std::isfinite(d)) return false;
  char buf[64];
  auto w = std::to_chars(buf, buf + sizeof buf, d);
  return same_decimal(token, std::string_view(buf, static_cast<std::size_t>(w.ptr - buf)));
}

}  // namespace

bool same_decimal(std::string_view a, std::string_view b) {
  auto ka = decimal_key(a), kb = decimal_key(b);
  return ka && kb && *ka == *kb;
}

bool json_numbers_exact(std::string_view json) {
  for (std::size_t i = 0; i < json.size();) {
    const char c = json[i];
    if (c == '"') {
      for (++i; i < json.size() && json[i] != '"'; ++i)
        if (json[i] == '\\') ++i;
      ++i;
      continue;
    }
    if (c == '-' || is_digit(c)) {
      std::size_t j = i + 1;
      while (j < json.size() && (is_digit(json[j]) || json[j] == '.' || json[j] == 'e' || json[j] == 'E' ||
                                 json[j] == '+' || json[j] == '-'))
        ++j;
      if (!json_number_exact(json.substr(i, j - i))) return false;
      i = j;
      continue;
    }
    ++i;
  }
  return true;
}

Value source_cell_value(const std::optional<std::string>& text, Target target) {
  if (!text) return Value::null();
  auto v = value_from_source_text(text, target);
  if (!v) return Value::text(*text);
  switch (target) {
    case Target::Json:
      if (!json_numbers_exact(*text)) return Value::text(*text);
      break;
    case Target::Numeric:
      // The local numeric rounds to 18 places.
      if (!same_decimal(*text, v->to_text())) return Value::text(*text);
      break;
    default: break;
  }
  return std::move(*v);
}

Value held_replacement(const Value& unheld, Target target) {
  if (target == Target::Json)
    if (auto parsed = parse_json_value(unheld.as_text())) return Value::json(std::move(*parsed));
  return Value::null();
}

}  // namespace tarvik::migrate
