#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "tarvik-json/number_text.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik-json/writer.hpp"

using namespace tarvik;

namespace {

std::string parse_error(std::string_view text) {
  auto v = parse_json_value(text);
  return v ? std::string("ok") : v.error().to_string();
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(JsonReader, ParsesKindsAndKeepsIntegersExact) {
  auto v = parse_json_value(R"({"u":18446744073709551615,"i":-9223372036854775808,"f":1.5,"big":18446744073709551616,
    "s":"a\u00e9\ud83d\ude00\n","t":true,"n":null,"a":[1,-1,[]]})");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(v->find("u")->as_u64(), UINT64_MAX);
  EXPECT_EQ(v->find("i")->as_i64(), INT64_MIN);
  EXPECT_EQ(v->find("f")->as_f64(), 1.5);
  EXPECT_EQ(v->find("big")->kind(), JsonValue::Kind::F64);
  EXPECT_EQ(v->find("s")->as_string(), "a\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_TRUE(v->find("t")->as_bool());
  EXPECT_TRUE(v->find("n")->is_null());
  EXPECT_EQ(v->find("a")->as_array().size(), 3u);
  // A non-negative integer is always U64, so equal numbers compare equal.
  EXPECT_EQ(JsonValue(std::int64_t{5}), *parse_json_value("5"));
}

TEST(JsonReader, ObjectsOrderedByBytesAndLaterDuplicateWins) {
  auto v = parse_json_value(R"({"b":1,"a":2,"b":3,"B":4,"\u00e9":5})");
  ASSERT_TRUE(v);
  const auto& o = v->as_object();
  ASSERT_EQ(o.size(), 4u);
  std::vector<std::string> keys;
  for (const auto& m : o) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
  EXPECT_EQ(o.find("b")->as_u64(), 3u);
  EXPECT_EQ(v->dump(), R"({"B":4,"a":2,"b":3,"é":5})");
}

TEST(JsonReader, ObjectsOfEverySizeMatchAMapWhereTheLastNameWins) {
  // Random names from a small alphabet, so that repeats occur, against std::map as model;
  // sizes reach past the point where the member ordering changes its method.
  std::mt19937 rng(7);
  for (int n : {0, 1, 2, 3, 8, 31, 32, 33, 70}) {
    for (int round = 0; round < 4; ++round) {
      std::map<std::string, int> model;
      std::string doc = "{";
      for (int i = 0; i < n; ++i) {
        std::string key(1 + rng() % 2, 'a');
        for (char& c : key) c = static_cast<char>('a' + rng() % (round < 2 ? 26 : 3));
        doc += (i ? ",\"" : "\"") + key + "\":" + std::to_string(i);
        model[key] = i;
      }
      doc += "}";
      auto v = parse_json_value(doc);
      ASSERT_TRUE(v) << doc;
      std::string expected = "{";
      for (const auto& [k, i] : model) expected += (expected.size() > 1 ? ",\"" : "\"") + k + "\":" + std::to_string(i);
      EXPECT_EQ(v->dump(), expected + "}") << doc;
    }
  }
}

TEST(JsonReader, ContainerSizesSurviveTrickyStrings) {
  // Brackets, commas and escaped quotes inside strings must not be taken for structure.
  const std::string_view docs[] = {
      R"(["a,b","[","]","{,}",1])",
      R"({"k\"]":[1,2],"x":"\\","y":[[],{},[[]]],"z":"\\\"[,]"})",
      R"([[1,[2,[3,[4,"]]]]"]]]],[],{"a":{"b":[",",","]}}])",
      R"(["caf\u00e9, \"long enough to read eight bytes at a time\", [x]",{"":[]}])",
  };
  for (std::string_view d : docs) {
    auto v = parse_json_value(d);
    ASSERT_TRUE(v) << d;
    // The compact text of the read value reads back to the same value.
    auto again = parse_json_value(v->dump());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v) << d;
  }
  auto v = parse_json_value(docs[0]);
  EXPECT_EQ(v->as_array().size(), 5u);
  EXPECT_EQ(v->as_array()[3].as_string(), "{,}");
  v = parse_json_value(docs[1]);
  EXPECT_EQ(v->find("k\"]")->as_array().size(), 2u);
  EXPECT_EQ(v->find("z")->as_string(), "\\\"[,]");
  // Escaped quotes and backslashes at every offset of eight-byte runs, with brackets and
  // commas inside strings around them.
  for (int off = 0; off < 40; ++off) {
    std::string d = "[" + std::string(off, ' ') + "\"" + std::string(off % 7, 'x') + "\\\"[,]\\\\\",{\"k\":[1,\"\\\\\",2]},3]";
    auto x = parse_json_value(d);
    ASSERT_TRUE(x) << d;
    EXPECT_EQ(x->as_array().size(), 3u) << d;
    EXPECT_EQ(x->as_array()[1].find("k")->as_array().size(), 3u) << d;
  }
  EXPECT_EQ(parse_error(R"(["a\"],1)"), "EOF while parsing a value at line 1 column 9");
  EXPECT_EQ(parse_error(R"([1,[2,]])"), "trailing comma at line 1 column 7");
}

