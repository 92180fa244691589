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

std::string float_plain_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string float32_plain_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[100];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace tarvik::text
