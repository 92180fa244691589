/*
 * Feeds literal bytes to the request parser and literal replies to the encoders, then compares the
 * results as text. Parse outcomes are first flattened by describe, so a single table can hold
 * requests, errors and unfinished input side by side. Replies are encoded under protocol 2 and
 * protocol 3 from the same value, and again as JSON in the last tests. The tests share no state,
 * so their order does not matter.
 */
#include "tarvik-cache/resp.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tarvik::cache {
namespace {

// The input is a std::string made from a literal, so a zero byte written in a row would cut it
// short there.
struct ParseCase {
  std::string input;
  // "incomplete", "error:<message>" or the arguments joined by '|' then "#<consumed>".
  std::string expected;
};

// The text is not unique for unusual arguments: a request with no arguments and one with a single
// empty argument both start at "#", and an argument holding '|' looks like two. Two empty
// arguments give "|#7", which is how the quoted-empties row tells them from none.
std::string describe(const ParseOutcome& o) {
  if (std::holds_alternative<ParseIncomplete>(o)) return "incomplete";
  if (auto* e = std::get_if<ParseError>(&o)) return "error:" + e->message;
  // With the two other outcomes ruled out, std::get must find a request here; it would throw on
  // anything else.
  const auto& r = std::get<ParsedRequest>(o);
  std::string s;
  for (std::size_t i = 0; i < r.args.size(); ++i) s += (i ? "|" : "") + r.args[i];
  // The consumed count is part of the text because a caller needs it to find the next request;
  // right arguments with a wrong count must fail too.
  return s + "#" + std::to_string(r.consumed);
}

TEST(RespParse, RequestsAndErrors) {
  // Some rows pin exact edges. An array of 1000000 is waited for and 1000001 refused; a bulk
  // length of 536870912 is accepted and one more refused. "GETxy" consumes 4 + 4 + 3 + 2 = 13
  // bytes: the two bytes after the payload are counted without having to be a line end. "$3x"
  // stays incomplete until its line end arrives, and only then is a bad number. In inline requests
  // a closing quote ends the argument even with no space after it, while a quote inside a word is
  // an ordinary character.
  const ParseCase cases[] = {
      {"", "incomplete"},
      {"*0\r\n", "#4"},
      {"*-1\r\n", "#5"},
      {"*1000001\r\n", "error:bad array length"},
      {"*1000000\r\n", "incomplete"},
      {"*2\r\n$3\r\nGET\r\n$-1\r\n", "error:invalid bulk length"},
      {"*2\r\n$3\r\nGET\r\n$-10\r\n", "error:invalid bulk length"},
      {"*1\r\n$3\r\nGETxy", "GET#13"},
      {"*1\r\n$3\r\nGE", "incomplete"},
      {"*1\r\n$3\r\nGET", "incomplete"},
      {"*1\r\n$3\r\nGET\r", "incomplete"},
      {"*1\r\n:3\r\n", "error:expected a bulk string"},
      {"*x\r\n", "error:bad number"},
      {"*\r\n", "error:bad number"},
      {"*+\r\n", "error:bad number"},
      {"*+2\r\n$1\r\na\r\n$1\r\nb\r\n", "a|b#19"},
      {"*1\r\n$536870913\r\n", "error:bulk string too long"},
      {"*1\r\n$536870912\r\n", "incomplete"},
      {"*99999999999999999999\r\n", "error:bad number"},
      // Lengths with leading zeros, on both sides of the longest one read in a single pass.
      {"*1\r\n$000000000000000003\r\nGET\r\n", "GET#30"},
      {"*1\r\n$0000000000000000003\r\nGET\r\n", "GET#31"},
      {"*1\r\n$3", "incomplete"},
      {"*1\r\n$3\r", "incomplete"},
      {"*1\r\n$3x", "incomplete"},
      {"*1\r\n$3x\r\nGET\r\n", "error:bad number"},
      {"*1\r\n$3\rx\r\nGET\r\n", "error:bad number"},
      {"*1\r\n$\r\nGET\r\n", "error:bad number"},
      {"SET k 'a b'\r\n", "SET|k|a b#13"},
      {"\"\\x41\\n\\xZZ\"\r\n", "A\nxZZ#14"},
      {"'ab'cd\r\n", "ab|cd#8"},
      {"a\"b\r\n", "a\"b#5"},
      {"'' \"\"\r\n", "|#7"},
      {"x\x0by\r\n", "x\x0by#5"},
      {"\"\\x+f\"\r\n", "\x0f#8"},
      {"'abc\r\n", "error:unbalanced quotes"},
      {"\"abc\\\r\n", "error:unbalanced quotes"},
      {"\"abc\r\n", "error:unbalanced quotes"},
      {"\r\n", "#2"},
      {"   \r\n", "#5"},
      {"P", "incomplete"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_request(c.input)), c.expected) << c.input;
}

TEST(RespParse, InlineLengthLimitAppliesOnlyWithoutLineEnd) {
  // An unfinished line of 65536 bytes may still be completed by later input; one byte more is
  // refused without waiting for the line end.
  EXPECT_EQ(describe(parse_request(std::string(65536, 'a'))), "incomplete");
  EXPECT_EQ(describe(parse_request(std::string(65537, 'a'))), "error:line too long");
  // Well over the limit but ended, so it is accepted: 100000 bytes plus the two of the line end
  // make the 100002 consumed.
  std::string line(100000, 'a');
  line += "\r\n";
  auto out = parse_request(line);
  // ASSERT rather than EXPECT, as the std::get below would throw on another outcome.
  ASSERT_TRUE(std::holds_alternative<ParsedRequest>(out));
  EXPECT_EQ(std::get<ParsedRequest>(out).consumed, 100002u);
}

TEST(RespParse, PipelinedRequestsComeOneByOne) {
  // The first request takes 4 + 4 + 6 = 14 bytes and the second the remaining 20. The parser must
  // stop at the end of the first and leave the rest alone.
  std::string buf = "*1\r\n$4\r\nPING\r\n*2\r\n$3\r\nGET\r\n$1\r\nk\r\n";
  auto first = std::get<ParsedRequest>(parse_request(buf));
  EXPECT_EQ(first.args, Argv{"PING"});
  EXPECT_EQ(first.consumed, 14u);
  // Cutting a string_view keeps the input pointing into buf, whereas buf.substr would create a
  // temporary string.
  auto second = std::get<ParsedRequest>(parse_request(std::string_view(buf).substr(first.consumed)));
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(second.args, (Argv{"GET", "k"}));
  EXPECT_EQ(second.consumed, buf.size() - first.consumed);
}

// Zero or a negative n gives an empty string.
std::string repeated(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(RespEncode, Resp2AndResp3Forms) {
  using R = RespReply;
  struct Case {
    RespReply reply;
    std::string v2, v3;
  };
  // Protocol 2 has no maps, so a map of two pairs becomes a flat array of 4, while protocol 3
  // counts pairs and writes %2. A verbatim length includes its format prefix: "txt:" and "hi" make
  // 6. The two protocol 2 nulls, $-1 and *-1, both become "_" in protocol 3, also when nested in
  // an array.
  const Case cases[] = {
      {R::ok(), "+OK\r\n", "+OK\r\n"},
      {R::error("ERR x"), "-ERR x\r\n", "-ERR x\r\n"},
      // A line break in a one-line reply's text (often quoted client input) must not end it.
      {R::error("ERR a\r\nb\nc\r"), "-ERR a  b c \r\n", "-ERR a  b c \r\n"},
      {R::simple(""), "+\r\n", "+\r\n"},
      {R::integer_of(-12), ":-12\r\n", ":-12\r\n"},
      {R::integer_of(7), ":7\r\n", ":7\r\n"},
      // Digits are written two at a time: odd and even counts, and both ends of the range.
      {R::integer_of(10), ":10\r\n", ":10\r\n"},
      {R::integer_of(-9), ":-9\r\n", ":-9\r\n"},
      {R::integer_of(100), ":100\r\n", ":100\r\n"},
      {R::integer_of(123456), ":123456\r\n", ":123456\r\n"},
      {R::integer_of(INT64_MAX), ":9223372036854775807\r\n", ":9223372036854775807\r\n"},
      {R::integer_of(INT64_MIN), ":-9223372036854775808\r\n", ":-9223372036854775808\r\n"},
      {R::bulk(""), "$0\r\n\r\n", "$0\r\n\r\n"},
      {R::bulk(std::string(100, 'v')), "$100\r\n" + std::string(100, 'v') + "\r\n",
       "$100\r\n" + std::string(100, 'v') + "\r\n"},
      {R::bulk("ab"), "$2\r\nab\r\n", "$2\r\nab\r\n"},
      {R::null_bulk(), "$-1\r\n", "_\r\n"},
      {R::null_array(), "*-1\r\n", "_\r\n"},
      {R::null(), "$-1\r\n", "_\r\n"},
      {R::dbl(1.5), "$3\r\n1.5\r\n", ",1.5\r\n"},
      {R::dbl(3.0), "$1\r\n3\r\n", ",3\r\n"},
      {R::boolean(true), ":1\r\n", "#t\r\n"},
      {R::boolean(false), ":0\r\n", "#f\r\n"},
      {R::map({R::bulk("a"), R::integer_of(1), R::bulk("b"), R::integer_of(2)}),
       "*4\r\n$1\r\na\r\n:1\r\n$1\r\nb\r\n:2\r\n", "%2\r\n$1\r\na\r\n:1\r\n$1\r\nb\r\n:2\r\n"},
      {R::set({R::bulk("x")}), "*1\r\n$1\r\nx\r\n", "~1\r\n$1\r\nx\r\n"},
      {R::verbatim("txt", "hi"), "$2\r\nhi\r\n", "=6\r\ntxt:hi\r\n"},
      {R::push({R::integer_of(1)}), "*1\r\n:1\r\n", ">1\r\n:1\r\n"},
      {R::big_number("123"), "$3\r\n123\r\n", "(123\r\n"},
      {R::array({R::null_bulk(), R::array({})}), "*2\r\n$-1\r\n*0\r\n", "*2\r\n_\r\n*0\r\n"},
      {R::array(std::vector<RespReply>(12, R::integer_of(0))), "*12\r\n" + repeated(":0\r\n", 12),
       "*12\r\n" + repeated(":0\r\n", 12)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.encoded(2), c.v2);
    EXPECT_EQ(c.reply.encoded(3), c.v3);
  }
}

TEST(RespEncode, FormatDouble) {
  // 1e20 keeps its exponent, but 1.2345678901234568e20 is written out, its 21 digits being shorter
  // than the 22 characters of the exponent form. 0.1 stays short while 0.1 + 0.2 needs 17 digits
  // to read back as the same double. Negative zero loses its sign, and 99999999999999999e3 is
  // already the double 1e20.
  const std::pair<double, const char*> cases[] = {
      {1e17, "1e+17"}, {-0.0, "0"}, {0.1 + 0.2, "0.30000000000000004"},
      {0.1, "0.1"}, {-0.000123, "-0.000123"}, {1e20, "1e+20"}, {1.2345678901234568e20, "123456789012345680000"},
      {1.5e-7, "1.5e-7"}, {-12.0, "-12"}, {1.0 / 0.0, "inf"}, {-1.0 / 0.0, "-inf"},
      {std::nan(""), "nan"}, {1.7976931348623157e308, "1.7976931348623157e+308"}, {-5e-324, "-5e-324"},
      {1.2345678901234567, "1.2345678901234567"}, {123.25, "123.25"}, {99999999999999999e3, "1e+20"},
  };
  for (auto [x, text] : cases) EXPECT_EQ(format_double(x), text);
}

}  // namespace
}  // namespace tarvik::cache

