/*
 * Holds exact decimals as a signed 128-bit mantissa over a power of ten, with their parsing,
 * printing, double conversion and arithmetic. Parsing and arithmetic end in make, which checks the
 * scale and the 38-digit limit and strips trailing zeros, so that equal values get one stored
 * form. Operands of add and rem are first brought to a common scale by rescale; surplus places of
 * a product or a parsed text go through round_wide. Failures come back as SqlResult errors, and
 * the bool of parse, from_f64 and mul tells whether nonzero digits were rounded off.
 */
#include "tarvik-values/decimal.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "tarvik-json/detail/digit_bytes.hpp"
#include "tarvik-json/detail/digit_text.hpp"
#include "tarvik-text/text_util.hpp"
#include "tarvik-base/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::inline values {

namespace {

// 10^38 is the last power of ten below the int128 maximum of about 1.7 * 10^38, so every entry can
// be cast to int128.
constexpr auto kPow10 = [] {
  std::array<uint128, 39> p{};
  p[0] = 1;
  for (int i = 1; i < 39; ++i) p[i] = p[i - 1] * 10;
  return p;
}();

// Negates in unsigned arithmetic, because the magnitude of the lowest int128 does not fit an
// int128.
uint128 abs_u(int128 v) { return v < 0 ? ~static_cast<uint128>(v) + 1 : static_cast<uint128>(v); }

}  // namespace

// 38 nines. An int128 can hold somewhat more, so a product or sum that did not overflow still has
// to be tested against this limit.
const int128 Numeric::kMaxMantissa = static_cast<int128>(kPow10[38] - 1);

uint128 pow10_u128(int k) { return kPow10[static_cast<std::size_t>(k)]; }

std::string int128_to_string(int128 v) {
  uint128 u = abs_u(v);
  char buf[48];
  char* p = buf + sizeof buf;
  // The test comes last so that zero still writes its one digit.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  } while (u != 0);
  if (v < 0) *--p = '-';
  return std::string(p, buf + sizeof buf);
}

// Strips trailing zeros while places remain: 150 at scale 2 becomes 15 at scale 1, and zero ends
// at scale 0. The limit is tested before stripping, so a mantissa over 38 digits is refused even
// if its last digits are zeros.
SqlResult<Numeric> Numeric::make(int128 m, int s) {
  if (s > kMaxScale || s < 0)
    return std::unexpected(SqlError::make(sqlstate::numeric_value_out_of_range, "numeric scale " + std::to_string(s) + " is over the limit of 18"));
  if (abs_u(m) > static_cast<uint128>(kMaxMantissa)) return std::unexpected(SqlError::numeric_out_of_range());
  // Trailing zeros are taken off in 64 bits when the mantissa fits there, as it nearly
  // always does: a 128-bit division is a library call.
  if (m >= std::numeric_limits<std::int64_t>::min() && m <= std::numeric_limits<std::int64_t>::max()) {
    auto small = static_cast<std::int64_t>(m);
    while (s > 0 && small % 10 == 0) {
      small /= 10;
      --s;
    }
    return Numeric(small, s);
  }
  while (s > 0 && m % 10 == 0) {
    m /= 10;
    --s;
  }
  return Numeric(m, s);
}

// Only widens: t below s is an error, since digits would be lost. 15 from scale 1 to 3 gives 1500.
SqlResult<int128> Numeric::rescale(int128 m, int s, int t) {
  int k = t - s;
  if (k < 0 || k > 38) {
    if (m == 0 && k >= 0) return int128{0};
    return std::unexpected(SqlError::numeric_out_of_range());
  }
  int128 r;
  if (__builtin_mul_overflow(m, static_cast<int128>(kPow10[k]), &r)) return std::unexpected(SqlError::numeric_out_of_range());
  if (abs_u(r) > static_cast<uint128>(kMaxMantissa)) return std::unexpected(SqlError::numeric_out_of_range());
  return r;
}

namespace {

// Rounds m / 10^s to t places (t < s), half away from zero; no range check on the result.
int128 round_raw(int128 m, std::int64_t s, std::int64_t t) {
  std::int64_t k = s - t;
  // A magnitude below 2^127 is under half of 10^39, so it rounds to zero; this also keeps the
  // index inside the table.
  if (k >= 39) return 0;
  uint128 p = kPow10[static_cast<std::size_t>(k)];
  uint128 a = abs_u(m);
  uint128 q = a / p;
  uint128 r = a - q * p;
  // Working on the magnitude makes halves go away from zero for both signs: 12345 from 3 places to
  // 2 leaves q 1234 and r 5, giving 1235, and -12345 gives -1235.
  if (2 * r >= p) ++q;
  int128 res = static_cast<int128>(q);
  return m < 0 ? -res : res;
}

SqlResult<Numeric> round_wide(int128 m, std::int64_t s, int t) {
  if (t >= s) return Numeric::make(m, static_cast<int>(s));
  return Numeric::make(round_raw(m, s, t), t);
}

}  // namespace

