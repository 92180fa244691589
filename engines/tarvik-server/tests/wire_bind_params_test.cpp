#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "tarvik-server/wire/bind_params.hpp"

namespace {

using namespace tarvik::server;
using tarvik::values::Value;
using namespace std::string_literals;

std::string be(std::uint64_t v, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

constexpr std::int64_t kMicros2000 = 946'684'800'000'000;  // 2000-01-01 in microseconds since 1970

TEST(WireBindParams, FormatChoiceAndText) {
  // No format codes: text; NULL stays NULL.
  const std::vector<RawParam> text_vals = {"42"s, std::nullopt, ""s, "h\xC3\xA9"s};
  auto r = pg_decode_bind_params(text_vals, {}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector{Value::text("42"), Value::null(), Value::text(""), Value::text("h\xC3\xA9")}));
  // Text that is not UTF-8, or holds a zero byte, is refused, never stored as something else;
  // the message names the bytes of the first bad character.
  const std::pair<std::string, std::string> bad[] = {{"\xFF" "A", "0xff"},
                                                     {"ok\xE2\x28\xA1", "0xe2 0x28 0xa1"},
                                                     {"\xC3", "0xc3"},
                                                     {"\xED\xA0\x80", "0xed 0xa0 0x80"},
                                                     {"ab\0cd"s, "0x00"},
                                                     {"\0"s, "0x00"}};
  for (const auto& [bytes, shown] : bad) {
    const std::vector<RawParam> one_bad = {"1"s, bytes};
    auto refused = pg_decode_bind_params(one_bad, {}, {});
    ASSERT_FALSE(refused) << shown;
    EXPECT_EQ(refused.error(),
              (tarvik::values::SqlError{"22021", "invalid byte sequence for encoding \"UTF8\": " + shown}));
  }

  // One binary code covers every parameter; a short list falls back to its first code.
  const std::vector<std::uint32_t> types = {pg_oid::kInt4, pg_oid::kInt8, pg_oid::kBool};
  const std::vector<RawParam> bin = {be(7, 4), be(9, 8), "\x01"s};
  const std::uint16_t one[] = {1};
  EXPECT_EQ(pg_decode_bind_params(bin, one, types).value(),
            (std::vector{Value::integer(7), Value::integer(9), Value::boolean(true)}));
  const std::uint16_t mixed[] = {1, 0};
  const std::vector<RawParam> three = {be(7, 4), "8"s, "\x00"s};
  EXPECT_EQ(pg_decode_bind_params(three, mixed, types).value(),
            (std::vector{Value::integer(7), Value::integer(8), Value::boolean(false)}));
  // A NULL with a binary code and no type is NULL, not an error.
  const std::vector<RawParam> null_only = {std::nullopt};
  EXPECT_EQ(pg_decode_bind_params(null_only, one, {}).value(), std::vector{Value::null()});
}

// A text value declared numeric, bool, an integer or a float type is of that type, as drivers
// send decimals, and JDBC booleans and (binary transfer off) every number; a text the type
// cannot hold is refused, never passed on as a text. Other declared types leave text as text.
TEST(WireBindParams, TextUnderADeclaredType) {
  const auto numeric = [](std::string_view t) { return Value::text(std::string(t)).cast(tarvik::values::DataType::Numeric).value(); };
  struct Case {
    std::uint32_t type;
    std::string text;
    std::optional<Value> value;  // none: refused with 22P02
  };
  const Case cases[] = {
      {pg_oid::kNumeric, "1.5", numeric("1.5")},
      {pg_oid::kNumeric, "-0.00", numeric("0")},
      {pg_oid::kNumeric, "12345678901234567890.123", numeric("12345678901234567890.123")},
      {pg_oid::kNumeric, "NaN", std::nullopt},
      {pg_oid::kNumeric, "abc", std::nullopt},
      {pg_oid::kBool, "TRUE", Value::boolean(true)},
      {pg_oid::kBool, "f", Value::boolean(false)},
      {pg_oid::kBool, "maybe", std::nullopt},
      {pg_oid::kInt2, "-7", Value::integer(-7)},
      {pg_oid::kInt4, "10", Value::integer(10)},
      {pg_oid::kInt8, "-9223372036854775808", Value::integer(std::numeric_limits<std::int64_t>::min())},
      {pg_oid::kInt4, "1.5", std::nullopt},
      {pg_oid::kFloat4, "1.1", Value::real(1.1)},
      {pg_oid::kFloat8, "-Infinity", Value::real(-HUGE_VAL)},
      {pg_oid::kFloat8, "1e-2", Value::real(0.01)},
      {pg_oid::kFloat8, "x", std::nullopt},
      {pg_oid::kUnspecified, "1.5", Value::text("1.5")},
      {pg_oid::kText, "NaN", Value::text("NaN")},
      {pg_oid::kVarchar, "10", Value::text("10")},
      {pg_oid::kDate, "2024-02-29", Value::text("2024-02-29")},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint32_t> types = {c.type};
    auto v = pg_decode_binary_param(c.text, 0, {}, types);
    if (!c.value) {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().code, "22P02") << c.text;
      continue;
    }
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    EXPECT_EQ(*v, *c.value) << c.text;
    EXPECT_EQ(v->kind(), c.value->kind()) << c.text;
  }
  // A NULL declared numeric stays NULL.
  const std::vector<std::uint32_t> numeric_type = {pg_oid::kNumeric};
  EXPECT_EQ(pg_decode_binary_param(std::nullopt, 0, {}, numeric_type).value(), Value::null());
}

