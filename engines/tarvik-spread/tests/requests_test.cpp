/*
 * Pins down the JSON text that members exchange, in both directions: requests, reply envelopes,
 * and the passed HTTP calls and answers. Requests go through spread_call_serialize and decode_req.
 * Replies are read in two steps, decode_reply for the envelope and read_ok for the value inside.
 * Much of the care goes into pairs that look alike but differ, such as null against an empty list
 * or an absent version against 0, and into the exact wording and column of refusals. A change that
 * fails here changes what other members read.
 */
#include "tarvik-spread/requests.hpp"

#include <gtest/gtest.h>

namespace tarvik::spread {
namespace {

// This is 2^128 - 1, too large for a 64-bit integer and not exact as a floating-point number, so a
// reader that goes through either would return a different id.
TxId max_txid() { return ~TxId{0}; }

// A refusal is recorded as a test failure and an empty Req is returned, so the caller's comparison
// still runs. The error is read only when the expectation fails, because the streamed message is
// not evaluated otherwise.
Req read(std::string_view text) {
  auto r = decode_req(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << r.error();
  return r ? *r : Req{};
}

// The reverse of read: text that decodes is the failure here, and the empty string it then returns
// will not match an expected message.
std::string refusal(std::string_view text) {
  auto r = decode_req(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error();
}

TEST(SpreadRequests, EveryVariantReadsBackWhatWasWritten) {
  const KeyCheck key{"data", std::string("\x01\x07", 2), std::nullopt};
  // The first and last bytes are set to different values so that a hash cut short or written in
  // reverse would not compare equal.
  Hash16 h{};
  h[0] = 9;
  h[15] = 255;
  // A bound that includes the empty key and no bound at all must stay two different things on the
  // wire.
  const RangeCheck range{"data", Bound::included(""), Bound::unbounded(), h};
  // One write stores an empty value and the other carries none. The key "\xff" is not valid UTF-8,
  // so keys cannot travel as plain JSON strings.
  const std::vector<Write> writes = {{"data", "k", std::string()}, {"changes", "\xff", std::nullopt}};
  // The exact-text checks below pick entries by index (0, 19, 20 and 22), so new requests belong
  // at the end. Strings with a zero byte are given a length, as they would otherwise stop at it.
  const std::vector<Req> all = {
      req::Get{"s", 3, "data", std::string("\x00\xff", 2)},
      req::Scan{"s", std::nullopt, "data", Bound::excluded("a"), Bound::included("z"), true, 10},
      req::Prepare{"s", 0, max_txid(), 2, {key, range}, writes},
      req::Commit{"s", 1},
      req::Abort{"s", max_txid() - 1},
      req::CommitOne{"s", 7, {range}, writes},
      req::Validate{"s", 7, {key}},
      req::Decide{"s", 5, true},
      req::Reserve{"s", "seq", 100, -4},
      req::SetCounter{"s", "seq", INT64_MIN},
      req::Pending{"s"},
      req::Trim{"s", "changes", 100},
      req::Count{"s"},
      req::ExportBegin{"s", {0, 255}},
      req::ExportPage{"s", 4, std::string(), 50},
      req::ExportDirty{"s", 4},
      req::ExportEnd{"s", 4},
      req::Import{"s", {{"a", std::string("v")}, {"b", std::nullopt}}},
      req::DropSlots{"s", {}},
      req::Http{Passed{"POST", "/v1/db/s/query", {{"content-type", "application/json"}}, std::string("\x00\x01{}", 4)}},
      req::GetMany{"s", 3, "data", {std::string("\x00\xff", 2), std::string()}},
      req::Stage{"s", max_txid(), 2, {key, range}, writes},
      req::PrepareStaged{"s", 0, max_txid(), 2, 3},
      req::CommitStaged{"s", std::nullopt, 9, 1},
      req::Login{"pg", "s", "tk_00"},
  };
  for (const Req& r : all) {
    const std::string text = spread_call_serialize(r);
    // None of the sample strings contains a space, so one found here could only come from the
    // serializer, whose output is meant to be compact.
    EXPECT_EQ(text.find(' '), std::string::npos) << text;
    EXPECT_EQ(read(text), r) << text;
  }
  // Keys are written as lists of byte values, while the Http body below is base64: the bytes 0, 1,
  // '{' and '}' become "AAF7fQ==".
  EXPECT_EQ(spread_call_serialize(all[0]), R"({"Get":{"db":"s","version":3,"tree":"data","key":[0,255]}})");
  EXPECT_EQ(spread_call_serialize(all[19]),
            R"({"Http":{"method":"POST","uri":"/v1/db/s/query","headers":[["content-type","application/json"]],"body":"AAF7fQ=="}})");
  EXPECT_EQ(spread_call_serialize(all[20]), R"({"GetMany":{"db":"s","version":3,"tree":"data","keys":[[0,255],[]]}})");
  EXPECT_EQ(spread_call_serialize(all[22]),
            R"({"PrepareStaged":{"db":"s","version":0,"txid":340282366920938463463374607431768211455,"primary":2,"parts":3}})");
  EXPECT_EQ(spread_call_serialize(req::Commit{"s", max_txid()}),
            R"({"Commit":{"db":"s","txid":340282366920938463463374607431768211455}})");
}

// Members may be given by name in whichever order, or by position in an array. Names that are not
// known are skipped along with their nested values.
TEST(SpreadRequests, ObjectAndArrayFormsAndUnknownMembersReadAlike) {
  const Req want = req::ExportEnd{"s", 7};
  EXPECT_EQ(read(R"({"ExportEnd":{"db":"s","id":7}})"), want);
  EXPECT_EQ(read(R"({"ExportEnd":["s",7]})"), want);
  EXPECT_EQ(read(R"({"ExportEnd":{"id":7,"db":"s","x":[1,{"y":2}]}})"), want);
  EXPECT_EQ(read(" {\n\"ExportEnd\" : { \"db\" : \"s\" , \"id\" : 7 } }\t"), want);

  // An absent version and a null one are no version; 0 is a version.
  EXPECT_EQ(read(R"({"Get":{"db":"s","tree":"data","key":[]}})"), read(R"({"Get":{"db":"s","version":null,"tree":"data","key":[]}})"));
  // Version 0 must not be taken for a missing version, so the test looks at the optional itself.
  EXPECT_EQ(std::get<req::Get>(read(R"({"Get":{"db":"s","version":0,"tree":"data","key":[]}})")).version, 0u);

  // "after" absent or null starts at the first key; [] continues after the empty key.
  EXPECT_EQ(std::get<req::ExportPage>(read(R"({"ExportPage":{"db":"s","id":1,"limit":5}})")).after, std::nullopt);
  EXPECT_EQ(std::get<req::ExportPage>(read(R"({"ExportPage":{"db":"s","id":1,"after":null,"limit":5}})")).after, std::nullopt);
  EXPECT_EQ(std::get<req::ExportPage>(read(R"({"ExportPage":{"db":"s","id":1,"after":[],"limit":5}})")).after, std::string());

  // The same key appears twice and both entries are kept in order. A null value and an empty list
  // read as no value and as an empty one.
  const auto imp = std::get<req::Import>(read(R"({"Import":{"db":"s","entries":[[[1,2],null],[[1,2],[]]]}})"));
  ASSERT_EQ(imp.entries.size(), 2u);
  EXPECT_EQ(imp.entries[0].second, std::nullopt);
  EXPECT_EQ(imp.entries[1].second, std::string());

  // A Key check without a hash is one with a null hash; {"Included":[]} is a bound, not open.
  const auto v = std::get<req::Validate>(read(
      R"({"Validate":{"db":"s","checks":[{"Key":{"tree":"data","key":[1]}},{"Key":["data",[1],null]},)"
      R"({"Range":{"tree":"t","start":{"Included":[]},"end":"Unbounded","hash":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}}]}})"));
  ASSERT_EQ(v.checks.size(), 3u);
  EXPECT_EQ(v.checks[0], v.checks[1]);
  EXPECT_EQ(std::get<RangeCheck>(v.checks[2]).start, Bound::included(""));

  // Writes are triples of tree, key and value. Null in the third place is a write without a value,
  // and [] is one with an empty value.
  const auto w = std::get<req::CommitOne>(read(R"({"CommitOne":{"db":"s","checks":[],"writes":[["data",[1,2],null],["data",[3],[]]]}})"));
  EXPECT_EQ(w.writes[0].value, std::nullopt);
  EXPECT_EQ(w.writes[1].value, std::string());
  EXPECT_EQ(std::get<req::ExportBegin>(read(R"({"ExportBegin":{"db":"s","slots":[]}})")).slots.size(), 0u);
}

TEST(SpreadRequests, RefusalsWordForWord) {
  // Columns count from 1. In the first case the variant's object closes at column 30, and the
  // comma at 31 is refused because a request holds exactly one variant.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"ExportEnd":{"db":"s","id":7},"x":1})", "expected value at line 1 column 31"},
      {R"("ExportEnd")", "invalid type: unit variant, expected struct variant at line 1 column 12"},
      {R"("Http")", "invalid type: unit variant, expected newtype variant at line 1 column 7"},
      {R"({"exportEnd":{"db":"s","id":7}})",
       "unknown variant `exportEnd`, expected one of `Get`, `Scan`, `Prepare`, `Commit`, `Abort`, `CommitOne`, "
       "`Validate`, `Decide`, `Reserve`, `SetCounter`, `Pending`, `Trim`, `Count`, `ExportBegin`, `ExportPage`, "
       "`ExportDirty`, `ExportEnd`, `Import`, `DropSlots`, `Http`, `GetMany`, `Stage`, `PrepareStaged`, `CommitStaged`, "
       "`Login` at line 1 column 14"},
      {R"({"ExportEnd":{"db":"s","db":"t","id":7}})", "duplicate field `db` at line 1 column 29"},
      {R"({"Reserve":{"db":"s","name":"q","n":1}})", "missing field `at_least` at line 1 column 39"},
      {R"({"Get":["s",null,"data"]})", "invalid length 3, expected struct variant Req::Get with 4 elements at line 1 column 25"},
      {R"({"Count":[]})", "invalid length 0, expected struct variant Req::Count with 1 element at line 1 column 12"},
      {R"({"ExportBegin":{"db":"s","slots":[-1]}})", "invalid value: integer `-1`, expected u64 at line 1 column 35"},
      {R"({"ExportBegin":{"db":"s","slots":[1.5]}})", "invalid type: floating point `1.5`, expected u64 at line 1 column 35"},
      {R"({"Get":{"db":"s","tree":"data","key":[256]}})", "invalid value: integer `256`, expected u8 at line 1 column 39"},
      {R"({"Commit":{"db":"s","txid":0123}})", "invalid number at line 1 column 29"},
      {R"({"Commit":{"db":"s","txid":-1}})", "number out of range at line 1 column 28"},
      {R"({"Commit":{"db":"s","txid":340282366920938463463374607431768211456}})", "number out of range at line 1 column 28"},
      {R"({"Commit":{"db":"s","txid":1.5}})", "invalid number at line 1 column 29"},
      {R"({"Commit":{"db":"s","txid":"1"}})", "invalid number at line 1 column 28"},
      {R"({"Validate":{"db":"s","checks":[{"Range":{"tree":"t","start":"Unbounded","end":"Unbounded"}}]}})",
       "missing field `hash` at line 1 column 92"},
      {R"({"Validate":{"db":"s","checks":[{"Range":["t","Unbounded","Unbounded",[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]]}]}})",
       "invalid length 15, expected an array of length 16 at line 1 column 102"},
      {R"({"Validate":{"db":"s","checks":[{"Range":["t","Unbounded","Unbounded",[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]]}]}})",
       "trailing characters at line 1 column 104"},
      {R"({"CommitOne":{"db":"s","checks":[],"writes":[{"tree":"data","key":[],"value":null}]}})",
       "invalid type: map, expected a tuple of size 3 at line 1 column 46"},
      {R"({"Count":{"db":"s"}} {})", "trailing characters at line 1 column 22"},
  };
  // The whole message is compared, position included, so a parser that notices the same mistake a
  // character later fails here. The ids show the edges: 2^128 is one past the largest and is
  // refused rather than wrapped, and 0123 is refused at its second digit.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;

  std::string deep(130, '[');
  // The text before the brackets is 23 characters long, so column 149 is the 126th bracket. With
  // the two objects around it that is the 128th level. The limit holds even inside "x", a member
  // that would otherwise be skipped.
  EXPECT_EQ(refusal(R"({"Count":{"db":"s","x":)" + deep), "recursion limit exceeded at line 1 column 149");
}

// Envelope and value are checked separately, so a reply can have a sound envelope and still hold
// the wrong type.
TEST(SpreadReplies, EnvelopeAndOkValues) {
  EXPECT_EQ(write_reply_ok("null"), R"({"Ok":null})");
  EXPECT_EQ(write_reply_err("40001", "run again"), R"({"Err":{"code":"40001","message":"run again"}})");

  auto ok = decode_reply(R"({"Ok":null})");
  ASSERT_TRUE(ok);
  EXPECT_TRUE((read_ok<std::monostate, NullCodec>(*ok)));
  // decode_reply accepts both, since it looks only at the envelope. The mismatch shows when
  // read_ok asks for null, and is reported as XX000.
  for (const char* wrong : {R"({"Ok":0})", R"({"Ok":{}})"}) {
    auto r = decode_reply(wrong);
    ASSERT_TRUE(r) << wrong;
    auto v = read_ok<std::monostate, NullCodec>(*r);
    ASSERT_FALSE(v) << wrong;
    EXPECT_EQ(v.error().code, "XX000");
  }

  auto err = decode_reply(R"({"Err":{"message":"m","code":"08006"}})");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, (Reply{Reply::Err{"08006", "m"}}));
  // Reading a value from an error reply gives back the error it carries, so callers need only this
  // one check.
  EXPECT_EQ((read_ok<bool>(*err).error()), (SqlError{"08006", "m"}));
  EXPECT_EQ(decode_reply(R"({"Err":{"code":"08006"}})").error(), "missing field `message` at line 1 column 24");
  // The first object is 11 characters long, so the second one begins at column 12.
  EXPECT_EQ(decode_reply(R"({"Ok":true}{"Ok":true})").error(), "trailing characters at line 1 column 12");
  EXPECT_EQ(decode_reply(R"({"Ok":true} x)").error(), "trailing characters at line 1 column 13");

  // Transaction ids in a Pending reply keep all 128 bits.
  const std::vector<PendingTx> pending = {{max_txid(), 3, std::chrono::milliseconds(1500)}, {1, 2, {}}};
  // The value is turned into JSON first and then wrapped, and the reading side undoes the two
  // steps in the opposite order. The second entry's default time is written as 0.
  const std::string text = write_reply_ok(ok_json<std::vector<PendingTx>, PendingListCodec>(pending));
  EXPECT_EQ(text, R"({"Ok":[[340282366920938463463374607431768211455,3,1500],[1,2,0]]})");
  EXPECT_EQ((read_ok<std::vector<PendingTx>, PendingListCodec>(*decode_reply(text))), pending);
}

TEST(SpreadReplies, PassedAndAnswer) {
  const Answer a{200, {{"content-type", "text/plain"}}, ""};
  // Members are written in the order body, headers, status, but are read in whichever order they
  // come.
  EXPECT_EQ(answer_to_json(a), R"({"body":"","headers":[["content-type","text/plain"]],"status":200})");
  EXPECT_EQ(answer_from_json(R"({"status":200,"body":"","headers":[["content-type","text/plain"]]})"), a);
  // The status is checked only for fitting in 16 bits, not for being a real HTTP status: 0 and 999
  // pass, while 65536 and -1 are refused.
  EXPECT_EQ(answer_from_json(R"({"status":0,"headers":[],"body":"eA=="})")->body, "x");
  EXPECT_EQ(answer_from_json(R"({"status":999,"headers":[],"body":""})")->status, 999);
  EXPECT_EQ(answer_from_json(R"({"status":65536,"headers":[],"body":""})").error(),
            "invalid value: integer `65536`, expected u16 at line 1 column 11");
  EXPECT_EQ(answer_from_json(R"({"status":-1,"headers":[],"body":""})").error(),
            "invalid value: integer `-1`, expected u16 at line 1 column 11");
  EXPECT_EQ(answer_from_json(R"({"status":200,"headers":[]})").error(), "missing field `body` at line 1 column 28");
  EXPECT_FALSE(answer_from_json(R"({"status":200,"headers":[],"body":"eA="})"));  // padding missing
  // "eA==" is "x". "eB==" would give the same byte with a leftover bit set, so accepting it would
  // allow two spellings of one body.
  EXPECT_FALSE(answer_from_json(R"({"status":200,"headers":[],"body":"eB=="})"));  // stray bits

  const Passed empty{"GET", "/", {}, ""};
  EXPECT_EQ(spread_call_serialize(req::Http{empty}), R"({"Http":{"method":"GET","uri":"/","headers":[],"body":""}})");
}

// A pass or answer whose usual form would be too large for one mesh frame goes as its head
// and then its body's own bytes, of every value (braces and quotes too); a smaller one keeps
// the usual form, which members of every version read.
TEST(SpreadReplies, LargePassesCarryTheirBodyAfterTheHead) {
  std::string big;
  // 131 is odd, so every run of 256 steps yields each byte value once, including quotes, braces
  // and zero. The body alone reaches the limit, and base64 would lengthen it by a third.
  for (std::size_t i = 0; big.size() < kLargestUsualCall; ++i) big.push_back(static_cast<char>(i * 131 % 256));
  const std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/json"}};
  const Passed small{"POST", "/v1/db/s/query", headers, "{}"};
  // Up to the limit the text must be identical to the usual form, not merely equal in meaning.
  EXPECT_EQ(passed_call_serialize(small), spread_call_serialize(req::Http{small}));
  const Answer small_answer{200, headers, "{}"};
  EXPECT_EQ(passed_answer_reply(small_answer), write_reply_ok(answer_to_json(small_answer)));
  EXPECT_EQ(passed_answer_from_reply(passed_answer_reply(small_answer)), small_answer);

  const Passed large{"PUT", "/v1/db/s/query?x=1", headers, big};
  const std::string call = passed_call_serialize(large);
  // Fewer than 200 bytes are added for the head, which leaves no room for base64 or any other
  // encoding of the body.
  EXPECT_LT(call.size(), big.size() + 200);
  EXPECT_EQ(call.substr(0, 13), R"({"HttpBytes":)");
  EXPECT_TRUE(read(call) == Req{req::Http{large}});  // (not printed: megabytes)
  const Answer large_answer{413, headers, big};
  const std::string reply = passed_answer_reply(large_answer);
  EXPECT_LT(reply.size(), big.size() + 200);
  EXPECT_TRUE(passed_answer_from_reply(reply) == large_answer);

  // A head that does not match what follows it is refused, not read short.
  const std::string head = R"({"HttpBytes":{"method":"GET","uri":"/","headers":[],"length":3}})";
  const Req short_pass = req::Http{Passed{"GET", "/", {}, "abc"}};
  EXPECT_EQ(read(head + "abc"), short_pass);
  EXPECT_EQ(refusal(head + "ab"), "the body is 2 bytes, not the 3 its head gives");
  // Without a length in the head the call is refused, even though the body's end could be taken
  // from the end of the text.
  EXPECT_FALSE(decode_req(R"({"HttpBytes":{"method":"GET","uri":"/","headers":[]}}abc)"));
  // Too many bytes are refused just like too few, even when the head promises an empty body.
  EXPECT_EQ(passed_answer_from_reply(R"({"OkBytes":{"status":200,"headers":[],"length":0}}x)").error(),
            "the body is 1 bytes, not the 0 its head gives");
  // An ordinary error reply is still understood when reading a passed answer. Only its message is
  // returned, without the code.
  EXPECT_EQ(passed_answer_from_reply(R"({"Err":{"code":"08006","message":"gone"}})").error(), "gone");
}

}  // namespace
}  // namespace tarvik::spread
