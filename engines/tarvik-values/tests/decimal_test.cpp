#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "tarvik-values/conversion_notes.hpp"
#include "tarvik-values/decimal.hpp"

using namespace tarvik;

namespace {

std::string show(const SqlResult<Numeric>& r) { return r ? r->to_text() : r.error().code + " " + r.error().message; }
Numeric num(std::string_view t) { return *Numeric::parse(t); }

}  // namespace

TEST(Numeric, ParseAndPrint) {
  struct Case {
    std::string in, out;
  };
  const std::string nines38(38, '9');
  const Case cases[] = {
      {" 1.50 ", "1.5"},
      {"1e3", "1000"},
      {"1.2e-3", "0.0012"},
      {"-.5", "-0.5"},
      {"+7", "7"},
      {"-0", "0"},
      {"5.", "5"},
      {"-0.005", "-0.005"},
      {"0.1234567890123456789", "0.123456789012345679"},
      {"-0.1234567890123456785", "-0.123456789012345679"},
      {"1e-60", "0"},
      {"0." + std::string(70, '0') + "1", "0"},
      {nines38, nines38},
      {nines38 + "9", "22003 numeric value out of range"},
      {"1." + std::string(38, '0'), "22003 numeric value out of range"},
      {"1e38", "22003 numeric value out of range"},
      {"00000000000000000000000000000000000000000001", "1"},
      {"", "22P02 invalid input for numeric: \"\""},
      {".", "22P02 invalid input for numeric: \".\""},
      {"1e", "22P02 invalid input for numeric: \"1e\""},
      {"1e+", "22P02 invalid input for numeric: \"1e+\""},
      {"e5", "22P02 invalid input for numeric: \"e5\""},
      {" 1,5", "22P02 invalid input for numeric: \" 1,5\""},
      {"1.2.3", "22P02 invalid input for numeric: \"1.2.3\""},
      {"NaN", "22P02 invalid input for numeric: \"NaN\""},
      {"Infinity", "22P02 invalid input for numeric: \"Infinity\""},
      {"-.", "22P02 invalid input for numeric: \"-.\""},
      {"1e99999999999", "22P02 invalid input for numeric: \"1e99999999999\""},
      // Either side of 18 digits, where plain decimals are read in 64 bits.
      {"-99999999999999999.9", "-99999999999999999.9"},
      {"9999999999999999999", "9999999999999999999"},
      {"0.000000000000000001", "0.000000000000000001"},
      {"0.0000000000000000015", "0.000000000000000002"},
      {"1000.000", "1000"},
      // Either side of 64 bits of mantissa, where the digits are written two at a time.
      {"18446744073709551615", "18446744073709551615"},
      {"-1844674407370955161.5", "-1844674407370955161.5"},
      {"18446744073709551616", "18446744073709551616"},
      {"-184467440.73709551616", "-184467440.73709551616"},
      {"0.01", "0.01"},
      {"-10.5", "-10.5"},
      {"-0.00", "0"},
      {"1-2", "22P02 invalid input for numeric: \"1-2\""},
      {"--1", "22P02 invalid input for numeric: \"--1\""},
  };
  for (const auto& c : cases) EXPECT_EQ(show(Numeric::parse(c.in)), c.out) << c.in;
  EXPECT_EQ(num("1.50").mantissa(), 15);
  EXPECT_EQ(num("1.50").scale(), 1);
}

TEST(Numeric, Arithmetic) {
  const std::string nines38(38, '9');
  struct Case {
    std::string a;
    char op;
    std::string b, out;
  };
  const Case cases[] = {
      {"0.1", '+', "0.2", "0.3"},
      {nines38, '+', "1", "22003 numeric value out of range"},
      {"1.5", '-', "1.5", "0"},
      {"1", '/', "3", "0.333333333333333333"},
      {"2", '/', "3", "0.666666666666666667"},
      {"-1", '/', "3", "-0.333333333333333333"},
      {"-2", '/', "3", "-0.666666666666666667"},
      {"1", '/', "8", "0.125"},
      {"10", '/', "4", "2.5"},
      {"0", '/', "5", "0"},
      {"100000000000000000000", '/', "1", "22003 numeric value out of range"},
      {"5", '/', "0", "22012 division by zero"},
      {"5", '%', "0", "22012 division by zero"},
      {"7.5", '%', "2", "1.5"},
      {"-7.5", '%', "2", "-1.5"},
      {"0.333333333333333333", '*', "3", "0.999999999999999999"},
      {"0.000000001", '*', "0.0000000015", "0.000000000000000002"},
      {"-2.5", '*', "1", "-2.5"},
      {"99999999999999999999", '*', "99999999999999999999", "22003 numeric value out of range"},
      {"0.1", '*', "0.1", "0.01"},
  };
  for (const auto& c : cases) {
    Numeric a = num(c.a), b = num(c.b);
    SqlResult<Numeric> r = c.op == '+'   ? a.add(b)
                           : c.op == '-' ? a.sub(b)
                           : c.op == '*' ? a.mul(b)
                           : c.op == '/' ? a.div(b)
                                         : a.rem(b);
    EXPECT_EQ(show(r), c.out) << c.a << c.op << c.b;
  }
}

