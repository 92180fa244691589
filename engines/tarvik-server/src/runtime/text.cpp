/*
 * Trims, decodes, checks and measures text byte by byte, independent of the locale. The trimming
 * and prefix functions return views into their argument, so the caller's text must outlive them.
 * The UTF-8 functions count bytes that start a character and do not validate.
 */
#include "runtime/text.hpp"

#include <algorithm>

namespace tarvik::server {

std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view space = " \t\n\r\v\f";
  auto b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(space);
  return s.substr(b, e - b + 1);
}

std::string percent_decoded(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound keeps both digits inside the text, so a trailing "%4" stays as written. "%41"
    // gives 4 * 16 + 1 = 65, "A". Output is not scanned again: "%2541" becomes "%41".
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool visible_ascii(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::string_view utf8_prefix(std::string_view s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cuts only where the next character starts: for "aéb" and n = 2 that is byte 3, after both
      // bytes of "é".
      if (chars == n) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t chars = 0;
  for (char c : s) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return chars;
}

std::string hex_string(std::span<const std::uint8_t> bytes, std::optional<std::size_t> limit) {
  static constexpr char digits[] = "0123456789abcdef";
  std::size_t n = limit ? std::min(*limit, bytes.size()) : bytes.size();
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}


}  // namespace tarvik::server
