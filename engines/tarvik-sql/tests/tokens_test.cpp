/*
 * Runs sample SQL through tokenize and checks what comes back. Successful scans are held to three
 * things: the tokens cover the input without gaps, each has the expected kind and text, and
 * token_value gives the content behind quotes and escapes. Failed scans must carry a byte offset
 * in `position` and a one-based character position in describe(). The last test builds tokens
 * directly, without scanning.
 */
#include <gtest/gtest.h>

#include "tarvik-sql/tokens.hpp"

using namespace tarvik::sql;

TEST(SqlTokens, ConcatenationGivesTheInputBack) {
  const char* inputs[] = {
      "",
      "   ",
      "-- only a comment",
      "SELECT 1;;",
      "SELECT ';' ; SELECT 2 -- trailing\n",
      "DO $$ BEGIN x := 1; y := 2; END $$ LANGUAGE plpgsql",
      "select /* a /* nested */ comment */ \"Quoted\"\"Name\", E'\\n', U&\"d\\0061t\", $tag$ $$ $tag$\r\n\t",
      "a<+>b <-> c::int[] $1 1.5e3 .5 'x' 'y' B'01' X'ff' N'n'",
  };
  for (const char* in : inputs) {
    auto t = tokenize(in);
    // Ends the test on a failed scan, before `*t` is read; error() is evaluated only then, because
    // the message is streamed only on failure.
    ASSERT_TRUE(t.has_value()) << in << ": " << t.error().describe();
    EXPECT_EQ(tokens_to_text(*t), in);
    std::size_t pos = 0;
    for (const auto& tok : *t) {
      // Each token must start where the one before it ended, so a gap or overlap shows up even if
      // the joined text happens to match.
      EXPECT_EQ(tok.begin, pos) << in;
      EXPECT_EQ(tok.end - tok.begin, tok.text.size());
      pos = tok.end;
    }
  }
}

TEST(SqlTokens, KindsQuotesAndKeywords) {
  // Adjacent `<+>` must scan as one operator, while `< + >` gives three. The semicolon inside
  // `$q$body;$q$` must not become punctuation.
  auto t = tokenize("SELECT \"Ab\", x, 'it''s', $q$body;$q$, $2, 42, a <+> b, a < + > b; -- c\n/* d */");
  ASSERT_TRUE(t.has_value());
  std::vector<Token> solid;
  for (auto& tok : *t)
    if (tok.kind != TokenKind::Whitespace) solid.push_back(tok);
  struct Want {
    TokenKind kind;
    const char* text;
  };
  std::vector<Want> want = {
      {TokenKind::Word, "SELECT"}, {TokenKind::Word, "\"Ab\""}, {TokenKind::Punctuation, ","},
      {TokenKind::Word, "x"}, {TokenKind::Punctuation, ","}, {TokenKind::String, "'it''s'"},
      {TokenKind::Punctuation, ","}, {TokenKind::DollarString, "$q$body;$q$"}, {TokenKind::Punctuation, ","},
      {TokenKind::Parameter, "$2"}, {TokenKind::Punctuation, ","}, {TokenKind::Number, "42"},
      {TokenKind::Punctuation, ","}, {TokenKind::Word, "a"}, {TokenKind::Operator, "<+>"},
      {TokenKind::Word, "b"}, {TokenKind::Punctuation, ","}, {TokenKind::Word, "a"},
      {TokenKind::Operator, "<"}, {TokenKind::Operator, "+"}, {TokenKind::Operator, ">"},
      {TokenKind::Word, "b"}, {TokenKind::Punctuation, ";"}, {TokenKind::Comment, "-- c"},
      {TokenKind::Comment, "/* d */"},
  };
  // Equal sizes are required first, since the loop indexes both vectors with one counter.
  ASSERT_EQ(solid.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(solid[i].kind, want[i].kind) << i << " " << solid[i].text;
    EXPECT_EQ(solid[i].text, want[i].text) << i;
  }
  EXPECT_EQ(solid[0].keyword, "select");
  EXPECT_EQ(solid[0].category, KeywordCategory::Reserved);
  EXPECT_TRUE(solid[0].is_word("select"));
  EXPECT_EQ(solid[1].quote, '"');
  EXPECT_TRUE(solid[1].keyword.empty());
  EXPECT_EQ(token_value(solid[1]), "Ab");
  EXPECT_EQ(token_value(solid[3]), "x");
  EXPECT_EQ(token_value(solid[5]), "it's");
  EXPECT_EQ(token_value(solid[7]), "body;");
}

TEST(SqlTokens, StringValues) {
  struct Case {
    const char* in;
    const char* value;
  };
  for (auto c : {Case{"'a''b'", "a'b"}, Case{"E'a\\nb\\x41\\101\\u00e9'", "a\nbAA\xc3\xa9"},
                 Case{"'back\\slash'", "back\\slash"}, Case{"$$x$$", "x"}, Case{"$t$ $$ $t$", " $$ "},
                 Case{"\"we\"\"ird\"", "we\"ird"}, Case{"MiXeD", "mixed"}}) {
    auto t = tokenize(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    ASSERT_EQ(t->size(), 1u) << c.in;
    EXPECT_EQ(token_value(t->front()), c.value) << c.in;
  }
}

TEST(SqlTokens, ScannerFailureCarriesDescriptionAndPosition) {
  auto t = tokenize("SELECT 'abc");
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().message.find("unterminated quoted string"), std::string::npos) << t.error().message;
  // The offset is that of the opening quote, zero-based, so describe() says 8.
  EXPECT_EQ(t.error().position, 7u);
  EXPECT_NE(t.error().describe().find("at position 8"), std::string::npos);
  EXPECT_FALSE(tokenize("/* open").has_value());
  // The explicit length carries the NUL into the scanner; a bare literal would end at "a".
  EXPECT_FALSE(tokenize(std::string_view("a\0b", 3)).has_value());
  auto bad = tokenize("SELECT 'a\xf1'");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().position, 9u);
}

// The position in a description counts characters, as the client that wrote the text does;
// the byte offset stays for the code that cuts the text.
TEST(SqlTokens, FailurePositionCountsCharactersNotBytes) {
  auto open = tokenize("SELECT '\xc3\xa9\xe6\x97\xa5', 'abc");  // 'é日', then an unterminated string
  ASSERT_FALSE(open.has_value());
  // Bytes 8 to 12 hold two characters, three fewer than bytes, so offset 16 is character index 13,
  // reported as 14.
  EXPECT_EQ(open.error().position, 16u);
  EXPECT_NE(open.error().describe().find("at position 14"), std::string::npos) << open.error().describe();
  auto bad = tokenize("SELECT '\xf0\x9f\x98\x80\xff'");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().position, 12u);
  // The four-byte character counts once: offset 12 becomes index 9, reported as 10.
  EXPECT_NE(bad.error().describe().find("at position 10"), std::string::npos) << bad.error().describe();
}

TEST(SqlTokens, MadeTokens) {
  Token op = make_operator_token("<+>");
  EXPECT_EQ(op.kind, TokenKind::Operator);
  EXPECT_TRUE(op.is("<+>"));
  Token w = make_word_token("RETURNS");
  EXPECT_EQ(w.keyword, "returns");
  EXPECT_TRUE(make_word_token("void").keyword.empty());
  EXPECT_EQ(make_whitespace_token().text, " ");
}