SqlResult<Numeric> Numeric::round_to(int128 m, int s, int t) { return round_wide(m, s, t); }

SqlResult<Numeric> Numeric::parse(std::string_view input) {
  bool rounded = false;
  return parse(input, rounded);
}

SqlResult<Numeric> Numeric::parse(std::string_view input, bool& rounded) {
  rounded = false;
  auto bad = [&] { return std::unexpected(SqlError::invalid_input("numeric", input)); };
  // Stored decimals and most typed ones are "[-]digits[.digits]" with at most 18 digits:
  // those fit 64 bits and need neither the white-space trim nor the exponent and rounding
  // steps below, which would leave them as they are.
  {
    const char* d = input.data() + (!input.empty() && input[0] == '-');
    const char* e = input.data() + input.size();
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // 19 characters leave room for 18 digits and a point. Forms such as ".5" and "5." fail the
    // digit tests and are left to the steps below, which accept them.
    if (d < e && e - d <= 19 && digit(*d) && digit(e[-1])) {
      // Each side's digits eight at a time, at most 18 digits in all.
      std::uint64_t m = 0;
      const char* q = json_bytes::take_digits(d, e, 18, m);
      int frac = 0;
      if (q < e && *q == '.') {
        const char* f = q + 1;
        // Both sides share the 18 digits and accumulate in m: "-12.50" gives 1250 with frac 2,
        // which make turns into -125 at scale 1.
        q = json_bytes::take_digits(f, e, static_cast<std::size_t>(18 - (q - d)), m);
        frac = static_cast<int>(q - f);
      }
      if (q == e) {
        auto v = static_cast<std::int64_t>(m);
        return make(d != input.data() ? -v : v, frac);
      }
    }
  }
  std::string_view text = trim_white(input);
  std::int64_t exponent = 0;
  std::size_t epos = text.find_first_of("eE");
  std::string_view mant = text.substr(0, epos);
  if (epos != std::string_view::npos) {
    std::string_view e = text.substr(epos + 1);
    bool neg = false;
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
      neg = e[0] == '-';
      e.remove_prefix(1);
    }
    if (e.empty()) return bad();
    std::int64_t v = 0;
    for (char c : e) {
      if (c < '0' || c > '9') return bad();
      v = v * 10 + (c - '0');
      // Stopping here keeps v from overflowing on a long exponent. The bound is one above the
      // positive limit because -2147483648 is allowed; the positive case is refused after the sign
      // is applied.
      if (v > 2147483648LL) return bad();
    }
    if (neg) v = -v;
    if (v > 2147483647LL) return bad();
    exponent = v;
  }
  bool negative = false;
  if (!mant.empty() && (mant[0] == '+' || mant[0] == '-')) {
    negative = mant[0] == '-';
    mant.remove_prefix(1);
  }
  int128 m = 0;
  std::int64_t frac_digits = 0;
  std::size_t digits = 0;
  bool seen_point = false;
  bool too_long = false;
  for (char c : mant) {
    if (c == '.' && !seen_point) {
      seen_point = true;
      continue;
    }
    if (c < '0' || c > '9') return bad();
    ++digits;
    if (seen_point) ++frac_digits;
    // Once the mantissa is too long the loop still runs on, so that a stray character later in the
    // text is reported as invalid input rather than as out of range.
    if (!too_long) {
      if (m > (kMaxMantissa - (c - '0')) / 10) too_long = true;
      else m = m * 10 + (c - '0');
    }
  }
  if (digits == 0) return bad();
  if (too_long) return std::unexpected(SqlError::numeric_out_of_range());
  // "1.5e3" has scale 1 - 3 = -2, so 15 is multiplied by 100; "12e-3" has scale 3 and stays 12.
  std::int64_t scale = frac_digits - exponent;
  if (scale < 0) {
    // A zero skips the loop, which a huge exponent would otherwise keep running; any other
    // mantissa overflows after a few dozen steps at most.
    if (m != 0) {
      for (std::int64_t i = 0; i < -scale; ++i)
        if (__builtin_mul_overflow(m, int128{10}, &m)) return std::unexpected(SqlError::numeric_out_of_range());
    }
    scale = 0;
  }
  if (negative) m = -m;
  if (scale > kMaxScale && m != 0) {
    const std::int64_t dropped = scale - kMaxScale;
    // Only nonzero dropped digits count as rounding, so 1 followed by 19 zero places is not
    // flagged. The first test guards the table index.
    rounded = dropped >= 39 || abs_u(m) % kPow10[static_cast<std::size_t>(dropped)] != 0;
  }
  return round_wide(m, scale, kMaxScale);
}