// Values inside containers are read by quick paths where the text is compact; at the top a
// value always takes the general reading. Every scalar must read alike in both places, and
// every fault must be told with the same text at the same byte wherever the value sits.
TEST(JsonReader, ScalarsReadAlikeInsideContainersAndAtTheTop) {
  const std::string prefixes[] = {"[", "[0,", "{\"k\":"};
  const std::string texts[] = {
      "0", "-0", "7", "-7", "123456789012345678", "1234567890123456789", "12345678901234567890",
      "-9223372036854775808", "-9223372036854775809", "18446744073709551615", "18446744073709551616",
      "0.5", "-0.0", "1.25e3", "1E-3", "-1.5e-3", "2.5e+22", "1e23", "1e-22", "1e-23", "9007199254740993.5",
      "1234567890.123456789", "1234567890.1234567891", "1e0001", "1e00001", "1e400", "-1e400", "1e-400",
      "true", "false", "null", "\"\"", "\"plain text of some length\"", "\"a\\u00e9b\"", "\"caf\xC3\xA9\"",
  };
  for (const auto& t : texts) {
    auto top = parse_json_value(t);
    for (const auto& prefix : prefixes) {
      std::string doc = prefix + t + (prefix[0] == '[' ? "]" : "}");
      auto in = parse_json_value(doc);
      if (!top) {
        ASSERT_FALSE(in) << doc;
        EXPECT_EQ(in.error().message, top.error().message) << doc;
        continue;
      }
      ASSERT_TRUE(in) << doc << ": " << in.error().to_string();
      const JsonValue& e = prefix[0] == '{' ? *in->find("k") : in->as_array().back();
      EXPECT_EQ(e.kind(), top->kind()) << t;
      EXPECT_EQ(e.dump(), top->dump()) << t;
      if (e.kind() == JsonValue::Kind::F64) EXPECT_EQ(std::signbit(e.as_f64()), std::signbit(top->as_f64())) << t;
    }
    if (top && top->is_string()) {
      auto o = parse_json_value("{" + t + ":1,\"zz\":2}");
      ASSERT_TRUE(o) << t;
      EXPECT_NE(o->find(top->as_string()), nullptr) << t;
    }
  }
  struct Fault {
    std::string text, message;
    std::size_t column;  // after "["
  };
  const Fault faults[] = {
      {"01", "expected `,` or `]`", 3},       {"-", "invalid number", 3},        {"-a", "invalid number", 3},
      {"1.", "invalid number", 4},            {"1.e5", "invalid number", 4},     {"1e+", "invalid number", 5},
      {".5", "expected value", 2},            {"1.5.5", "expected `,` or `]`", 5}, {"tru", "expected ident", 5},
      {"trueX", "expected `,` or `]`", 6},    {"\"bad \\x\"", "invalid escape", 8},
      {"\"ctl \x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 7},
  };
  for (const auto& f : faults) {
    for (const auto& prefix : prefixes) {
      std::string doc = prefix + f.text + (prefix[0] == '[' ? "]" : "}");
      std::string message = f.message;
      if (prefix[0] == '{' && message == "expected `,` or `]`") message = "expected `,` or `}`";
      EXPECT_EQ(parse_error(doc), message + " at line 1 column " + std::to_string(f.column + prefix.size() - 1));
    }
  }
}

// Objects are built straight into name order while the names come as in the previous object
// at the same level; any other order, count or a repeated name must still give the object a
// map would, and no list may keep much more room than it fills.
TEST(JsonReader, ObjectsOfChangingShapesAtOneLevel) {
  const std::vector<std::vector<std::string>> shapes = {
      {"id", "name", "email", "score"}, {"id", "name", "email", "score"}, {"name", "id", "email", "score"},
      {"id", "name", "email"},          {"id", "name", "email", "score", "x"}, {"id", "name", "id", "score"},
      {"id", "name", "mail", "score"},  {"id", "name", "email", "score"}, {"a", "b"},
  };
  std::mt19937 rng(3);
  for (int round = 0; round < 40; ++round) {
    std::string doc = "[";
    std::vector<std::map<std::string, std::string>> models;
    for (int i = 0; i < 12; ++i) {
      const auto& names = shapes[rng() % shapes.size()];
      std::map<std::string, std::string> model;
      doc += i ? ",{" : "{";
      for (std::size_t j = 0; j < names.size(); ++j) {
        // Some members hold an object of their own, one level down.
        std::string value = rng() % 4 ? std::to_string(rng() % 100) : R"({"q":1,"p":[2]})";
        doc += (j ? ",\"" : "\"") + names[j] + "\":" + value;
        model[names[j]] = value == R"({"q":1,"p":[2]})" ? R"({"p":[2],"q":1})" : value;
      }
      doc += "}";
      models.push_back(model);
    }
    doc += "]";
    auto v = parse_json_value(doc);
    ASSERT_TRUE(v) << doc;
    ASSERT_EQ(v->as_array().size(), models.size());
    for (std::size_t i = 0; i < models.size(); ++i) {
      std::string want = "{";
      for (const auto& [k, val] : models[i]) want += (want.size() > 1 ? ",\"" : "\"") + k + "\":" + val;
      EXPECT_EQ(v->as_array()[i].dump(), want + "}") << doc;
      const auto& members = v->as_array()[i].as_object().members();
      EXPECT_LE(members.capacity(), 2 * members.size() + 8) << doc;
    }
  }
}

// Every array and object makes its room from the size of the last one read at its level, in
// this document or an earlier one. A wrong guess must never show in the value, and a
// container much smaller than its guess gives the room back.
TEST(JsonReader, ContainersSizedAfterTheirSiblings) {
  std::string big_array = "[", big_object = "{";
  for (int i = 0; i < 300; ++i) {
    big_array += (i ? "," : "") + std::to_string(i);
    char name[8];
    std::snprintf(name, sizeof name, "k%03d", i);
    big_object += (i ? ",\"" : "\"") + std::string(name) + "\":" + std::to_string(i);
  }
  big_array += "]";
  big_object += "}";
  const std::string docs[] = {
      "[" + big_array + ",[1],[]," + big_array + ",[2,3]]",
      "[" + big_object + R"(,{"a":1},{},)" + big_object + R"(,{"a":[1],"b":{"c":2}}])",
      R"([[1],[1,2],[1,2,3,4,5,6,7,8,9,10],[1],{"a":[[],[1,2,3]],"b":[4]}])",
      "[[7]]",
  };
  std::function<void(const JsonValue&)> roomy = [&](const JsonValue& v) {
    if (v.is_array()) {
      EXPECT_LE(v.as_array().capacity(), 2 * v.as_array().size() + 8);
      for (const auto& e : v.as_array()) roomy(e);
    } else if (v.is_object()) {
      EXPECT_LE(v.as_object().members().capacity(), 2 * v.as_object().size() + 8);
      for (const auto& m : v.as_object()) roomy(m.value);
    }
  };
  // The second round meets the guesses the first one left, in another order.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(docs); ++i) {
      const std::string& doc = docs[round ? std::size(docs) - 1 - i : i];
      auto v = parse_json_value(doc);
      ASSERT_TRUE(v) << doc;
      EXPECT_EQ(v->dump(), doc);
      roomy(*v);
    }
  }
}

