#include "tarvik-json/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "tarvik-json/writer.hpp"

namespace tarvik::inline json {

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

}  // namespace

bool number_exact(std::string_view token) {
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
  // The scientific form holds the shortest digits that read back as the float; the plain
  // form of a large one spells out its exact binary value instead.
  char buf[64];
  auto w = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  return same_decimal(token, std::string_view(buf, static_cast<std::size_t>(w.ptr - buf)));
}

std::string float_text(std::string_view token) {
  double d = 0;
  auto r = std::from_chars(token.data(), token.data() + token.size(), d);
  if (r.ec == std::errc::result_out_of_range) d = token.starts_with('-') ? -0.0 : 0.0;
  JsonWriter w(32);
  w.f64(d);
  return std::string(w.view());
}

bool same_decimal(std::string_view a, std::string_view b) {
  auto ka = decimal_key(a), kb = decimal_key(b);
  return ka && kb && *ka == *kb;
}

}  // namespace tarvik::json