std::string Numeric::to_text() const {
  std::string out;
  append_text(out);
  return out;
}

void Numeric::append_text(std::string& out) const {
  char buf[kTextRoom];
  out.append(buf, write_text(buf));
}

// Writes no terminator and returns the end of the text; out needs room for kTextRoom characters.
char* Numeric::write_text(char* out) const {
  uint128 u = abs_u(m_);
  if (u <= UINT64_MAX) {
    // Most mantissas fit 64 bits: their digits are written in place, two at a time, and the
    // fraction digits moved one place on for the point.
    auto v = static_cast<std::uint64_t>(u);
    const int n = json_bytes::decimal_digits(v);
    char* o = out;
    *o = '-';
    o += m_ < 0;
    // More digits than places means a whole part exists: 12345 at scale 2 is written whole, then
    // its last two digits move on to give 123.45. Otherwise zeros are filled in, as 5 at scale 3
    // gives 0.005.
    if (n > s_) {
      o = json_bytes::write_digits(o, v, n);
      if (s_ > 0) {
        for (char* q = o; q > o - s_; --q) *q = q[-1];
        o[-s_] = '.';
        ++o;
      }
      return o;
    }
    *o++ = '0';
    *o++ = '.';
    for (int i = n; i < s_; ++i) *o++ = '0';
    return json_bytes::write_digits(o, v, n);
  }
  // Digits right to left into one buffer, the point placed on the way.
  char buf[64];
  char* p = buf + sizeof buf;
  int written = 0;
  // 128-bit division is a library call; most mantissas fit 64 bits.
  auto emit = [&](auto x) {
    do {
      *--p = static_cast<char>('0' + static_cast<int>(x % 10));
      x /= 10;
      if (++written == s_ && s_ > 0) *--p = '.';
    } while (x != 0);
  };
  if (u <= UINT64_MAX) emit(static_cast<std::uint64_t>(u));
  else emit(u);
  if (written < s_) {
    while (written++ < s_) *--p = '0';
    *--p = '.';
  }
  if (*p == '.') *--p = '0';
  if (m_ < 0) *--p = '-';
  std::size_t n = static_cast<std::size_t>(buf + sizeof buf - p);
  std::memcpy(out, p, n);
  return out + n;
}