TEST(JsonReader, FloatsReadToTheCorrectlyRoundedDouble) {
  // strtod as the reference, around the limits of the short exact path (2^53, 10^22, 19
  // digits) and on random texts of up to 20 digits with small and large exponents.
  std::vector<std::string> texts = {"0.1",  "-0.25", "1e22",  "1e23", "9007199254740992.0", "9007199254740993.0",
                                    "9007199254740993e-1", "0.3e-22", "0.3e-23", "1234567890123456789e-5",
                                    "12345678901234567890e-5", "4.9e-324", "1.7976931348623157e308", "-0.0",
                                    "0.0000000000000000000000000001", "1e0000000000000000000000001", "2.5E+3"};
  std::mt19937_64 rng(11);
  for (int i = 0; i < 3000; ++i) {
    std::string t = std::to_string(rng() % 1000000007) + "." + std::to_string(rng() % (i % 2 ? 1000 : 100000000000ull));
    t += "e" + std::to_string(static_cast<int>(rng() % 61) - 30);
    texts.push_back(t);
  }
  for (const auto& t : texts) {
    auto v = parse_json_value(t);
    ASSERT_TRUE(v) << t;
    double want = std::strtod(t.c_str(), nullptr);
    EXPECT_EQ(std::signbit(v->as_f64()), std::signbit(want)) << t;
    EXPECT_EQ(v->as_f64(), want) << t;
  }
}

