#pragma once

// Exact decimals: a signed 128-bit mantissa m and a scale s (value m / 10^s), at most 38
// significant digits and 18 places. Every Numeric that leaves these functions is normalised
// (no trailing zero after the point, zero is (0, 0)), so equal values have equal (m, s).

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarvik-values/sql_error.hpp"

namespace tarvik::inline values {

using int128 = __int128;
using uint128 = unsigned __int128;

class Numeric {
 public:
  static constexpr int kMaxDigits = 38;
  static constexpr int kMaxScale = 18;
  static constexpr int kDivScale = 19;
  static const int128 kMaxMantissa;  // 10^38 - 1

  Numeric() = default;

  static SqlResult<Numeric> make(int128 mantissa, int scale);
  static Numeric from_int(std::int64_t v) { return Numeric(v, 0); }
  static SqlResult<Numeric> parse(std::string_view text);
  // parse(), also telling whether the text had digits beyond the 18 places that the rounding
  // dropped (trailing zeros drop nothing).
  static SqlResult<Numeric> parse(std::string_view text, bool& rounded);
  static SqlResult<Numeric> from_f64(double x);
  // from_f64(), also telling whether the float's shortest digits went past the 18 places and
  // the rounding dropped some (1e-20 becomes 0).
  static SqlResult<Numeric> from_f64(double x, bool& rounded);
  // The raw mantissa at a larger scale (not normalised).
  static SqlResult<int128> rescale(int128 mantissa, int scale, int new_scale);
  static SqlResult<Numeric> round_to(int128 mantissa, int scale, int target);

  int128 mantissa() const { return m_; }
  int scale() const { return s_; }

  std::string to_text() const;
  // The same text written to the end of `out`, without a string of its own.
  void append_text(std::string& out) const;
  // The same text written at `out`, which has room for kTextRoom bytes: the place after it.
  static constexpr std::size_t kTextRoom = 48;
  char* write_text(char* out) const;
  double to_f64() const;

  SqlResult<Numeric> add(const Numeric& b) const;
  SqlResult<Numeric> sub(const Numeric& b) const;
  SqlResult<Numeric> mul(const Numeric& b) const;
  // mul(), also telling whether the product had digits beyond the 18 places that the rounding
  // dropped.
  SqlResult<Numeric> mul(const Numeric& b, bool& rounded) const;
  SqlResult<Numeric> div(const Numeric& b) const;
  // div(), also telling whether the rounding to 18 places left the quotient with fewer than
  // the 16 significant digits a quotient is expected to keep (1 / 30000000000000000000 is 0).
  // A quotient that only ends where its digits do not (1 / 3) is not flagged.
  SqlResult<Numeric> div(const Numeric& b, bool& short_of_digits) const;
  SqlResult<Numeric> rem(const Numeric& b) const;
  SqlResult<Numeric> neg() const;
  SqlResult<Numeric> floor() const;
  SqlResult<Numeric> ceil() const;

  // Exact for every pair of valid values, whatever their scales.
  std::strong_ordering compare(const Numeric& b) const;

  friend bool operator==(const Numeric& a, const Numeric& b) { return a.m_ == b.m_ && a.s_ == b.s_; }

 private:
  Numeric(int128 m, int s) : m_(m), s_(static_cast<std::uint8_t>(s)) {}
  int128 m_ = 0;
  std::uint8_t s_ = 0;
};

// 10^k for 0 <= k <= 38.
uint128 pow10_u128(int k);
// Decimal digits of a 128-bit integer ("-" for negatives).
std::string int128_to_string(int128 v);

}  // namespace tarvik::values
