/*
 * Converts between integers, money text and JSON values for seeding rows and reading answers back.
 * Row tuples are built on the cents formatter, and number pairs on the saturating JSON conversion,
 * which sends doubles through one range check. Input that cannot be converted gives 0 rather than
 * an error.
 */
#include "loadtest/value_helpers.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <sys/random.h>

namespace tarvik::server {

namespace {

constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

// Casting a double outside the 64-bit range, or NaN, to an integer is undefined in C++, so both
// are sorted out before the cast. Exactly -2^63 is representable and passes through.
std::int64_t saturate(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is the first double above the range; everything below -2^63 is below it.
  if (d >= 9223372036854775808.0) return i64_max;
  if (d < -9223372036854775808.0) return i64_min;
  return static_cast<std::int64_t>(d);
}

}  // namespace

std::string cents_text(std::int64_t cents) {
  // The sign is written apart from the digits, since -5 / 100 is 0 and would lose it. -1205 has
  // magnitude 1205: "-", 12, ".", then a padding "0" because the rest is 5, giving -12.05.
  const std::uint64_t magnitude =
      cents < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  std::string out = cents < 0 ? "-" : "";
  out += std::to_string(magnitude / 100);
  out += '.';
  const std::uint64_t rest = magnitude % 100;
  if (rest < 10) out += '0';
  out += std::to_string(rest);
  return out;
}

void money_row_tuples(std::string_view t, std::uint64_t k, std::uint64_t start, std::span<const MoneyRow> rows,
                      std::vector<std::string>& out) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const MoneyRow& r = rows[i];
    std::string s = "(";
    // `t` goes in verbatim, so any quoting it needs must already be there.
    s += t;
    // With `start` 100 the first row is numbered 101 and the second 102.
    for (std::uint64_t n : {k, start + 1 + i, r.a, r.b, r.c}) s += ", " + std::to_string(n);
    s += ", " + cents_text(r.first_cents) + ", " + cents_text(r.second_cents) + ")";
    out.push_back(std::move(s));
  }
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  // getrandom on the system's pool does not fail once the pool is ready, short of a signal.
  while (got < sizeof v) {
    // A short read continues where the last one stopped, and a failed call adds nothing and is
    // tried again.
    const ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return v;
}

std::int64_t json_saturating_i64(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::U64:
      return v.as_u64() > static_cast<std::uint64_t>(i64_max) ? i64_max : static_cast<std::int64_t>(v.as_u64());
    case JsonValue::Kind::I64:
      return v.as_i64();
    case JsonValue::Kind::F64:
      // Cut, not rounded: -2.7 gives -2, while the text "-2.7" gives -3 below.
      return saturate(std::trunc(v.as_f64()));
    case JsonValue::Kind::String: {
      const std::string& s = v.as_string();
      double d = 0;
      const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
      // The whole text must be a number, so "12px" gives 0.
      if (end != s.data() + s.size()) return 0;
      // from_chars leaves `d` alone when the text is out of the double range; strtod gives
      // the infinity or the zero that it rounds to.
      if (ec == std::errc::result_out_of_range) d = std::strtod(s.c_str(), nullptr);
      else if (ec != std::errc()) return 0;
      return saturate(std::round(d));
    }
    default:
      return 0;
  }
}

std::vector<std::pair<std::int64_t, std::int64_t>> json_number_pairs(std::span<const JsonValue> values,
                                                                     std::size_t chunk) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  if (chunk == 0) return out;
  for (std::size_t at = 0; at < values.size(); at += chunk) {
    const std::int64_t first = json_saturating_i64(values[at]);
    // Only a chunk's first two values are read. Values 1 to 7 in chunks of 3 give (1, 2), (4, 5)
    // and (7, 0).
    const std::int64_t second = at + 1 < values.size() && chunk > 1 ? json_saturating_i64(values[at + 1]) : 0;
    out.emplace_back(first, second);
  }
  return out;
}

}  // namespace tarvik::server
