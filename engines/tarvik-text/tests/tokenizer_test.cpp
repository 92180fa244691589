// Tokens of texts: runs of word characters, lower-cased, stemmed, short words and stop words
// dropped.

#include <gtest/gtest.h>

#include "tarvik-text/tokenizer.hpp"

namespace tarvik::inline text {
namespace {

using Tokens = std::vector<std::string>;

TEST(Tokenizer, TextsCutIntoStemmedTokens) {
  struct Case {
    const char* text;
    Tokens tokens;
  };
  const Case cases[] = {
      {"The Quick-brown foxes, jumping!", {"quick", "brown", "fox", "jump"}},
      {"Running runs ran runner", {"run", "run", "ran", "runner"}},
      {"a I x", {}},
      {"\xc3\xa9", {"\xc3\xa9"}},                             // é alone: two bytes, kept
      {"\xc3\x89" "COLES", {"\xc3\xa9" "coles"}},            // ÉCOLES: lower-cased, not stemmed
      {"it's", {}},
      {"O'Neil's", {"neil"}},
      {"snake_case", {"snake", "case"}},
      {"x2y", {"x2y"}},
      {"thes", {}},                                           // stem "the" is a stop word
      {"-- ... !!", {}},
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", {"\xce\xbf\xce\xb4\xce\xbf\xcf\x82"}},  // ΟΔΟΣ: final sigma
      {"\xc2\xb2\xc2\xb3", {"\xc2\xb2\xc2\xb3"}},            // superscript digits are numbers
  };
  for (const auto& c : cases) EXPECT_EQ(tokens_of(c.text), c.tokens) << c.text;
}

TEST(Tokenizer, SuffixRulesInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"ponies", "pony"},   {"ties", "tie"},     {"classes", "class"}, {"darkness", "dark"},
      {"running", "run"},   {"walking", "walk"}, {"falling", "fall"},  {"buzzing", "buzz"},
      {"stopped", "stop"},  {"jumped", "jump"},  {"hopped", "hop"},    {"seeing", "se"},
      {"added", "ad"},      {"agreed", "agre"},  {"tied", "tied"},     {"quickly", "quick"},
      {"boxes", "box"},     {"watches", "watch"}, {"horses", "hors"},  {"cakes", "cake"},
      {"cats", "cat"},      {"goes", "goe"},     {"class", "class"},   {"status", "status"},
      {"cat", "cat"},       {"'cats'", "cat"},   {"caf\xc3\xa9s", "caf\xc3\xa9s"},
  };
  for (const auto& [word, stem] : cases) EXPECT_EQ(stem_word(word), stem) << word;
}

}  // namespace
}  // namespace tarvik::text
