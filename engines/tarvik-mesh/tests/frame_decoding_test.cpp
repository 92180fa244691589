/*
 * Feeds JSON texts to decode_frame and checks the frame or the error that comes back. One test
 * walks a table of refused texts and compares the rendered error, another follows a proposal down
 * to the command inside it, and the last nests an unknown key ever deeper. The texts are compared
 * to the letter, so a change of wording or of column counting in the reader shows up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "tarvik-mesh/frame.hpp"

namespace tarvik::mesh {
namespace {

// Malformed frames and the whole refusal text each earns: the message and, but for a bare
// variant name that needs content, the place.
TEST(FrameDecoding, MalformedFramesAndTheirRefusals) {
  // The order of the names is part of the expected text. Both unknown-variant cases for frames use
  // this list, so a new frame kind has to be added here in its place.
  const std::string frame_names =
      "one of `Hello`, `Raft`, `Health`, `Join`, `JoinReply`, `Propose`, `ProposeReply`, `Removed`, `Call`, "
      "`CallReply`";
  // `text` is the input as received; `error` is what json_error_text must give for it.
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1. A value of the wrong type is reported where it starts: in
  // {"Hello":{"from":-1}} the minus sign is character 18. A missing field is reported just past
  // the closing brace: {"Hello":{}} closes its inner object at character 11, giving column 12.
  // Input that ends early gives the column after its last character, so three spaces give 4. Among
  // the numbers, 18446744073709551616 is one more than a u64 holds and is therefore reported as
  // floating point, while 70000 still reads as an integer but exceeds the u16 limit of 65535.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"   ", "EOF while parsing a value at line 1 column 4"},
      {"7", "expected value at line 1 column 1"},
      {"[]", "expected value at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
      {"{7:1}", "key must be a string at line 1 column 2"},
      {R"({"Hello")", "EOF while parsing an object at line 1 column 9"},
      {R"({"Hello" 1})", "expected `:` at line 1 column 10"},
      {R"("Hello")", "invalid type: unit variant, expected struct variant"},
      {R"("Raft")", "invalid type: unit variant, expected newtype variant"},
      {R"("Join")", "invalid type: unit variant, expected newtype variant"},
      {R"("Ping")", "unknown variant `Ping`, expected " + frame_names + " at line 1 column 7"},
      {R"({"hello":{"from":7}})", "unknown variant `hello`, expected " + frame_names + " at line 1 column 10"},
      {R"({"Removed":{}})", "invalid type: map, expected unit at line 1 column 12"},
      {R"({"Hello":{"from":7},"Call":{}})", "expected value at line 1 column 20"},
      {R"({"Hello":{"from":7})", "EOF while parsing an object at line 1 column 20"},
      {R"({"Hello":{"from":7,"from":8}})", "duplicate field `from` at line 1 column 27"},
      {R"({"Hello":{}})", "missing field `from` at line 1 column 12"},
      {R"({"Hello":{"From":7}})", "missing field `from` at line 1 column 20"},
      {R"({"Hello":[]})", "invalid length 0, expected struct variant Frame::Hello with 1 element at line 1 column 12"},
      {R"({"Hello":[7,8]})", "trailing characters at line 1 column 13"},
      {R"({"Hello":"7"})", "invalid type: string \"7\", expected struct variant Frame::Hello at line 1 column 10"},
      {R"({"Hello":{"from":-1}})", "invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {R"({"Hello":{"from":1.0}})", "invalid type: floating point `1.0`, expected u64 at line 1 column 18"},
      {R"({"Hello":{"from":18446744073709551616}})", "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 18"},
      {R"({"Propose":{"from":1,"id":2,"prop":{"rid":1,}}})", "trailing comma at line 1 column 45"},
      {R"({"Hello":{"from":7}} {"Hello":{"from":7}})", "trailing characters at line 1 column 22"},
      {R"({"Hello":{"from":7}}x)", "trailing characters at line 1 column 21"},
      {R"({"JoinReply":{"leader":null}})", "missing field `result` at line 1 column 29"},
      {R"({"JoinReply":[{"Err":"x"}]})", "invalid length 1, expected struct variant Frame::JoinReply with 2 elements at line 1 column 27"},
      {R"({"Call":{"body":""}})", "missing field `from` at line 1 column 20"},
      {R"({"CallReply":{}})", "missing field `id` at line 1 column 16"},
      {R"({"Health":{"from":7}})", "missing field `at_ms` at line 1 column 21"},
      {R"({"ProposeReply":{"id":1,"result":{"Ok":{}}}})", "invalid type: map, expected unit at line 1 column 40"},
      {R"({"ProposeReply":{"id":1,"result":{"Ok":1}}})", "invalid type: integer `1`, expected unit at line 1 column 40"},
      {R"({"ProposeReply":{"id":1,"result":{"ok":null}}})", "unknown variant `ok`, expected `Ok` or `Err` at line 1 column 40"},
      {R"({"ProposeReply":{"id":1,"result":"Ok"}})", "invalid type: unit variant, expected newtype variant at line 1 column 38"},
      {R"({"ProposeReply":{"id":1,"result":{"Ok":null,"Err":"x"}}})", "expected value at line 1 column 44"},
      {R"({"CallReply":{"id":1,"result":{"Ok":[1,2]}}})", "invalid type: sequence, expected a string at line 1 column 37"},
      {R"({"CallReply":{"id":1,"result":{"Err":5}}})", "invalid type: integer `5`, expected a string at line 1 column 38"},
      {R"({"Raft":{"from":7,"to":9}})", "missing field `msg` at line 1 column 26"},
      {R"({"Raft":{"from":7,"to":9,"msg":"Append"}})",
       "invalid type: unit variant, expected struct variant at line 1 column 40"},
      {R"({"Raft":{"from":7,"to":9,"msg":{"Append":{"term":1}}}})", "missing field `prev_index` at line 1 column 52"},
      {R"({"Join":{"token":"t","name":"n","meshPort":70000,"version":"v"}})",
       "invalid value: integer `70000`, expected u16 at line 1 column 44"},
  };
  for (const Case& c : cases) {
    auto r = decode_frame(c.text);
    // A text that decodes after all ends the whole test here, before error() is asked of a result
    // that has none. A wrong error text below only marks the failure, and the loop goes on to the
    // next case.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(json_error_text(r.error()), c.error) << c.text;
  }
}

// A Propose frame carries a proposal record, read by the command readers themselves.
TEST(FrameDecoding, ProposeCarriesAProposal) {
  auto f = decode_frame(R"({"Propose":{"from":1,"id":2,"prop":{"rid":3,"cmd":{"Leave":{"id":5}}}}})");
  ASSERT_TRUE(f) << json_error_text(f.error());
  // Comparing the whole frame covers the outer from and id, the rid and the command kind together;
  // the distinct numbers 1, 2, 3 and 5 would expose swapped fields.
  EXPECT_EQ(*f, Frame(frames::Propose{1, 2, Proposal{3, Command{Command::Leave{5}}}}));
  // The outer Propose has its own id, 2, so the missing `id` can only be the one of the Leave
  // command.
  auto bad = decode_frame(R"({"Propose":{"from":1,"id":2,"prop":{"rid":3,"cmd":{"Leave":{}}}}})");
  ASSERT_FALSE(bad);
  // Just the start of the message is compared, which leaves the rest of it free to change.
  EXPECT_TRUE(bad.error().message.starts_with("missing field `id`")) << bad.error().message;
}

// Members skip keys they do not know, but not past the nesting budget: an unknown key nested
// deeper than any record is refused like a known one.
TEST(FrameDecoding, SkippedValuesDrawOnTheNestingBudget) {
  // Builds a Hello whose unknown key `x` holds `depth` arrays inside each other; depth 2 gives
  // "x":[[]]. The brackets balance, so the text is well-formed JSON at both depths used below and
  // nesting alone decides the result.
  auto nested = [](int depth) {
    return R"({"Hello":{"from":7,"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  };
  // The two enclosing objects count as nesting as well, so this text is 102 levels deep and the
  // refused one 202. The limit lies somewhere between; the test does not pin its exact value.
  EXPECT_TRUE(decode_frame(nested(100)));
  auto deep = decode_frame(nested(200));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace tarvik::mesh