// The numbers whose float does not write back as written are told, wherever they stand and
// whichever of the reader's paths reads them; those a float keeps (in any spelling) are not.
TEST(JsonReader, NumbersAFloatDoesNotKeepAreNoted) {
  struct Case {
    const char* number;
    const char* taken;  // what the float writes back as, for one not kept; empty: kept
  };
  const Case cases[] = {
      {"1", ""},
      {"1.5", ""},
      {"1e10", ""},
      {"0.1", ""},
      {"-0.0", ""},
      {"1.50000000000000000000", ""},
      {"12345678901234567890", ""},  // an integer within 64 bits
      {"-9223372036854775808", ""},
      {"123456789012345.6", ""},
      {"74048628.8106746e9", ""},  // its float's exact value has more digits
      {"5e-324", ""},
      {"1.7976931348623157e308", ""},
      {"123456789012345678901", "1.2345678901234568e+20"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"0.1000000000000000055511", "0.1"},
      {"3.0000000000000001", "3.0"},
      {"9007199254740993.0", "9007199254740992.0"},
      {"1e-400", "0.0"},
      {"-2e-400", "-0.0"},
      {"4.9e-324", "5e-324"},
  };
  for (const auto& c : cases) {
    const std::string n = c.number;
    const bool kept = !*c.taken;
    if (!kept) EXPECT_EQ(float_text(n), c.taken) << n;
    for (const std::string& doc : {n, "[" + n + "]", "[1," + n + ",2]", R"({"a":{"b":[)" + n + R"(]},"c":true})",
                                   "[ " + n + " ]", R"({"a" : )" + n + "}"}) {
      std::vector<std::string_view> inexact;
      auto v = parse_json_value(doc, inexact);
      ASSERT_TRUE(v) << doc;
      EXPECT_EQ(inexact, kept ? std::vector<std::string_view>{} : std::vector<std::string_view>{n}) << doc;
      if (!kept) EXPECT_EQ(inexact[0].data() - doc.data(), static_cast<std::ptrdiff_t>(doc.find(n))) << doc;
    }
  }
  // The quick judgement of short numbers agrees with writing each float back.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 3000; ++i) {
    std::string t = std::to_string(rng() % 100000000) + "." + std::to_string(rng() % (i % 2 ? 10000000 : 10000000000000ull));
    if (i % 3) t += "e" + std::to_string(static_cast<int>(rng() % 601) - 300);
    std::vector<std::string_view> inexact;
    const std::string doc = "[" + t + "]";
    ASSERT_TRUE(parse_json_value(doc, inexact)) << t;
    EXPECT_EQ(inexact.empty(), number_exact(t)) << t;
  }
  // Without a list nothing is looked at, and a refused number is refused as before.
  std::vector<std::string_view> inexact;
  EXPECT_FALSE(parse_json_value("[1e400]", inexact));
  EXPECT_TRUE(inexact.empty());
}

