#include <gtest/gtest.h>

#include <string>

#include "tarvik-text/bytes.hpp"

namespace tarvik::text {
namespace {

const std::string kBad = "\xEF\xBF\xBD";

TEST(LossyUtf8, EachByteOutsideAWellFormedSequenceBecomesOneReplacement) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                 // U+1F600 kept whole
      {"a\xFF" "b", "a" + kBad + "b"},                          // a byte that starts nothing
      {"\xC0\x80", kBad + kBad},                                // an overlong zero
      {"\xE2\x82", kBad + kBad},                                // cut short at the end
      {"\xE2\x82x", kBad + kBad + "x"},                         // cut short before ASCII
      {"\xED\xA0\x80", kBad + kBad + kBad},                     // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},          // above U+10FFFF
      {"\x80\xC3\xA9", kBad + "\xC3\xA9"},                      // a lone continuation
  };
  for (const auto& c : cases) {
    const std::string got = lossy_utf8(c.in);
    EXPECT_EQ(got, c.want) << "for " << ::testing::PrintToString(c.in);
    EXPECT_TRUE(valid_utf8(got));
  }
}

}  // namespace
}  // namespace tarvik::text