TEST(WireBindParams, BinaryByDeclaredType) {
  struct Case {
    std::uint32_t type;
    std::string bytes;
    Value value;
  };
  const Case cases[] = {
      {pg_oid::kBool, "\x02"s, Value::boolean(true)},
      {pg_oid::kInt2, be(0x8000, 2), Value::integer(-32768)},
      {pg_oid::kInt4, be(0xFFFFFFFE, 4), Value::integer(-2)},
      {pg_oid::kInt8, be(0x8000000000000000ULL, 8), Value::integer(INT64_MIN)},
      // Eight bytes meant as a double are read as one, not as the integer with those bits.
      {pg_oid::kFloat8, be(std::bit_cast<std::uint64_t>(1.5), 8), Value::real(1.5)},
      {pg_oid::kFloat4, be(std::bit_cast<std::uint32_t>(-0.25f), 4), Value::real(-0.25)},
      {pg_oid::kDate, be(0, 4), Value::date(10'957)},
      {pg_oid::kDate, be(static_cast<std::uint32_t>(-10'958), 4), Value::date(-1)},
      {pg_oid::kTimestamp, be(0, 8), Value::timestamp(kMicros2000)},
      {pg_oid::kTimestamptz, be(static_cast<std::uint64_t>(-kMicros2000 - 1), 8), Value::timestamp(-1)},
      {pg_oid::kText, "h\xC3\xA9"s, Value::text("h\xC3\xA9")},
      {pg_oid::kVarchar, "", Value::text("")},
  };
  const std::uint16_t binary[] = {1};
  for (const Case& c : cases) {
    const std::uint32_t types[] = {c.type};
    auto v = pg_decode_binary_param(c.bytes, 0, binary, types);
    ASSERT_TRUE(v) << c.type << " " << v.error().message;
    EXPECT_EQ(*v, c.value) << c.type;
  }
}

TEST(WireBindParams, BinaryErrors) {
  struct Case {
    std::uint32_t type;
    std::string bytes;
    std::string code;
  };
  const Case cases[] = {
      // The length never decides the type: without a declared type nothing is guessed.
      {pg_oid::kUnspecified, be(1, 4), "0A000"},
      {pg_oid::kUnspecified, be(1, 8), "0A000"},
      {pg_oid::kUnspecified, "", "0A000"},
      {2950 /* uuid */, std::string(16, 'x'), "0A000"},
      {1700 /* numeric */, be(0, 8), "0A000"},
      // A length that does not fit the declared type.
      {pg_oid::kBool, "", "22P03"},
      {pg_oid::kBool, be(1, 2), "22P03"},
      {pg_oid::kInt2, be(1, 4), "22P03"},
      {pg_oid::kInt4, be(1, 8), "22P03"},
      {pg_oid::kInt4, be(1, 2), "22P03"},
      {pg_oid::kInt8, be(1, 4), "22P03"},
      {pg_oid::kFloat8, be(1, 4), "22P03"},
      {pg_oid::kDate, be(1, 8), "22P03"},
      {pg_oid::kTimestamp, be(1, 4), "22P03"},
      // The infinite date and timestamp have no value here.
      {pg_oid::kDate, be(0x7FFFFFFF, 4), "22008"},
      {pg_oid::kTimestamp, be(0x7FFFFFFFFFFFFFFFULL, 8), "22007"},
      {pg_oid::kTimestamptz, be(0x8000000000000000ULL, 8), "22007"},
      // Binary text is text too: bytes that are not UTF-8, and a zero byte, are refused.
      {pg_oid::kBpchar, "\xFF", "22021"},
      {pg_oid::kText, "ab\0cd"s, "22021"},
      {pg_oid::kVarchar, "\0"s, "22021"},
  };
  const std::uint16_t binary[] = {1};
  for (const Case& c : cases) {
    const std::uint32_t types[] = {c.type};
    auto v = pg_decode_binary_param(c.bytes, 0, binary, types);
    ASSERT_FALSE(v) << c.type << " " << c.bytes.size();
    EXPECT_EQ(v.error().code, c.code) << c.type << " " << c.bytes.size();
  }

  // The first failing parameter refuses the whole Bind and is named from 1.
  const std::vector<RawParam> vals = {be(1, 4), be(1, 4), be(1, 4)};
  const std::uint32_t types[] = {pg_oid::kInt4, pg_oid::kInt8, pg_oid::kInt4};
  auto r = pg_decode_bind_params(vals, binary, types);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (tarvik::values::SqlError{"22P03", "incorrect binary data format in bind parameter 2"}));
  auto untyped = pg_decode_bind_params(vals, binary, {});
  ASSERT_FALSE(untyped);
  EXPECT_EQ(untyped.error(),
            (tarvik::values::SqlError{"0A000", "binary parameter $1 has no type: declare its type in Parse, "
                                                "describe the statement first, or send it as text"}));
}

}  // namespace