TEST(JsonReader, NestingBudgetAllows127Containers) {
  EXPECT_EQ(parse_error(nested(127)), "ok");
  EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  std::string objs;
  for (int i = 0; i < 128; ++i) objs += "{\"a\":";
  EXPECT_EQ(parse_error(objs), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, ErrorTextsCarryLineAndColumn) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {" \t\r\n[1] \n\t", "ok"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"[1]\n\n  x", "trailing characters at line 3 column 3"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 4"},
      {"{\"a\":\n", "EOF while parsing a value at line 2 column 1"},
      {"\"abc", "EOF while parsing a value at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"\f1", "expected value at line 1 column 1"},  // form feed is not white space
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"01", "trailing characters at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 4"},
      {"nul1", "expected ident at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonReader, SkipValueHasNoDepthLimit) {
  std::string deep = "[" + nested(5000) + ",{\"k\":[true,null,\"s\\n\",-1.5e3]}] 7";
  JsonReader r(deep);
  ASSERT_TRUE(r.skip_value());
  auto n = r.read_u64();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 7u);
  for (std::string_view bad : {"[1,]", "{\"a\" 1}", "[}", "[1"}) {
    JsonReader b(bad);
    EXPECT_FALSE(b.skip_value()) << bad;
  }
}

TEST(JsonReader, NumberTypeErrors) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 1"},
      {"1.5", "invalid type: floating point `1.5`, expected u64 at line 1 column 1"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 1"},
      {"\"7\"", "invalid type: string \"7\", expected u64 at line 1 column 1"},
      {"null", "invalid type: null, expected u64 at line 1 column 1"},
      {"[]", "invalid type: sequence, expected u64 at line 1 column 1"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    auto v = r.read_u64();
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().to_string(), c.error);
  }
  JsonReader r32("4294967296");
  EXPECT_EQ(r32.read_u32().error().message, "invalid value: integer `4294967296`, expected u32");
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  write_json_string(out, "q\"b\\t\t\x01\x1f\x7f/\xC3\xA9\b\f\n\r");
  EXPECT_EQ(out, "\"q\\\"b\\\\t\\t\\u0001\\u001f\x7f/\xC3\xA9\\b\\f\\n\\r\"");
}

