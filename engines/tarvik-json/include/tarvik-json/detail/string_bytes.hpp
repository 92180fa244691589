#pragma once

// Byte tests shared by the readers of JSON strings: the general reader and the reader of
// stored rows find the ends of plain runs and check UTF-8 the same way.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarvik::inline json::json_bytes {

// Bytes of a string that need no decoding: printable ASCII but the quote and the backslash.
inline constexpr auto kPlainString = [] {
  std::array<bool, 256> t{};
  for (int i = 0x20; i < 0x80; ++i) t[i] = i != '"' && i != '\\';
  return t;
}();

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ull;

inline std::uint64_t load8(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}
// Nonzero when one of the 8 bytes of x is zero.
inline std::uint64_t has_zero(std::uint64_t x) { return (x - kOnes) & ~x & kHigh; }
// Nonzero when one of the 8 bytes of x equals c.
inline std::uint64_t has_byte(std::uint64_t x, unsigned char c) { return has_zero(x ^ (kOnes * c)); }
// The high bit of every byte of x that is not a plain string byte (see kPlainString). A
// borrow can mark a byte above a marked one, never below, so the lowest mark is exact: eight
// bytes at a time is what keeps texts cheap to read, and the mark says where the run ends.
inline std::uint64_t nonplain8(std::uint64_t x) {
  return (x & kHigh) | has_byte(x, '"') | has_byte(x, '\\') | ((x - kOnes * 0x20) & ~x & kHigh);
}

// The first byte at or after p that is not a plain string byte, or end.
inline const char* plain_run_end(const char* p, const char* end) {
  for (; end - p >= 8; p += 8)
    if (std::uint64_t m = nonplain8(load8(p))) return p + (__builtin_ctzll(m) >> 3);
  while (p < end && kPlainString[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  std::size_t n;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

}  // namespace tarvik::json::json_bytes
