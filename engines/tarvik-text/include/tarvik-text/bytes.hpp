#pragma once

// Small byte and text helpers of the storage layer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::inline text {

bool valid_utf8(std::string_view s);
// The bytes as UTF-8 text: each byte that does not belong to a well-formed sequence becomes
// U+FFFD, so that a peer's text can be shown, logged or written as JSON whatever it holds.
std::string lossy_utf8(std::string_view s);
std::string lower_hex(std::string_view bytes);
// The words of valid UTF-8 text separated by runs of Unicode white space.
std::vector<std::string_view> split_unicode_space(std::string_view s);

inline std::string be64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

// Reads an 8-byte big-endian number; the caller checks the length.
inline std::uint64_t read_be64(std::string_view s) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(s[i]);
  return v;
}

}  // namespace tarvik::text