// A writer makes room once for each token it writes; one started at a byte of room must still
// grow through every token, an escape-only text most of all, and write what the free writers do.
TEST(JsonWriter, GrowsThroughEveryTokenAndWritesAsTheFreeWriters) {
  std::mt19937_64 rng(11);
  std::string control(300, '\x01'), mixed;
  for (int i = 0; i < 500; ++i) mixed.push_back(static_cast<char>(rng() % 128));
  std::vector<std::string> texts = {"", "plain", control, mixed, std::string(40, '"') + "x"};
  // An escape in the last eight bytes of a run, after a run of every length.
  for (std::size_t n = 0; n < 24; ++n) texts.push_back(std::string(n, 'a') + "\n" + std::string(n % 7, 'b'));
  const double doubles[] = {0.1, -1e-300, 1.7976931348623157e308, 123456.789, std::nan("")};
  const float floats[] = {0.1f, -3.4028235e38f, 1e-6f, 1e13f, -0.0f};
  // Every digit count, at both of its ends.
  std::vector<std::int64_t> ints = {0, -1, INT64_MIN, INT64_MAX};
  std::int64_t p = 1;
  for (int digits = 1; digits <= 18; ++digits) {
    p *= 10;
    for (std::int64_t i : {p - 1, p, -p, 1 - p}) ints.push_back(i);
  }

  JsonWriter w(1);
  std::string expect = "[";
  auto comma = [&] {
    if (expect.size() > 1) expect += ',';
  };
  w.begin_array();
  for (const auto& t : texts) {
    w.string(t);
    comma();
    write_json_string(expect, t);
    w.key(t);
    w.begin_object();
    w.end_object();
    comma();
    write_json_string(expect, t);
    expect += ":{}";
  }
  for (double d : doubles) {
    w.f64(d);
    comma();
    format_json_float(expect, d);
  }
  for (float f : floats) {
    w.f32(f);
    comma();
    format_json_float32(expect, f);
  }
  for (std::int64_t i : ints) {
    w.i64(i);
    comma();
    expect += std::to_string(i);
  }
  w.u64(UINT64_MAX);
  w.boolean(false);
  w.null();
  w.raw_open("{\"k\":");
  w.raw("[]");
  w.end_object();
  w.end_array();
  expect += ",18446744073709551615,false,null,{\"k\":[]}]";
  EXPECT_EQ(w.view(), expect);
  EXPECT_EQ(std::move(w).take(), expect);
}

