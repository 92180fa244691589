#include <gtest/gtest.h>

#include "wire/wire_session.hpp"

using tarvik::server::leading_words;

// The session reads BEGIN, COMMIT and ROLLBACK by the first two words; ASCII words and the
// words after Unicode spaces or with letters that upper-case into ASCII must read the same.
TEST(WireLeadingWords, FirstTwoWordsUpperCased) {
  struct Case {
    const char* text;
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {"begin", "BEGIN", ""},
      {"  commit;;", "COMMIT", ""},
      {"\tRollBack\n to sp", "ROLLBACK", "TO"},
      {"select 1", "SELECT", "1"},
      {"", "", ""},
      {"rollback\u00a0to x", "ROLLBACK", "TO"},    // a no-break space parts words too
      {"\u3000commit", "COMMIT", ""},              // so does an ideographic space before them
      {"comm\u0131t", "COMMIT", ""},               // dotless i upper-cases to I
      {"end \u00e9t\u00e9", "END", "\u00c9T\u00c9"},
  };
  for (const auto& c : cases) {
    const auto w = leading_words(c.text);
    EXPECT_EQ(w.first, c.first) << c.text;
    EXPECT_EQ(w.second, c.second) << c.text;
  }
}
