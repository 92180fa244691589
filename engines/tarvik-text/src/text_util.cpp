#include "tarvik-text/text_util.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <unicode/unistr.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>

namespace tarvik::inline text {

namespace {

// Decodes the UTF-8 character at [p, end); returns its length (0 when malformed).
std::size_t decode_at(const unsigned char* p, const unsigned char* end, char32_t& cp) {
  unsigned c = p[0];
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || static_cast<std::size_t>(end - p) < n) return 0;
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  return n;
}

bool is_white(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

}  // namespace

std::string_view trim_white(std::string_view text) {
  auto* b = reinterpret_cast<const unsigned char*>(text.data());
  auto* e = b + text.size();
  while (b < e) {
    char32_t cp;
    std::size_t n = decode_at(b, e, cp);
    if (n == 0 || !is_white(cp)) break;
    b += n;
  }
  while (e > b) {
    // Step back to the start of the last character.
    const unsigned char* s = e - 1;
    while (s > b && (*s & 0xC0) == 0x80 && e - s < 4) --s;
    char32_t cp;
    std::size_t n = decode_at(s, e, cp);
    if (n == 0 || s + n != e || !is_white(cp)) break;
    e = s;
  }
  return {reinterpret_cast<const char*>(b), static_cast<std::size_t>(e - b)};
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  if (ascii) return ascii_lower(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {

// Lays out the shortest round-trip digits in plain notation. Fixed-notation to_chars is not
// enough: for a value with more integer digits than it has significant ones (1e23, 1e39) it
// prints the exact binary value, 99999999999999991611392, instead of the digits that read back.
template <class F>
std::string plain_text(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view x = s.substr(e + 1);
  const bool negative_exponent = x.front() == '-';
  if (x.front() == '+' || x.front() == '-') x.remove_prefix(1);
  std::from_chars(x.data(), x.data() + x.size(), exponent);
  if (negative_exponent) exponent = -exponent;
  if (digits == "0") return out + "0";
  // The decimal point goes after this many digits (none or less: leading zeros after "0.").
  const long point = exponent + 1L;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string float_plain_text(double v) { return plain_text(v); }

std::string float32_plain_text(float v) { return plain_text(v); }

}  // namespace tarvik::text