TEST(JsonStrings, EscapesAndFaultsAtEveryOffsetOfALongRun) {
  // Plain bytes are taken eight at a time: put the byte that stops them at each offset.
  struct Special {
    std::string_view raw, written;
  };
  const Special specials[] = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x01", "\\u0001"}, {"\x1f", "\\u001f"},
                              {"\xC3\xA9", "\xC3\xA9"}, {"\x7f", "\x7f"}};
  for (std::size_t i = 0; i < 20; ++i) {
    const std::string head(i, 'a'), tail(9, 'b');
    for (const auto& sp : specials) {
      std::string text = head + std::string(sp.raw) + tail;
      std::string out;
      write_json_string(out, text);
      EXPECT_EQ(out, "\"" + head + std::string(sp.written) + tail + "\"") << i;
      auto back = parse_json_value(out);
      ASSERT_TRUE(back) << out;
      EXPECT_EQ(back->as_string(), text);
    }
    EXPECT_EQ(parse_error("\"" + head + "\x01" + tail + "\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + std::to_string(i + 2));
    EXPECT_EQ(parse_error("\"" + head + "\xC3(" + tail + "\""),
              "invalid unicode code point at line 1 column " + std::to_string(i + 2));
    EXPECT_EQ(parse_error("\"" + head), "EOF while parsing a value at line 1 column " + std::to_string(i + 2));
  }
}

TEST(JsonWriter, FloatForms) {
  struct Case {
    double v;
    std::string_view text;
  };
  const Case cases[] = {
      {1.0, "1.0"},       {0.5, "0.5"},          {-2.25, "-2.25"},   {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},    {1.5e-7, "1.5e-7"},    {1e-5, "0.00001"},  {1.5e-6, "1.5e-6"},
      {0.1, "0.1"},       {123456.789, "123456.789"},                {0.0, "0.0"},
      {-0.0, "-0.0"},     {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"}, {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    format_json_float(out, c.v);
    EXPECT_EQ(out, c.text);
    if (std::isfinite(c.v)) {
      auto back = parse_json_value(out);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->number_as_double(), c.v) << out;
    }
  }
}

// Floats near the places where the shortest digits are hard to settle: short decimals and
// their neighbours, powers of two (whose gap below is half the gap above), exact halves,
// and the edges of the plain form. Each text must read back to its value, carry exactly the
// shortest digits, and be plain just for the decimal exponents of the plain form.
template <class F>
void check_shortest_forms(const std::vector<F>& values, int lo, int hi, void (*format)(std::string&, F)) {
  for (F v : values) {
    if (!std::isfinite(v)) continue;  // written null, as FloatForms shows
    std::string out;
    format(out, v);
    char sci[64];
    auto r = std::to_chars(sci, sci + sizeof sci - 1, v, std::chars_format::scientific);
    *r.ptr = '\0';
    std::string_view s(sci, r.ptr - sci);
    std::string digits;
    for (char c : s.substr(0, s.find('e')))
      if (c >= '0' && c <= '9') digits += c;
    int exp = std::atoi(sci + s.find('e') + 1);
    std::string got;
    for (char c : out.substr(0, out.find('e')))
      if (c >= '0' && c <= '9') got += c;
    got.erase(0, std::min(got.find_first_not_of('0'), got.size()));
    if (got.find_first_not_of('0') != std::string::npos) got.erase(got.find_last_not_of('0') + 1);
    if (got.empty()) got = "0";
    EXPECT_EQ(got, digits) << out;
    EXPECT_EQ(out.find('e') == std::string::npos, exp >= lo && exp <= hi) << out;
    F back{};
    std::from_chars(out.data(), out.data() + out.size(), back);
    EXPECT_EQ(back, v) << out;
  }
}

TEST(JsonWriter, FloatShortestDigitsAtTheEdges) {
  std::mt19937_64 rng(5);
  std::vector<double> d;
  std::vector<float> f;
  for (int i = 0; i < 4000; ++i) {
    double base = static_cast<double>(rng() % 100000) / std::pow(10.0, static_cast<int>(rng() % 22));
    for (double x : {base, std::nextafter(base, 0.0), std::nextafter(base, 1e300), -base}) d.push_back(x);
    float fb = static_cast<float>(rng() % 100000) / std::pow(10.0f, static_cast<int>(rng() % 12));
    for (float x : {fb, std::nextafter(fb, 0.0f), std::nextafter(fb, 1e30f), -fb}) f.push_back(x);
    d.push_back(std::bit_cast<double>(rng()));
    f.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(rng())));
    d.push_back(std::ldexp(static_cast<double>(rng() % 4096) + 0.5, -static_cast<int>(rng() % 40)));
    f.push_back(std::ldexp(static_cast<float>(rng() % 4096) + 0.5f, -static_cast<int>(rng() % 30)));
  }
  for (int e = -80; e <= 60; ++e) {
    double p = std::ldexp(1.0, e);
    for (double x : {p, std::nextafter(p, 0.0), std::nextafter(p, 1e300), 3 * p}) d.push_back(x);
    float q = std::ldexp(1.0f, e);
    for (float x : {q, std::nextafter(q, 0.0f), std::nextafter(q, 1e30f), 3 * q}) f.push_back(x);
  }
  for (double x : {1e-5, std::nextafter(1e-5, 0.0), 9999999999999998.0, 1e16, 9007199254740991.0, 3.25, 0.125})
    d.push_back(x);
  for (float x : {1e-6f, std::nextafter(1e-6f, 0.0f), 999999995904.0f, 1e13f, 16777216.0f, 0.1f, 0.3f, 1.0000001f})
    f.push_back(x);
  check_shortest_forms<double>(d, -5, 15, format_json_float);
  check_shortest_forms<float>(f, -6, 12, format_json_float32);
}

TEST(JsonWriter, CompactValuesRoundTrip) {
  const char* doc = R"({"a":[1,-2,3.5,"x",true,false,null,{}],"b":{"c":[]},"d":-9223372036854775808})";
  auto v = parse_json_value(doc);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), doc);
}
