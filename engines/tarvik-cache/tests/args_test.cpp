#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string_view>

#include "args.hpp"

namespace tarvik::cache::testing {
namespace {

// Short integers take a quick reading and everything else the general one; both must read a
// text the same way, down to the sign of a zero, and refuse the same texts.
TEST(Args, FloatTexts) {
  struct Case {
    std::string_view text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"+0", 0.0},
      {"7", 7.0},
      {"-42", -42.0},
      {"+42", 42.0},
      {"007", 7.0},
      {"999999999999999", 999999999999999.0},
      {"-999999999999999", -999999999999999.0},
      // Eight digits and more are read eight at a time: every digit in its place, and a byte
      // just outside the digits anywhere in the first eight or after them is refused.
      {"12345678", 12345678.0},
      {"-87654321", -87654321.0},
      {"000000012345", 12345.0},
      {"102030405060708", 102030405060708.0},
      {"+99999999", 99999999.0},
      {"1234567/", std::nullopt},
      {":2345678", std::nullopt},
      {"123\x80" "5678", std::nullopt},
      {"-00000000", -0.0},
      {"12345678:", std::nullopt},
      {"123456789/1", std::nullopt},
      {"1234 678", std::nullopt},
      // Past 15 digits the general reading rounds as it always did.
      {"9007199254740993", 9007199254740992.0},
      {"-12345678901234567", -12345678901234568.0},
      {" 5 ", 5.0},
      {"1.5", 1.5},
      {"1e3", 1000.0},
      {"-inf", -INFINITY},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"1 2", std::nullopt},
      {"12a", std::nullopt},
      {"1/", std::nullopt},
      {"nan", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<double> got = float_arg(c.text);
    ASSERT_EQ(got.has_value(), c.value.has_value()) << "'" << c.text << "'";
    if (!got) continue;
    EXPECT_EQ(*got, *c.value) << "'" << c.text << "'";
    EXPECT_EQ(std::signbit(*got), std::signbit(*c.value)) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace tarvik::cache::testing
