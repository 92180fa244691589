/*
 * Checks, repairs and splits UTF-8 text and writes bytes as hex. decode_at does no checking of its
 * own, so valid_utf8 proves length and continuation bytes before calling it, and lossy_utf8 builds
 * its repair on valid_utf8. split_unicode_space relies on its caller for valid input.
 */
#include "tarvik-text/bytes.hpp"

namespace tarvik::inline text {

namespace {

// Decodes one code point at s[i] of valid UTF-8 and reports its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  // All bytes of the sequence must be present, as nothing here checks the end of s. E2 82 AC gives
  // 2 << 12 | 2 << 6 | 2C, which is U+20AC.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) { len = 1; return c; }
  if (c < 0xE0) { len = 2; return ((c & 0x1F) << 6) | (b(1) & 0x3F); }
  if (c < 0xF0) { len = 3; return ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); }
  len = 4;
  return ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    char32_t min;
    // C0, C1 and F5 upward cannot start a well-formed sequence and fall through to false.
    if (c < 0x80) { ++i; continue; }
    else if (c >= 0xC2 && c < 0xE0) { n = 2; min = 0x80; }
    else if (c >= 0xE0 && c < 0xF0) { n = 3; min = 0x800; }
    else if (c >= 0xF0 && c < 0xF5) { n = 4; min = 0x10000; }
    else return false;
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    std::size_t len;
    char32_t cp = decode_at(s, i, len);
    // min rejects overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates and values above
    // 10FFFF, such as F4 90 80 80, fail here too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF5 ? 4 : 0;
    if (n && i + n <= s.size() && valid_utf8(s.substr(i, n))) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so a valid character right after a bad lead byte survives: C3
      // 28 becomes U+FFFD and "(".
      ++i;
    }
  }
  return out;
}

std::vector<std::string_view> split_unicode_space(std::string_view s) {
  std::vector<std::string_view> words;
  // npos in start means that no word is open. The words are views into s and are valid only as
  // long as its text.
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t len;
    bool space = is_space(decode_at(s, i, len));
    if (space && start != std::string_view::npos) {
      words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // A word that runs to the end has no space to close it.
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

std::string lower_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index before the table.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace tarvik::text
