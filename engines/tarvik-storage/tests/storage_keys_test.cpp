/*
 * Pins the byte format of encoded keys and the order it gives. Each encoder appends to a string,
 * so a key of several columns is its encodings one after another, and comparing the bytes must
 * sort keys as their values sort. The exact layouts are fixed first, then the order, the ranges
 * that cover a prefix, and lists of mixed values with their errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarvik-storage/data_keys.hpp"

using namespace tarvik;

namespace {

// Writes each byte as two digits with spaces between, so 0xBF gives "BF". The loop variable is
// unsigned, as a negative char would index outside the digit table.
std::string hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

template <class F>
std::string enc(F f) {
  std::string out;
  f(out);
  return hex(out);
}

}  // namespace

// A tag byte comes first. Integers are big-endian with the sign bit flipped, so -1 (FF...FF)
// becomes 7F FF...FF and sorts below 0 at 80 00...00. Floats flip the sign bit when it is clear
// and all bits when it is set: 1.0 goes from 3F F0 to BF F0. In text a zero byte becomes 00 FF and
// the end is 00 01. A vector puts its element count before its floats.
TEST(StorageKeys, ByteLayouts) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {enc([](auto& o) { encode_key_int(0, o); }), "02 80 00 00 00 00 00 00 00"},
      {enc([](auto& o) { encode_key_int(-1, o); }), "02 7F FF FF FF FF FF FF FF"},
      {enc([](auto& o) { encode_key_float(0.0, o); }), "03 80 00 00 00 00 00 00 00"},
      {enc([](auto& o) { encode_key_float(-0.0, o); }), "03 7F FF FF FF FF FF FF FF"},
      {enc([](auto& o) { encode_key_float(1.0, o); }), "03 BF F0 00 00 00 00 00 00"},
      {enc([](auto& o) { encode_key_date(0, o); }), "08 80 00 00 00"},
      {enc([](auto& o) { encode_key_text("a", o); }), "05 61 00 01"},
      {enc([](auto& o) { encode_key_text("", o); }), "05 00 01"},
      {enc([](auto& o) { encode_key_text(std::string(1, '\0'), o); }), "05 00 FF 00 01"},
      {enc([](auto& o) { encode_key_bool(true, o); }), "01 01"},
      {enc([](auto& o) { encode_key_numeric18(static_cast<__int128>(1000000000000000000LL), o); }),
       "07 80 00 00 00 00 00 00 00 0D E0 B6 B3 A7 64 00 00"},
      {enc([](auto& o) {
         float v[] = {1.0f, -1.0f};
         encode_key_vector(v, o);
       }),
       "09 00 00 00 02 BF 80 00 00 40 7F FF FF"},
      {hex(table_rows_prefix(1)), "72 00 00 00 01"},
      {hex(index_prefix(1, 2)), "69 00 00 00 01 00 00 00 02"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(StorageKeys, EncodingsSortLikeTheirValues) {
  auto int_key = [](std::int64_t v) { std::string o; encode_key_int(v, o); return o; };
  auto float_key = [](double v) { std::string o; encode_key_float(v, o); return o; };
  auto text_key = [](std::string v) { std::string o; encode_key_text(v, o); return o; };
  std::int64_t ints[] = {INT64_MIN, -5, -1, 0, 1, 7, INT64_MAX};
  // Comparing neighbours is enough, because byte order is transitive.
  for (std::size_t i = 1; i < std::size(ints); ++i) EXPECT_LT(int_key(ints[i - 1]), int_key(ints[i]));
  const double inf = std::numeric_limits<double>::infinity();
  // The sign of a NaN decides its end of the order, and -0.0 and 0.0 get different keys.
  double floats[] = {-std::nan(""), -inf, -2.5, -0.0, 0.0, 1e-300, 3.0, inf, std::nan("")};
  for (std::size_t i = 1; i < std::size(floats); ++i)
    EXPECT_LT(float_key(floats[i - 1]), float_key(floats[i])) << i;
  // "a" ends in 00 01 while "a" with a zero byte goes on with 00 FF, so the shorter text sorts
  // first. The explicit length 2 keeps that zero byte in the string.
  std::string texts[] = {"", std::string(1, '\0'), "a", std::string("a\0", 2), "ab", "b"};
  for (std::size_t i = 1; i < std::size(texts); ++i) EXPECT_LT(text_key(texts[i - 1]), text_key(texts[i])) << i;
  // A list's encoding begins with the encoding of its first values.
  std::string one, two;
  encode_key_text("x", one);
  encode_key_text("x", two);
  encode_key_int(3, two);
  EXPECT_EQ(two.substr(0, one.size()), one);
}

TEST(StorageKeys, PrefixRanges) {
  auto r = prefix_range(table_rows_prefix(7));
  EXPECT_EQ(r.start, Bound::included(table_rows_prefix(7)));
  // The end is the prefix with its last byte raised by one, here 7 to 8. Trailing FF bytes can't
  // be raised and are dropped, so 01 FF FF ends before 02, and a prefix of nothing but FF has no
  // upper bound.
  EXPECT_EQ(r.end, Bound::excluded(table_rows_prefix(8)));
  EXPECT_EQ(prefix_range("\x01\xff\xff").end, Bound::excluded("\x02"));
  EXPECT_EQ(prefix_range("\xff\xff").end, Bound::unbounded());
  EXPECT_EQ(prefix_range("").end, Bound::unbounded());
}

TEST(StorageKeys, ValueListsEncodeByKind) {
  std::string out;
  std::vector<Value> row = {Value::integer(0), Value::text("a"), Value::boolean(true), Value::date(0)};
  ASSERT_TRUE(encode_key_values(row, out));
  EXPECT_EQ(hex(out), "02 80 00 00 00 00 00 00 00 05 61 00 01 01 01 08 80 00 00 00");
  // 1 at scale 0 and 1000 at scale 3 are the same number. Both are brought to 18 decimals, giving
  // 10^18, so equal values share one key.
  for (int scale : {0, 3}) {
    std::string n;
    __int128 m = 1;
    for (int i = 0; i < scale; ++i) m *= 10;
    ASSERT_TRUE(encode_key_values(std::vector<Value>{Value::numeric(Numeric::make(m, scale).value())}, n));
    EXPECT_EQ(hex(n), "07 80 00 00 00 00 00 00 00 0D E0 B6 B3 A7 64 00 00") << scale;
  }
  std::string partial;
  // A null anywhere refuses the list, even after a value that encodes well.
  auto e = encode_key_values(std::vector<Value>{Value::integer(5), Value::null()}, partial);
  EXPECT_EQ(e.error().code, "23502");
  EXPECT_EQ(e.error().message, "key columns cannot be null");
  std::string big;
  // 2^100 is about 1.3 * 10^30. Brought to 18 decimals it would be about 1.3 * 10^48, beyond the
  // 1.7 * 10^38 that 128 signed bits can hold.
  auto huge = Numeric::make(static_cast<__int128>(1) << 100, 0).value();
  EXPECT_EQ(encode_key_values(std::vector<Value>{Value::numeric(huge)}, big).error().code, "22003");
}
