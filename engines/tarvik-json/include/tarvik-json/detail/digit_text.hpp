#pragma once

// Unsigned integers written as decimal digits, two at a time from the right, into room the
// caller has made: shared by the JSON number writers and the decimal text form.

#include <cstdint>
#include <cstring>

namespace tarvik::inline json::json_bytes {

// How many decimal digits v has (1 for 0). The bit length gives the count to within one;
// one compare settles it. kPow10[0] is 0 so that 0 to 7 count one digit.
inline int decimal_digits(std::uint64_t v) {
  static constexpr std::uint64_t kPow10[20] = {0,
                                               10ull,
                                               100ull,
                                               1000ull,
                                               10000ull,
                                               100000ull,
                                               1000000ull,
                                               10000000ull,
                                               100000000ull,
                                               1000000000ull,
                                               10000000000ull,
                                               100000000000ull,
                                               1000000000000ull,
                                               10000000000000ull,
                                               100000000000000ull,
                                               1000000000000000ull,
                                               10000000000000000ull,
                                               100000000000000000ull,
                                               1000000000000000000ull,
                                               10000000000000000000ull};
  int t = ((64 - __builtin_clzll(v | 1)) * 1233) >> 12;  // 1233 / 4096 is just above log10(2)
  return t - (v < kPow10[t]) + 1;
}

// The n digits of v (n == decimal_digits(v)) written at o: the place after them.
inline char* write_digits(char* o, std::uint64_t v, int n) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char* p = o + n;
  while (v >= 100) {
    unsigned r = static_cast<unsigned>(v % 100);
    v /= 100;
    p -= 2;
    std::memcpy(p, kPairs + 2 * r, 2);
  }
  if (v >= 10) {
    std::memcpy(p - 2, kPairs + 2 * v, 2);
  } else {
    p[-1] = static_cast<char>('0' + v);
  }
  return o + n;
}

inline char* write_digits(char* o, std::uint64_t v) { return write_digits(o, v, decimal_digits(v)); }

}  // namespace tarvik::json::json_bytes
