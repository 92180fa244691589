#pragma once

// Runs of ASCII digits read eight bytes at a time, shared by the quick number readers.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarvik::inline json::json_bytes {

// How many of the 8 bytes of x, from the first, are ASCII digits before the first other one.
// A byte is a digit when its high nibble is 3 and adding 6 keeps it 3. A carry out of a byte
// can only change bytes after it, so the first non-digit found is exact.
inline unsigned leading_digits8(std::uint64_t x) {
  constexpr std::uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0ull, kThrees = 0x3030303030303030ull;
  std::uint64_t bad = ((x & kHighNibbles) ^ kThrees) | (((x + 0x0606060606060606ull) & kHighNibbles) ^ kThrees);
  return bad ? static_cast<unsigned>(__builtin_ctzll(bad)) >> 3 : 8;
}

// The value of the 8 digit bytes of x (first byte most significant): pairs, then quads, then
// the whole, each step one multiplication.
inline std::uint64_t eight_digits(std::uint64_t x) {
  x -= 0x3030303030303030ull;
  x = x * 10 + (x >> 8);
  constexpr std::uint64_t kMask = 0x000000FF000000FFull;
  return (((x & kMask) * (100 + (1000000ull << 32))) + (((x >> 16) & kMask) * (1 + (10000ull << 32)))) >> 32;
}

// Reads the digits at p, at most `max` of them, into v (v * 10^n + the digits); returns the
// place after them. The caller keeps v from overflowing (19 digits in all at most).
inline const char* take_digits(const char* p, const char* end, std::size_t max, std::uint64_t& v) {
  static constexpr std::uint64_t kScale[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  const char* lim = static_cast<std::size_t>(end - p) > max ? p + max : end;
  while (lim - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    unsigned k = leading_digits8(x);
    if (k < 4) {
      // A short run costs less digit by digit than by the multiplications below.
      for (unsigned i = 0; i < k; ++i) v = v * 10 + static_cast<unsigned>(p[i] - '0');
      return p + k;
    }
    // The bytes after the digits are pushed out; the zero digits shifted in lead.
    std::uint64_t digits = k == 8 ? x : (x << (8 * (8 - k))) | (0x3030303030303030ull >> (8 * k));
    v = v * kScale[k] + eight_digits(digits);
    p += k;
    if (k < 8) return p;
  }
  while (p < lim && static_cast<unsigned>(*p - '0') < 10) v = v * 10 + static_cast<unsigned>(*p++ - '0');
  return p;
}

}  // namespace tarvik::json::json_bytes
