/*
 * Pins the mesh JSON wire format by comparing exact output text and exact error text, including
 * line and column, so a change in spacing, wording or position counting fails here. The record,
 * variant and list types below serve only as inputs for the codecs. sample_error and read_variant
 * turn a decode into one string, so tables can pair an input with its expected result. Columns
 * start at 1 and count bytes, and many of them were worked out from the length of kGood, so the
 * constant and the expected texts must change together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "tarvik-mesh/json.hpp"

using namespace tarvik::mesh;

namespace {

// A small record with one field of every kind the mesh rules give, to pin their forms.
struct Sample {
  std::uint16_t port = 0;
  std::string text;
  std::optional<std::string> note;
  // Sorted and free of duplicates, so the input {3, 1, 2} is written as [1,2,3] and the list
  // [3,1,3] reads back as {1, 3}.
  std::set<std::uint64_t> set;
  // Raw bytes, not text: the codec writes a list of numbers from 0 to 255, so the two bytes 00 and
  // FF become [0,255].
  std::string bytes;
  // JSON keys must be strings, so the integers are written in quotes. The map orders them as
  // numbers, which puts "2" before "10"; ordering by text would reverse them.
  std::map<std::uint64_t, std::string> ids;
  double f = 0;
  std::vector<std::uint64_t> tail;
  // Compares member by member for the round-trip check. A record whose f is NaN is not equal even
  // to itself, so that case is checked through its text instead.
  friend bool operator==(const Sample&, const Sample&) = default;

  static const JsonRecord<Sample>& json_record() {
    // Built once, on the first call. The order of the fields matters: it is the order of the keys
    // written and the position of each value in the array form. Only tail may be absent, so an
    // array of seven values is accepted while one of two is refused.
    static const JsonRecord<Sample> r("struct Sample", {
        field<U16Codec>("port", &Sample::port),
        field("text", &Sample::text),
        field("note", &Sample::note),
        field("set", &Sample::set),
        field<ByteListCodec>("bytes", &Sample::bytes),
        field<IntegerMapCodec<std::string>>("ids", &Sample::ids),
        field("f", &Sample::f),
        field("tail", &Sample::tail).when_absent(Absent::fill_default),
    });
    return r;
  }
};

// An enumeration of each variant form: Stop (no content), Raw(u16), Hello{from}.
struct Stop {
  static constexpr std::string_view kVariant = "Stop";
};
struct Raw {
  static constexpr std::string_view kVariant = "Raw";
  using ValueCodec = U16Codec;
  std::uint16_t value = 0;
};
struct Hello {
  static constexpr std::string_view kVariant = "Hello";
  std::uint64_t from = 0;
  static const JsonRecord<Hello>& json_record() {
    // This name appears word for word in the refusals for a Hello with bad content, so renaming it
    // changes the expected texts in the variant table.
    static const JsonRecord<Hello> r("struct variant Frame::Hello", {field("from", &Hello::from)});
    return r;
  }
};
using Frame = std::variant<Stop, Raw, Hello>;
using FrameCodec = VariantCodec<Frame>;

// Gives either a label with the decoded value or the error text, so that accepted and refused
// inputs can share one table.
std::string read_variant(std::string_view text) {
  auto f = decode_mesh<Frame, FrameCodec>(text);
  if (!f) return json_error_text(f.error());
  if (auto* raw = std::get_if<Raw>(&*f)) return "Raw=" + std::to_string(raw->value);
  if (auto* hello = std::get_if<Hello>(&*f)) return "Hello=" + std::to_string(hello->from);
  // Only Stop is left once the two checks above have failed.
  return "Stop";
}

// Lists of lists, however deep: what a nested record does to the nesting budget.
struct NestCodec {
  static JsonResult<void> read(JsonReader& r, int& depth) {
    TARVIK_TRY(r.begin_array());
    for (bool first = true;; first = false) {
      // An error leaves the function at once; otherwise the result says whether another element
      // follows. The closing bracket is thus the only way to succeed.
      if (!TARVIK_TRY(r.next_element(first))) return {};
      int inner = 0;
      TARVIK_TRY(read(r, inner));
      // Counts the levels below this list. For [[],[[]]] the first element gives 0 + 1 = 1 and the
      // second 1 + 1 = 2, so depth ends at 2. The codec sets no limit of its own; the refusal
      // comes from the reader.
      depth = std::max(depth, inner + 1);
    }
  }
};

std::string sample_error(std::string_view text) {
  auto s = decode_mesh<Sample>(text);
  return s ? "ok" : json_error_text(s.error());
}

// Exactly 109 bytes with no spaces. Text appended directly is therefore refused at column 110, and
// after one space at column 111. It must start with the brace that substr(1) removes when another
// member is put in front.
const std::string kGood =
    R"({"port":7960,"text":"a","note":null,"set":[1,2,3],"bytes":[0,255],"ids":{"2":"b","10":"c"},"f":0.5,"tail":[]})";

}  // namespace

TEST(MeshJson, WritesEveryKindInItsCompactForm) {
  // The length 2 is needed because the first byte is zero, which would otherwise end the string at
  // once.
  Sample s{7960, "a", std::nullopt, {3, 1, 2}, std::string("\0\xff", 2), {{10, "c"}, {2, "b"}}, 0.5, {}};
  EXPECT_EQ(encode_mesh(s), kGood);
  auto back = decode_mesh<Sample>(kGood);
  ASSERT_TRUE(back) << json_error_text(back.error());
  EXPECT_EQ(*back, s);

  s.text = std::string("\n\t\"\\\x01/\xC3\xA9");
  s.f = NAN;
  const std::string text = encode_mesh(s);
  EXPECT_NE(text.find(R"("text":"\n\t\"\\\u0001/é")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("f":null)"), std::string::npos) << text;
  // NaN does not come back: a float field refuses null.
  EXPECT_EQ(sample_error(text), "invalid type: null, expected f64 at line 1 column 112");
}

TEST(MeshJson, ReadsTheArrayFormAndSkipsUnknownKeys) {
  // Seven values for eight fields: tail is filled with its default. Outer white space is accepted,
  // the repeated key "2" keeps its last value, and the integer 1 is taken for the float field.
  auto a = decode_mesh<Sample>(R"( [7960,"a",null,[3,1,3],[0,255],{"2":"b","2":"x"},1] )" "\n");
  ASSERT_TRUE(a) << json_error_text(a.error());
  EXPECT_EQ(a->set, (std::set<std::uint64_t>{1, 3}));
  EXPECT_EQ(a->ids, (std::map<std::uint64_t, std::string>{{2, "x"}}));
  EXPECT_EQ(a->f, 1.0);

  std::string deep = std::string(200, '[') + std::string(200, ']');
  // Skipped members are held to the same budget: one level is the record's own object.
  const std::string shallow = std::string(126, '[') + std::string(126, ']');
  // The object and 126 lists make 127 open levels, the deepest nesting accepted.
  auto skipped = decode_mesh<Sample>(R"({"extra":)" + shallow + "," + kGood.substr(1));
  EXPECT_TRUE(skipped) << json_error_text(skipped.error());
  auto too_deep = decode_mesh<Sample>(R"({"extra":)" + deep + "," + kGood.substr(1));
  ASSERT_FALSE(too_deep);
  // The prefix {"extra": is 9 bytes and the object uses one level, so the 127th list bracket is
  // the 128th level, at column 9 + 127 = 136.
  EXPECT_EQ(json_error_text(too_deep.error()), "recursion limit exceeded at line 1 column 136");
  // The same nesting read into values exceeds the budget at the 128th open bracket.
  auto nested = decode_mesh<int, NestCodec>(deep);
  ASSERT_FALSE(nested);
  EXPECT_EQ(json_error_text(nested.error()), "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE((decode_mesh<int, NestCodec>(std::string(127, '[') + std::string(127, ']'))));
  auto text = decode_mesh<Sample>(R"({"text":"\u00e9\/","port":1,"note":"n","set":[],"bytes":[],"ids":{},"f":1})");
  ASSERT_TRUE(text) << json_error_text(text.error());
  EXPECT_EQ(text->text, "\xC3\xA9/");
}

TEST(MeshJson, RefusalsCarryTheirTextAndPlace) {
  struct Case {
    std::string text, error;
  };
  // A wrong value is placed at its first byte: in {"port":65536} that is column 9. A repeated key
  // is reported where its second value starts, and a missing field one past the closing brace.
  // Input that ends early is placed one past its last byte, and a newline starts the column again.
  // The integer 18446744073709551616 is one more than a u64 holds, so it is treated as floating
  // point. Unknown keys are skipped, yet their values must still be complete JSON.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {" \n ", "EOF while parsing a value at line 2 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {kGood + " x", "trailing characters at line 1 column 111"},
      {kGood + kGood, "trailing characters at line 1 column 110"},
      {"{\"port\":1,\"port\":1}", "duplicate field `port` at line 1 column 18"},
      {"{\"note\":null,\"note\":null}", "duplicate field `note` at line 1 column 21"},
      {"{\"port\":1}", "missing field `text` at line 1 column 11"},
      {"[]", "invalid length 0, expected struct Sample with 8 elements at line 1 column 3"},
      {R"([1,"a"])", "invalid length 2, expected struct Sample with 8 elements at line 1 column 8"},
      {R"([1,"a",null,[],[],{},1,[],5])", "trailing characters at line 1 column 27"},
      {R"([1,"a",null,[],[],{},1,[] 5])", "trailing characters at line 1 column 27"},
      {"7", "invalid type: integer `7`, expected struct Sample at line 1 column 1"},
      {R"({"port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 9"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 9"},
      {R"({"port":1.0})", "invalid type: floating point `1.0`, expected u16 at line 1 column 9"},
      {R"({"port":"7"})", "invalid type: string \"7\", expected u16 at line 1 column 9"},
      {R"({"port":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u16 at line 1 column 9"},
      {R"({"port":01})", "invalid number at line 1 column 10"},
      {R"({"text":null})", "invalid type: null, expected a string at line 1 column 9"},
      {R"({"bytes":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 11"},
      {R"({"set":{}})", "invalid type: map, expected a sequence at line 1 column 8"},
      {R"({"ids":[]})", "invalid type: sequence, expected a map at line 1 column 8"},
      {R"({"ids":{" 2":"a"}})", "invalid value: expected key to be a number in quotes at line 1 column 10"},
      {R"({"ids":{"2 ":"a"}})", "expected `\"` at line 1 column 11"},
      {R"({"ids":{"02":"a"}})", "invalid number at line 1 column 11"},
      {R"({"ids":{"-2":"a"}})", "invalid value: integer `-2`, expected u64 at line 1 column 10"},
      {R"({"ids":{"\u0032":"a"}})", "invalid value: expected key to be a number in quotes at line 1 column 18"},
      {"{\"port\"\x0c:1}", "expected `:` at line 1 column 8"},
      {"{\"port\":\xC2\xA0" "1}", "expected value at line 1 column 9"},
      {R"({"text":"a)", "EOF while parsing a string at line 1 column 11"},
      {R"({"set":[1)", "EOF while parsing a list at line 1 column 10"},
      {R"({"set":[1,)", "EOF while parsing a value at line 1 column 11"},
      {R"({"port":1)", "EOF while parsing an object at line 1 column 10"},
      {R"({"port")", "EOF while parsing an object at line 1 column 8"},
      {R"({"set":[1,]})", "trailing comma at line 1 column 11"},
      {R"({"port":1,})", "trailing comma at line 1 column 11"},
      {R"({"set":[1 2]})", "expected `,` or `]` at line 1 column 11"},
      {R"({"port":1 "a"})", "expected `,` or `}` at line 1 column 11"},
      {R"({"note":nul})", "expected ident at line 1 column 12"},
      {R"({"text":"\x"})", "invalid escape at line 1 column 11"},
      {"{\"text\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
      {"{\"text\":\"\xff\"}", "invalid unicode code point at line 1 column 10"},
      {R"({"f":1e999})", "number out of range at line 1 column 6"},
      {"{7:1}", "key must be a string at line 1 column 2"},
      {R"({"extra":[1)", "EOF while parsing a list at line 1 column 12"},
      {R"({"extra":{"a")", "EOF while parsing an object at line 1 column 14"},
      {R"({"extra":{"a":1)", "EOF while parsing an object at line 1 column 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(sample_error(c.text), c.error) << c.text;
}

TEST(MeshJson, VariantsAreTaggedByName) {
  struct Case {
    std::string text, got;
  };
  // A bare string can name only a variant without content, and its refusals are placed one past
  // the closing quote: "Raw" is 5 bytes, hence column 6. An object must hold exactly one entry, so
  // the comma after {"Raw":1 is refused at column 9. The list of known names follows the order of
  // the types in Frame.
  const Case cases[] = {
      {R"("Stop")", "Stop"},
      {R"({"Stop":null})", "Stop"},
      {R"({"Raw":7})", "Raw=7"},
      {R"({"Hello":{"from":9}})", "Hello=9"},
      {R"({"Hello":[9]})", "Hello=9"},
      {R"({"Stop":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"("Raw")", "invalid type: unit variant, expected newtype variant at line 1 column 6"},
      {R"("Hello")", "invalid type: unit variant, expected struct variant at line 1 column 8"},
      {R"("Go")", "unknown variant `Go`, expected one of `Stop`, `Raw`, `Hello` at line 1 column 5"},
      {R"({"Raw":1,"Stop":null})", "expected value at line 1 column 9"},
      {"{}", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 2"},
      {R"({"Raw":1)", "EOF while parsing an object at line 1 column 9"},
      {"{1:1}", "key must be a string at line 1 column 2"},
      {"7", "expected value at line 1 column 1"},
      {R"({"Hello":[]})", "invalid length 0, expected struct variant Frame::Hello with 1 element at line 1 column 12"},
      {R"({"Hello":7})", "invalid type: integer `7`, expected struct variant Frame::Hello at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_variant(c.text), c.got) << c.text;
  EXPECT_EQ(read_variant(R"({"Raw":70000})"), "invalid value: integer `70000`, expected u16 at line 1 column 8");
  EXPECT_EQ((encode_mesh<Frame, FrameCodec>(Stop{})), R"("Stop")");
  EXPECT_EQ((encode_mesh<Frame, FrameCodec>(Raw{7})), R"({"Raw":7})");
  EXPECT_EQ((encode_mesh<Frame, FrameCodec>(Hello{9})), R"({"Hello":{"from":9}})");

  using Outcome = std::expected<Unit, std::string>;
  // A default Outcome holds success, and its empty Unit is written as null.
  EXPECT_EQ((encode_mesh<Outcome, OutcomeCodec<Unit, UnitCodec>>(Outcome{})), R"({"Ok":null})");
  EXPECT_EQ((encode_mesh<Outcome, OutcomeCodec<Unit, UnitCodec>>(std::unexpected("no"))), R"({"Err":"no"})");
  auto bad = decode_mesh<Outcome, OutcomeCodec<Unit, UnitCodec>>(R"({"Fine":null})");
  ASSERT_FALSE(bad);
  // With two choices the text says "or", unlike the "one of" list for three. Only the message is
  // compared, not its place.
  EXPECT_EQ(bad.error().message, "unknown variant `Fine`, expected `Ok` or `Err`");
}

TEST(MeshJson, PairsHoldExactlyTwo) {
  using P = std::pair<std::uint64_t, std::string>;
  using C = PairCodec<std::uint64_t, std::string>;
  EXPECT_EQ((encode_mesh<P, C>({3, "a"})), R"([3,"a"])");
  // The codec must be named at each call, so this keeps it in one place.
  auto err = [](std::string_view t) {
    auto p = decode_mesh<P, C>(t);
    return p ? std::string("ok") : json_error_text(p.error());
  };
  EXPECT_EQ(err(R"([3,"a"])"), "ok");
  EXPECT_EQ(err("[3]"), "invalid length 1, expected a tuple of size 2 at line 1 column 4");
  // The extra value itself is refused, at column 8, whether a comma or a space comes before it. A
  // comma with nothing after it gets its own message.
  EXPECT_EQ(err(R"([3,"a",4])"), "trailing characters at line 1 column 8");
  EXPECT_EQ(err(R"([3,"a" 4])"), "trailing characters at line 1 column 8");
  EXPECT_EQ(err(R"([3,"a",])"), "trailing comma at line 1 column 8");
}

TEST(MeshJson, IndentedLayoutBreaksObjectEntries) {
  // The braces and comma inside "y:{,}" must stay as they are, which shows that strings are not
  // split. Empty objects and arrays stay on one line.
  EXPECT_EQ(indent_json(R"({"a":"x","b":{"c":"y:{,}"},"d":{},"e":[1,2]})"),
            "{\n  \"a\": \"x\",\n  \"b\": {\n    \"c\": \"y:{,}\"\n  },\n  \"d\": {},\n  \"e\": [1,2]\n}");
  EXPECT_EQ(json_error_text(JsonError{"the file is gone", 0, 0}), "the file is gone");
}