#include "tarvik-cache/reply_json.hpp"

namespace tarvik::cache {
namespace {

TEST(RespJson, Forms) {
  using R = RespReply;
  EXPECT_EQ(reply_to_json(R::error("ERR x")).dump(), R"({"error":"ERR x"})");
  // JSON has no infinity, so that double becomes null like the null bulk. The byte 0xFF is not
  // valid UTF-8 and turns into U+FFFD, and the verbatim string drops its format.
  EXPECT_EQ(reply_to_json(R::array({R::integer_of(5), R::null_bulk(), R::bulk("\xff"), R::dbl(1.0 / 0.0),
                                    R::boolean(true), R::verbatim("txt", "hi")}))
                .dump(),
            "[5,null,\"\xEF\xBF\xBD\",null,true,\"hi\"]");
  // A bulk key is used as it is, and other keys by their JSON text, so the simple string a keeps
  // its quotes and 5 becomes "5". The repeated b takes its last value, 4, and the keys come out
  // sorted rather than in reply order.
  EXPECT_EQ(reply_to_json(R::map({R::bulk("b"), R::integer_of(1), R::simple("a"), R::integer_of(2),
                                  R::integer_of(5), R::integer_of(3), R::bulk("b"), R::integer_of(4)}))
                .dump(),
            R"({"\"a\"":2,"5":3,"b":4})");
}

}  // namespace
}  // namespace tarvik::cache