// A product rounded to 18 places, and a quotient those places leave with fewer than 16
// significant digits, are named within a statement's scope; the value is the same either way.
TEST(Numeric, RoundedProductsAndShortQuotientsAreNamed) {
  struct Case {
    char op;
    std::string_view a, b, out, note;
  };
  const Case cases[] = {
      {'*', "0.0000000001", "0.0000000001", "0",
       "the product 0.0000000001 * 0.0000000001 has more digits after the point than the 18 a numeric holds: it is "
       "taken as 0"},
      {'*', "0.1234567891", "0.1234567891", "0.015241578774881879",
       "the product 0.1234567891 * 0.1234567891 has more digits after the point than the 18 a numeric holds: it is "
       "taken as 0.015241578774881879"},
      {'*', "1.23456789", "1.23456789", "1.5241578750190521", ""},
      {'*', "0.000000001", "0.000000001", "0.000000000000000001", ""},
      {'*', "0.0000000001", "10", "0.000000001", ""},
      {'*', "0.5000000000", "0.2000000000", "0.1", ""},
      {'/', "1", "30000000000000000000", "0",
       "the quotient 1 / 30000000000000000000 has fewer than 16 significant digits in the 18 places a numeric "
       "holds: it is taken as 0"},
      {'/', "1", "7000", "0.000142857142857143",
       "the quotient 1 / 7000 has fewer than 16 significant digits in the 18 places a numeric holds: it is taken as "
       "0.000142857142857143"},
      {'/', "1", "3", "0.333333333333333333", ""},
      {'/', "10", "3000", "0.003333333333333333", ""},
      {'/', "1", "8000", "0.000125", ""},
      {'/', "0.000001", "1000000000000", "0.000000000000000001", ""},
      {'/', "0", "7", "0", ""},
  };
  for (const auto& c : cases) {
    const Numeric a = num(c.a), b = num(c.b);
    ConversionNotes notes;
    auto r = c.op == '*' ? mul_noting(a, b) : div_noting(a, b);
    EXPECT_EQ(show(r), c.out) << c.a << c.op << c.b;
    EXPECT_EQ(notes.notes(), c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(c.note)})
        << c.a << c.op << c.b;
  }
}

TEST(Numeric, RoundingFloorCeil) {
  EXPECT_EQ(show(Numeric::round_to(25, 1, 0)), "3");
  EXPECT_EQ(show(Numeric::round_to(-25, 1, 0)), "-3");
  EXPECT_EQ(show(Numeric::round_to(245, 2, 1)), "2.5");
  EXPECT_EQ(show(Numeric::round_to(Numeric::kMaxMantissa, 38, 0)), "1");
  EXPECT_EQ(show(num("-1.5").floor()), "-2");
  EXPECT_EQ(show(num("-1.5").ceil()), "-1");
  EXPECT_EQ(show(num("1.0").ceil()), "1");
  EXPECT_EQ(show(num("2").floor()), "2");
  EXPECT_EQ(show(Numeric::make(1, 19)), "22003 numeric scale 19 is over the limit of 18");
}

TEST(Numeric, FloatConversions) {
  EXPECT_EQ(show(Numeric::from_f64(0.1)), "0.1");
  EXPECT_EQ(show(Numeric::from_f64(1e20)), "100000000000000000000");
  EXPECT_EQ(show(Numeric::from_f64(1e23)), "100000000000000000000000");
  EXPECT_EQ(show(Numeric::from_f64(-1.2345678901234567e30)), "-1234567890123456700000000000000");
  EXPECT_EQ(show(Numeric::from_f64(1e-20)), "0");
  EXPECT_EQ(show(Numeric::from_f64(1.5e-7)), "0.00000015");
  EXPECT_EQ(show(Numeric::from_f64(1e40)), "22003 numeric value out of range");
  EXPECT_EQ(show(Numeric::from_f64(std::nan(""))), "22003 numeric cannot hold NaN");
  EXPECT_EQ(show(Numeric::from_f64(-HUGE_VAL)), "22003 numeric cannot hold -inf");
  EXPECT_EQ(num("0.5").to_f64(), 0.5);
  // The nearest double, as the literal reads: past 2^53 the mantissa alone is rounded, and
  // dividing it would round a second time.
  for (auto [text, expected] : {std::pair{"123456789012345.678", 123456789012345.678},
                                {"-9007199254740993", -9007199254740993.0},
                                {"0.000000000000000001", 1e-18},
                                {"99999999999999999999999999999999999999", 99999999999999999999999999999999999999.0},
                                {"1234567.891", 1234567.891}})
    EXPECT_EQ(num(text).to_f64(), expected) << text;
}

TEST(Numeric, CompareIsExactAtEveryScale) {
  const std::string nines38(38, '9');
  EXPECT_EQ(num("1.5").compare(num("1.50000")), std::strong_ordering::equal);
  EXPECT_EQ(num(nines38).compare(num("0.5")), std::strong_ordering::greater);
  // Rescaling either side to the other's scale would pass 38 digits; a float comparison
  // would call these equal.
  const std::string below = "99999999999999999999.999999999999999999";  // 38 digits, rounds to 1e20
  EXPECT_EQ(num("100000000000000000000").compare(num(below)), std::strong_ordering::greater);
  EXPECT_EQ(num("-" + below).compare(num("-100000000000000000000")), std::strong_ordering::greater);
  EXPECT_EQ(num("-0.5").compare(num("0.25")), std::strong_ordering::less);
  EXPECT_EQ(num("-1.5").compare(num("-0.5")), std::strong_ordering::less);
  EXPECT_EQ(num("0.000000000000000001").compare(num("0")), std::strong_ordering::greater);
}