double Numeric::to_f64() const {
  // Two exact doubles give one correctly rounded quotient.
  if (abs_u(m_) <= (uint128{1} << 53)) return static_cast<double>(m_) / static_cast<double>(kPow10[s_]);
  // A wider mantissa is rounded on its way to a double, and the division would round again;
  // the text reads as the nearest double.
  const std::string text = to_text();
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

SqlResult<Numeric> Numeric::from_f64(double x) {
  bool rounded = false;
  return from_f64(x, rounded);
}

SqlResult<Numeric> Numeric::from_f64(double x, bool& rounded) {
  rounded = false;
  if (!std::isfinite(x)) return std::unexpected(SqlError::make(sqlstate::numeric_value_out_of_range, "numeric cannot hold " + float_plain_text(x)));
  // Going through text gives a double the same rounding and range rules as typed input.
  return parse(float_plain_text(x), rounded);
}

SqlResult<Numeric> Numeric::add(const Numeric& b) const {
  int t = std::max<int>(s_, b.s_);
  int128 x = TARVIK_TRY(rescale(m_, s_, t));
  int128 y = TARVIK_TRY(rescale(b.m_, b.s_, t));
  int128 sum;
  // Two 38-digit operands can add up to nearly 2 * 10^38, which is past int128.
  if (__builtin_add_overflow(x, y, &sum)) return std::unexpected(SqlError::numeric_out_of_range());
  return make(sum, t);
}

SqlResult<Numeric> Numeric::neg() const { return make(-m_, s_); }

SqlResult<Numeric> Numeric::sub(const Numeric& b) const {
  Numeric nb = TARVIK_TRY(b.neg());
  return add(nb);
}

SqlResult<Numeric> Numeric::mul(const Numeric& b) const {
  bool rounded;
  return mul(b, rounded);
}

// The full product must fit an int128 before any rounding; its scale is the sum of both scales,
// and places beyond kMaxScale are then rounded off.
SqlResult<Numeric> Numeric::mul(const Numeric& b, bool& rounded) const {
  int128 p;
  rounded = false;
  if (__builtin_mul_overflow(m_, b.m_, &p)) return std::unexpected(SqlError::numeric_out_of_range());
  const int s = s_ + b.s_;
  if (s > kMaxScale) rounded = p % static_cast<int128>(kPow10[s - kMaxScale]) != 0;
  return round_wide(p, s, kMaxScale);
}

SqlResult<Numeric> Numeric::div(const Numeric& b) const {
  bool short_of_digits;
  return div(b, short_of_digits);
}

// Scales the dividend up so that the quotient has one guard digit beyond kMaxScale, then rounds by
// it: 2 / 3 gives 6666666666666666666, whose last 6 lifts the rest to 0.666666666666666667. A
// dividend too large to be scaled up is out of range, even if the quotient would be small.
SqlResult<Numeric> Numeric::div(const Numeric& b, bool& short_of_digits) const {
  short_of_digits = false;
  if (b.m_ == 0) return std::unexpected(SqlError::division_by_zero());
  int k = b.s_ + kDivScale - s_;
  int128 dividend;
  if (k >= 0) {
    if (__builtin_mul_overflow(m_, static_cast<int128>(kPow10[k]), &dividend))
      return std::unexpected(SqlError::numeric_out_of_range());
  } else {
    dividend = m_ / static_cast<int128>(kPow10[-k]);
  }
  int128 q = dividend / b.m_;
  int128 q18 = q / 10;
  int128 last = q - 10 * q18;
  const bool exact = last == 0 && dividend % b.m_ == 0 && (k >= 0 || m_ % static_cast<int128>(kPow10[-k]) == 0);
  if (last >= 5 || last <= -5) {
    // The sign comes from the operands because q18 may be zero here.
    bool negative = (m_ < 0) != (b.m_ < 0);
    q18 += negative ? -1 : 1;
  }
  // 16 significant digits at 18 places: a magnitude below 10^15 units of the last place.
  short_of_digits = !exact && abs_u(q18) < static_cast<uint128>(kPow10[15]);
  return make(q18, kMaxScale);
}

SqlResult<Numeric> Numeric::rem(const Numeric& b) const {
  if (b.m_ == 0) return std::unexpected(SqlError::division_by_zero());
  int t = std::max<int>(s_, b.s_);
  int128 x = TARVIK_TRY(rescale(m_, s_, t));
  int128 y = TARVIK_TRY(rescale(b.m_, b.s_, t));
  // The remainder takes the dividend's sign: 5.5 and 2 give 55 % 20 = 15, so 1.5, while -7 and 3
  // give -1.
  return make(x % y, t);
}

SqlResult<Numeric> Numeric::floor() const {
  int128 p = static_cast<int128>(kPow10[s_]);
  int128 q = m_ / p;
  // Division truncates toward zero, so a negative value with a fraction needs one less: -2.5 gives
  // -2, then -3.
  if (m_ % p < 0) --q;
  return make(q, 0);
}

// The ceiling is the negated floor of the negated value: 2.5 becomes -2.5, then -3, then 3.
SqlResult<Numeric> Numeric::ceil() const {
  Numeric n = TARVIK_TRY(neg());
  Numeric f = TARVIK_TRY(n.floor());
  return f.neg();
}

std::strong_ordering Numeric::compare(const Numeric& b) const {
  // Whole parts first, then the fractions at 18 places: exact at any pair of scales, where
  // rescaling both mantissas to a common scale could pass 38 digits.
  int128 pa = static_cast<int128>(kPow10[s_]), pb = static_cast<int128>(kPow10[b.s_]);
  int128 ia = m_ / pa, ib = b.m_ / pb;
  if (ia != ib) return ia <=> ib;
  // Remainders keep their sign, so -0.5 sorts below 0.25 though both whole parts are 0. Each
  // scaled fraction stays below 10^18 in magnitude and cannot overflow.
  int128 fa = (m_ % pa) * static_cast<int128>(kPow10[kMaxScale - s_]);
  int128 fb = (b.m_ % pb) * static_cast<int128>(kPow10[kMaxScale - b.s_]);
  return fa <=> fb;
}

}  // namespace tarvik::values
