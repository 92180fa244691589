#pragma once

// Small list transformations of the load tests: the value tuples of seeded money rows, random
// picks from a list, and pairs of integers read out of an API answer's rows.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-json/value.hpp"

namespace tarvik::server {

// A seeded row: three counts and two amounts in cents.
struct MoneyRow {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t c = 0;
  std::int64_t first_cents = 0;
  std::int64_t second_cents = 0;
};

// Cents as decimal money text: 1234 gives 12.34, -5 gives -0.05. The lowest 64-bit value,
// whose magnitude has no signed form, is written from its unsigned magnitude all the same.
std::string cents_text(std::int64_t cents);

// One "(t, k, s+1+i, a, b, c, first, second)" per row, appended to `out` in row order.
void money_row_tuples(std::string_view t, std::uint64_t k, std::uint64_t start, std::span<const MoneyRow> rows,
                      std::vector<std::string>& out);

// A 64-bit draw of the system's random source.
std::uint64_t random_u64();

// `count` items drawn independently (repeats allowed). An empty list gives nothing.
template <class T>
std::vector<T> pick_random_items(std::span<const T> items, std::size_t count) {
  std::vector<T> out;
  if (items.empty()) return out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(items[random_u64() % items.size()]);
  return out;
}

// A JSON value as a signed 64-bit integer: integers as they are (saturating above the range),
// fractions cut towards zero, numeric texts rounded half away from zero, anything else 0.
std::int64_t json_saturating_i64(const JsonValue& v);

// The first two values of each chunk of `chunk` values as a pair; a chunk of one value pairs
// it with 0, and a chunk size of 0 gives nothing.
std::vector<std::pair<std::int64_t, std::int64_t>> json_number_pairs(std::span<const JsonValue> values,
                                                                     std::size_t chunk);

}  // namespace tarvik::server
