#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "tarvik-values/catalog/records.hpp"
#include "tarvik-values/conversion_notes.hpp"
#include "tarvik-values/datetime.hpp"
#include "tarvik-values/decode_row_into.hpp"
#include "tarvik-values/value.hpp"
#include "tarvik-values/vector.hpp"

using namespace tarvik;

namespace {

Value num(std::string_view t) { return Value::numeric(*Numeric::parse(t)); }
Value txt(std::string s) { return Value::text(std::move(s)); }
Value js(std::string_view t) { return Value::json(*parse_json_value(t)); }
Value vec(std::vector<float> v) { return Value::vector(std::move(v)); }
const double kNaN = std::nan("");

std::string stored(const Value& v) {
  std::vector<Value> row{v};
  std::string s = encode_row(row);
  return s.substr(1, s.size() - 2);
}

std::string cast_str(const Value& v, DataType t) {
  auto r = v.cast(t);
  if (!r) return r.error().code + " " + r.error().message;
  return std::string(r->kind_name()) + ":" + r->to_text();
}

std::string cmp_str(const Value& a, const Value& b) {
  auto r = a.compare(b);
  if (!r) return r.error().code + " " + r.error().message;
  if (!*r) return "unknown";
  return **r < 0 ? "less" : **r > 0 ? "greater" : "equal";
}

}  // namespace

TEST(Value, StoredForms) {
  struct Case {
    Value v;
    std::string_view form;
  };
  const Case cases[] = {
      {Value(), R"("Null")"},
      {Value::boolean(true), R"({"Bool":true})"},
      {Value::integer(-42), R"({"Int":-42})"},
      {Value::integer(INT64_MIN), R"({"Int":-9223372036854775808})"},
      {Value::real(0.5), R"({"Float":0.5})"},
      {Value::real(3.0), R"({"Float":3.0})"},
      {Value::real(1e16), R"({"Float":1e+16})"},
      {Value::real(kNaN), R"({"Float":null})"},
      {Value::real(-HUGE_VAL), R"({"Float":"-inf"})"},
      {Value::real(HUGE_VAL), R"({"Float":"inf"})"},
      {num("-12.05"), R"({"Numeric":"-12.05"})"},
      {num("1"), R"({"Numeric":"1"})"},
      {txt("x\ny\"z\x01"), R"({"Text":"x\ny\"z\u0001"})"},
      {Value::date(19723), R"({"Date":19723})"},
      {Value::timestamp(1704067200000000), R"({"Timestamp":1704067200000000})"},
      {js(R"({"b":1,"a":[1,2.5,null]})"), R"({"Json":{"a":[1,2.5,null],"b":1}})"},
      {vec({1.0f, 0.25f, -3.0f, 0.1f, 1e-6f, 1e12f, 1e13f}), R"({"Vector":[1.0,0.25,-3.0,0.1,0.000001,1000000000000.0,1e+13]})"},
      {Value::geometry(GeoValue{"\x01\x02", 0, false}), R"({"Geometry":"0102"})"},
      {Value::geometry(GeoValue{"\x01\xff", 0, true}), R"({"Geometry":"G:01FF"})"},
  };
  std::vector<Value> row;
  for (const auto& c : cases) {
    EXPECT_EQ(stored(c.v), c.form);
    row.push_back(c.v);
  }
  // The whole row reads back to the same values (NaN as NaN; the infinities as themselves).
  auto back = decode_row(encode_row(row));
  ASSERT_TRUE(back) << back.error().to_string();
  ASSERT_EQ(back->size(), row.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i].kind() == Value::Kind::Float && std::isnan(row[i].as_float())) {
      EXPECT_TRUE(std::isnan((*back)[i].as_float()));
      continue;
    }
    EXPECT_EQ((*back)[i], row[i]) << i;
  }
}

TEST(Value, StoredFormErrors) {
  struct Case {
    std::string_view text, error;
  };
  const Case cases[] = {
      {R"([null])", "expected value at line 1 column 2"},
      {R"(["Int"])", "invalid type: unit variant, expected newtype variant at line 1 column 7"},
      {R"([{"Integer":1}])", "unknown variant `Integer`, expected one of `Null`, `Bool`, `Int`, `Float`, `Numeric`, "
                             "`Text`, `Date`, `Timestamp`, `Json`, `Vector`, `Geometry` at line 1 column 13"},
      {R"([{"Int":1,"Text":"a"}])", "expected value at line 1 column 10"},
      {R"([{"Numeric":"1x"}])", "invalid value: invalid input for numeric: \"1x\" at line 1 column 13"},
      {R"([{"Date":4294967296}])", "invalid value: integer `4294967296`, expected i32 at line 1 column 10"},
      {R"([{"Int":1}] [])", "trailing characters at line 1 column 13"},
      {R"([{"Float":"infinity"}])", "invalid value: string \"infinity\", expected a float or \"inf\" or \"-inf\" at line 1 column 21"},
  };
  for (const auto& c : cases) {
    auto r = decode_row(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

// Rows read in the form they are written are read by a shortcut; the same rows spelled
// otherwise (here with a space after the opening bracket) take the general reading. Both
// must give the same values, or the same fault at the same place.
TEST(Value, StoredRowsReadAlikeInEverySpelling) {
  auto row_text = [](std::string_view cells) { return "[" + std::string(cells) + "]"; };
  auto spaced = [](const std::string& row) { return "[ " + row.substr(1); };
  // More elements than are read aside before the vector is made, a null among them, and
  // optionally a bad last element.
  auto long_vector = [](int n, std::string_view last) {
    std::string v = R"({"Vector":[)";
    for (int i = 0; i < n; ++i) v += (i ? "," : "") + (i == n - 3 ? std::string("null") : std::to_string(i) + ".5");
    if (!last.empty()) v += "," + std::string(last);
    return v + "]}";
  };
  auto deep = [](int depth, std::size_t pad) {
    return R"({"Json":)" + std::string(depth, '[') + "\"" + std::string(pad, 'x') + "\"" + std::string(depth, ']') + "}";
  };
  const std::string cells[] = {
      R"({"Int":0},{"Int":-0},{"Int":123456789012345678},{"Int":-9223372036854775808})",
      R"({"Int":01})",
      R"({"Int":1.5})",
      R"({"Float":-0},{"Float":-0.0},{"Float":1e2},{"Float":0.1},{"Float":12345678901234567890.5},{"Float":null})",
      R"({"Float":1.})",
      R"({"Text":"plain"},{"Text":"a\"b\\c\/d\n\t"},{"Text":"caf\u00e9 \ud83d\ude00"},{"Text":"caf)" "\xC3\xA9" R"("})",
      R"({"Text":"bad \x"})",
      R"({"Text":"bad )" "\xC3(" R"("})",
      R"({"Numeric":"-12.50"},{"Numeric":"1e3"},{"Numeric":"12345678901234567890.1"})",
      R"({"Numeric":"1x"})",
      R"({"Date":-2147483648},{"Date":2147483648})",
      R"({"Bool":true},{"Bool":false},"Null",{"Null":null})",
      R"({"Vector":[]},{"Vector":[1,-0.5,null,3e-2]})",
      R"({"Vector":[1,]})",
      R"({"Json":{"b":[1,{"c":null}],"a":"x"}},{"Json":" s"},{"Json":[1 , 2]})",
      R"({"Json":{"a":1)",
      deep(125, 0),
      deep(125, 10),
      deep(126, 0),
      R"({"Geometry":"0101000000000000000000F03F0000000000000040"})",
      // Digit runs across eight-byte steps, and numbers just past what the quick reading takes.
      R"({"Int":12345678},{"Int":-123456789012345678},{"Timestamp":1704067200123456},{"Date":-20000000})",
      R"({"Int":1234567890123456789})",
      R"({"Float":12345678.125},{"Float":-0.000000012},{"Float":123456789.123456789},{"Float":0.123456789012345678})",
      // Texts whose escapes, UTF-8 and faults come after runs longer than eight bytes.
      R"({"Text":"a long plain run, then "quotes" and \ more after them"},{"Text":"	
 and é late"})",
      R"({"Text":"sixteen bytes in, caf)" "\xC3\xA9" R"(, then on and on"})",
      R"({"Text":"0123456789abcdef)" "\x01" R"("})",
      R"({"Text":"0123456789abcdef)" "\xC3(" R"("})",
      R"({"Text":"0123456789abcdef\q"})",
      // Numbers read from one eight-byte load a side, and the ones just past that reading.
      R"({"Float":1234567.1234567},{"Float":-7654321},{"Float":0.0000001},{"Float":-0.5},{"Int":0},{"Int":0})",
      R"({"Vector":[0.001,-3.75,42.0,7.5,1234567.5,12345678.5,0.12345678,-0]},{"Int":0},{"Int":0})",
      R"({"Float":1.2345678901234567890},{"Float":1.23456789012345},{"Float":9007199254.740993},{"Int":0})",
      R"({"Float":01.5},{"Int":0},{"Int":0})",
      R"({"Float":1.5e3},{"Int":0},{"Int":0})",
      R"({"Float":-1.5E3},{"Int":0},{"Int":0})",
      R"({"Float":5.e1},{"Int":0},{"Int":0})",
      R"({"Float":1.2.3},{"Int":0},{"Int":0})",
      R"({"Numeric":"007.50"},{"Numeric":"-0"},{"Numeric":"-0.000"},{"Numeric":"1234567.1234567"},{"Int":0},{"Int":0})",
      R"({"Numeric":"12345678.5"},{"Numeric":"1.12345678"},{"Numeric":"-7654321"},{"Int":0},{"Int":0})",
      R"({"Numeric":".5"},{"Int":0},{"Int":0})",
      R"({"Numeric":"5."},{"Int":0},{"Int":0})",
      R"({"Numeric":"1.5e2"},{"Int":0},{"Int":0})",
      R"({"Numeric":"1.2.3"},{"Int":0},{"Int":0})",
      R"({"Numeric":"--1"},{"Int":0},{"Int":0})",
      // Tags that share a first letter with a kind.
      R"({"Tim":1})",
      R"({"Texts":"a"})",
      R"({"Numeric":1})",
      R"({"I":1})",
      long_vector(40, ""),
      long_vector(33, "1."),
      // JSON cells built while scanned, and the ones left to the general reader: names out of
      // order, repeated or escaped, white space, exponents, long numbers, deep nesting.
      R"({"Json":{"a":[true,false,null,[]],"b":-0,"c":-0.25,"d":"x","e":{},"f":{"g":[{"h":1}]}}})",
      R"({"Json":true},{"Json":null},{"Json":-12},{"Json":123456789012345678},{"Json":0.1},{"Json":""})",
      R"({"Json":["caf\u00e9","a\nb","caf)" "\xC3\xA9" R"(",""]},{"Json":{"":1,"a":2}})",
      R"({"Json":{"b":1,"a":2}},{"Json":{"a":1,"a":2}},{"Json":{"a\"":1,"a":2}},{"Json":{"a" :1}})",
      R"({"Json":[1e2,1.5E-3,1234567890123456789,18446744073709551616,-9223372036854775808,0.12345678901234567890]})",
      R"({"Json":[[[[[[[[[["deep"]]]]]]]]]]},{"Json":{"a":{"b":{"c":{"d":{"e":{"f":{"g":{"h":{}}}}}}}}}})",
      R"({"Json":[1,]})",
      R"({"Json":{"a":1,}})",
      R"({"Json":{"a"1}})",
      R"({"Json":[tru]})",
      R"({"Json":[-]})",
      R"({"Json":[01]})",
      R"({"Json":["a)" "\x01" R"("]})",
      R"({"Json":["bad \x"]})",
      R"({"Json":{"a":1})",
      // Spellings the writer never makes of the value they read to, each one byte away from
      // one it does make: they are built, not kept as text.
      R"({"Json":[-0]},{"Json":{"a":-0}},{"Json":"\/"},{"Json":[1.0]},{"Json":[1,-01]})",
      R"({"Json":{"a":1,"b":{"b":1,"a":2}}},{"Json":{"ab":1,"a":2}},{"Json":{"a":1,"a":1}})",
      R"({"Json":{")" "\xC3\xA9" R"(":1,"z":2}},{"Json":{"z":1,")" "\xC3\xA9" R"(":2}},{"Json":{"":1,"":2}})",
      R"({"Json":[123456789012345678,-123456789012345678,1234567890123456789,-1234567890123456789]})",
      R"({"Json":{"a":[],"b":{},"c":[{}],"d":[[],[1]]}},{"Json":[true ]},{"Json":[nul]})",
  };
  // Rows cut short, whose digits run to the very end.
  const std::string cut[] = {R"([{"Float":12)", R"([{"Float":1.25)", R"([{"Vector":[1.5,2)", R"([{"Numeric":"1.5)",
                             R"([{"Int":7)", R"([{"Float":1.5})"};
  std::vector<std::string> rows;
  for (const auto& c : cells) rows.push_back(row_text(c));
  rows.insert(rows.end(), std::begin(cut), std::end(cut));
  for (const std::string& row : rows) {
    auto quick = decode_row(row);
    auto general = decode_row(spaced(row));
    ASSERT_EQ(quick.has_value(), general.has_value()) << row;
    if (!quick) {
      // One byte further on in the spaced text.
      JsonError e = general.error();
      --e.column;
      EXPECT_EQ(quick.error().to_string(), e.to_string()) << row;
      continue;
    }
    EXPECT_EQ(encode_row(*quick), encode_row(*general)) << row;
    ASSERT_EQ(quick->size(), general->size());
    for (std::size_t i = 0; i < quick->size(); ++i) {
      const Value &a = (*quick)[i], &b = (*general)[i];
      if (a.kind() == Value::Kind::Float && std::isnan(a.as_float())) {
        EXPECT_TRUE(std::isnan(b.as_float()));
      } else if (a.kind() == Value::Kind::Vector) {
        // NaN elements: compared by their bits.
        ASSERT_EQ(b.kind(), Value::Kind::Vector);
        ASSERT_EQ(a.as_vector().size(), b.as_vector().size());
        EXPECT_EQ(std::memcmp(a.as_vector().data(), b.as_vector().data(), a.as_vector().size() * sizeof(float)), 0) << row;
      } else {
        EXPECT_EQ(a, b) << row << " cell " << i;
      }
      if (a.kind() == Value::Kind::Float) {
        EXPECT_EQ(std::signbit(a.as_float()), std::signbit(b.as_float())) << row;
      }
      if (a.kind() == Value::Kind::Json) {
        EXPECT_EQ(a.to_text(), b.to_text()) << row;
        EXPECT_EQ(value_key_text(a), value_key_text(b)) << row;
        EXPECT_EQ(a.sort_cmp(b), std::weak_ordering::equivalent) << row;
      }
    }
    // A reader of one column (or of none) passes over the others: the one it reads comes as
    // the whole row has it, whatever the cells before it hold, and the row keeps its width.
    for (std::size_t want = 0; want <= quick->size(); ++want) {
      std::vector<bool> mask(quick->size(), false);
      if (want < mask.size()) mask[want] = true;
      std::vector<Value> some;
      ASSERT_TRUE(decode_row_into(row, some, &mask)) << row;
      ASSERT_EQ(some.size(), quick->size()) << row;
      if (want < mask.size())
        EXPECT_EQ(encode_row(std::span<const Value>(&some[want], 1)), encode_row(std::span<const Value>(&(*quick)[want], 1)))
            << row << " cell " << want;
    }
  }
  // Two containers of the row come before a stored JSON value; one nested as deep as a
  // request carries still reads, one level more does not.
  EXPECT_TRUE(decode_row(row_text(deep(127, 300))));
  auto too_deep = decode_row(row_text(deep(128, 300)));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().to_string(), "recursion limit exceeded at line 1 column 137");
}

// Writes once stored json cells as deep as a request carries (127 containers), two containers
// inside their row and inside their change record: both read back whole, while any other
// document still opens at most 127 containers.
TEST(Value, JsonCellsAsDeepAsARequestCarriesReadBack) {
  auto nested = [](int depth) { return std::string(depth, '[') + "\"x\"" + std::string(depth, ']'); };
  for (int depth : {125, 126, 127}) {
    auto row = decode_row(R"([{"Int":1},{"Json":)" + nested(depth) + "}]");
    ASSERT_TRUE(row) << depth << ": " << row.error().to_string();
    EXPECT_EQ((*row)[1].to_text(), nested(depth));
    const std::string change =
        R"({"seq":1,"commit":1,"at":"t","table":"deep","op":"insert","new":{"id":1,"j":)" + nested(depth) + "}}";
    auto c = decode_change(change);
    ASSERT_TRUE(c) << depth << ": " << c.error().to_string();
    EXPECT_EQ(c->new_row->find("j")->dump(), nested(depth));
    EXPECT_TRUE(Change::from_json(change)) << depth;
  }
  EXPECT_TRUE(parse_json_value(nested(127)));
  EXPECT_FALSE(parse_json_value(nested(128)));
}

// A json cell read from a row in the writer's form is kept as its text: it must act in every
// way like the same value built as a structure, copies included, and its structure may be
// asked for from several threads at once.
TEST(Value, JsonCellsReadAsTextActAsTheirValues) {
  const std::string doc = R"({"a":[true,false,null],"b":{"c":"caf)" "\xC3\xA9" R"(","d":-12},"e":""})";
  auto row = decode_row(R"([{"Json":)" + doc + R"(},{"Json":[1,2]},{"Json":[1,3]}])");
  ASSERT_TRUE(row) << row.error().to_string();
  const Value& cell = (*row)[0];
  const Value built = js(doc);
  EXPECT_EQ(cell.kind(), Value::Kind::Json);
  EXPECT_EQ(cell.kind_name(), "json");
  EXPECT_EQ(cell, built);
  EXPECT_EQ(built, cell);
  EXPECT_NE(cell, (*row)[1]);
  EXPECT_EQ(cell.to_text(), doc);
  EXPECT_EQ(cell.json_text(), doc);
  EXPECT_EQ(stored(cell), stored(built));
  EXPECT_EQ(value_key_text(cell), value_key_text(built));
  auto eq = cell.compare(built);
  ASSERT_TRUE(eq && *eq);
  EXPECT_EQ(**eq, std::strong_ordering::equal);
  // Between two cells kept as text, and against a built one, order goes by the text.
  auto lt = (*row)[1].compare((*row)[2]);
  ASSERT_TRUE(lt && *lt);
  EXPECT_EQ(**lt, std::strong_ordering::less);
  EXPECT_EQ((*row)[2].sort_cmp(js("[1,2]")), std::weak_ordering::greater);
  EXPECT_EQ(cell.as_json().find("b")->find("d")->as_i64(), -12);
  auto as_text = cell.cast(DataType::Text);
  ASSERT_TRUE(as_text);
  EXPECT_EQ(as_text->as_text(), doc);

  // Copies share the text; each asks for the structure first from its own thread.
  Value copies[4] = {cell, cell, cell, cell};
  const Value fresh = (*decode_row(R"([{"Json":)" + doc + "}]"))[0];
  std::vector<Value> more(4, fresh);
  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      if (more[i].as_json() == built.as_json() && copies[i].as_json() == built.as_json()) ++same;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(same.load(), 4);
  EXPECT_EQ(&more[0].as_json(), &more[3].as_json());
  Value moved = std::move(copies[0]);
  EXPECT_EQ(moved, built);
  copies[1] = Value::integer(1);
  EXPECT_EQ(copies[2], built);
}

TEST(Value, TextAndJsonForms) {
  struct Case {
    Value v;
    std::string_view text, json;
  };
  const std::string smallest = "0." + std::string(323, '0') + "5";
  const Case cases[] = {
      {Value(), "", "null"},
      {Value::real(100), "100", "100.0"},
      {Value::real(1e16), "10000000000000000", "1e+16"},
      {Value::real(1e20), "100000000000000000000", "1e+20"},
      // Past 2^53 the shortest digits, not the float's exact binary value.
      {Value::real(1e23), "100000000000000000000000", "1e+23"},
      {Value::real(-1e39), "-1000000000000000000000000000000000000000", "-1e+39"},
      {Value::real(5e-324), smallest, "5e-324"},
      {Value::real(1e-7), "0.0000001", "1e-7"},
      {Value::real(-0.0), "-0", "-0.0"},
      {Value::real(kNaN), "NaN", "null"},
      {Value::real(HUGE_VAL), "inf", "null"},
      {Value::real(-HUGE_VAL), "-inf", "null"},
      {num("0.1"), "0.1", "\"0.1\""},
      {Value::date(-1), "1969-12-31", "\"1969-12-31\""},
      {Value::timestamp(1704103200500000), "2024-01-01T10:00:00.500Z", "\"2024-01-01T10:00:00.500Z\""},
      {js(R"({"b":[1,2.5],"a":"x"})"), R"({"a":"x","b":[1,2.5]})", R"({"a":"x","b":[1,2.5]})"},
      {vec({1, 2.5f, -3}), "[1,2.5,-3]", "\"[1,2.5,-3]\""},
      {vec({1e30f}), "[1000000000000000000000000000000]", "\"[1000000000000000000000000000000]\""},
      {vec({0.1f}), "[0.1]", "\"[0.1]\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.to_text(), c.text);
    EXPECT_EQ(c.v.to_json().dump(), c.json) << c.text;
  }
  struct In {
    std::string_view json;
    Value::Kind kind;
  };
  const In ins[] = {{"9223372036854775807", Value::Kind::Int}, {"9223372036854775808", Value::Kind::Float},
                    {"1.0", Value::Kind::Float},                {"-1", Value::Kind::Int},
                    {"\"2024-01-01\"", Value::Kind::Text},      {"[1,2]", Value::Kind::Json},
                    {"{}", Value::Kind::Json},                  {"null", Value::Kind::Null}};
  for (const auto& i : ins) EXPECT_EQ(Value::from_json(*parse_json_value(i.json)).kind(), i.kind) << i.json;
}

TEST(Value, Casts) {
  struct Case {
    Value v;
    DataType t;
    std::string_view out;
  };
  const Case cases[] = {
      {txt(" TRUE "), DataType::Bool, "bool:true"},
      {txt("Yes"), DataType::Bool, "bool:true"},
      {txt("off"), DataType::Bool, "bool:false"},
      {txt(" y"), DataType::Bool, "22P02 invalid input for bool: \" y\""},
      {txt("2"), DataType::Bool, "22P02 invalid input for bool: \"2\""},
      {txt(""), DataType::Bool, "22P02 invalid input for bool: \"\""},
      {txt(" 42 "), DataType::Int, "int:42"},
      {txt("-9223372036854775808"), DataType::Int, "int:-9223372036854775808"},
      {txt("4.0"), DataType::Int, "22P02 invalid input for int: \"4.0\""},
      {txt("1e3"), DataType::Int, "22P02 invalid input for int: \"1e3\""},
      {txt("0x10"), DataType::Int, "22P02 invalid input for int: \"0x10\""},
      {txt("42abc"), DataType::Int, "22P02 invalid input for int: \"42abc\""},
      {txt("9223372036854775808"), DataType::Int, "22P02 invalid input for int: \"9223372036854775808\""},
      {txt(" 1e3 "), DataType::Float, "float:1000"},
      {txt("Infinity"), DataType::Float, "float:inf"},
      {txt("-NaN"), DataType::Float, "float:NaN"},
      {txt("1e400"), DataType::Float, "float:inf"},
      {txt("1e-400"), DataType::Float, "float:0"},
      {txt(".5"), DataType::Float, "float:0.5"},
      {txt("."), DataType::Float, "22P02 invalid input for float: \".\""},
      {txt("1e"), DataType::Float, "22P02 invalid input for float: \"1e\""},
      {Value::real(3.0), DataType::Int, "int:3"},
      {Value::real(2.5), DataType::Int, "22003 2.5 is not a whole number in range for int"},
      {Value::real(-9223372036854775808.0), DataType::Int, "int:-9223372036854775808"},
      {Value::real(9223372036854775808.0), DataType::Int, "22003 9223372036854776000 is not a whole number in range for int"},
      {Value::real(kNaN), DataType::Int, "22003 NaN is not a whole number in range for int"},
      {Value::real(0.1), DataType::Numeric, "numeric:0.1"},
      {Value::real(kNaN), DataType::Numeric, "22003 numeric cannot hold NaN"},
      {num("2.5"), DataType::Int, "int:3"},
      {num("-2.5"), DataType::Int, "int:-3"},
      {num("9223372036854775807.5"), DataType::Int, "22003 9223372036854775807.5 is out of range for int"},
      {Value::integer(1), DataType::Bool, "42804 cannot use a int value as bool"},
      {Value::boolean(true), DataType::Int, "42804 cannot use a bool value as int"},
      {Value::date(0), DataType::Int, "42804 cannot use a date value as int"},
      {Value::integer(0), DataType::Timestamp, "42804 cannot use a int value as timestamp"},
      {Value::geometry(GeoValue{"\x01", 0, true}), DataType::Vector, "42804 cannot use a geography value as vector"},
      {js(R"("abc")"), DataType::Text, "text:abc"},
      {js(R"({"a":1})"), DataType::Text, "text:{\"a\":1}"},
      {js("[1,2]"), DataType::Vector, "vector:[1,2]"},
      {js(R"({"a":1})"), DataType::Vector, "42804 cannot use a json value as vector"},
      {js(R"([[1]])"), DataType::Vector, "22P02 invalid input syntax for type vector: \"[[1]]\""},
      {vec({0.1f}), DataType::Json, "json:[0.10000000149011612]"},
      {vec({0.1f}), DataType::Text, "text:[0.1]"},
      {Value::date(-1), DataType::Timestamp, "timestamp:1969-12-31T00:00:00Z"},
      {Value::date(INT32_MIN), DataType::Timestamp, "22007 timestamp out of range"},
      {Value::timestamp(-1), DataType::Date, "date:1969-12-31"},
      {txt("[1,2]"), DataType::Json, "json:[1,2]"},
      {txt("{\"a\":"), DataType::Json, "22P02 invalid input for json: EOF while parsing a value at line 1 column 6"},
      {Value::integer(5), DataType::Json, "json:5"},
      {Value::geometry(GeoValue{"\x01", 4326, true}), DataType::Geometry, "geometry:01"},
      {Value(), DataType::Int, "null:"},
  };
  for (const auto& c : cases) EXPECT_EQ(cast_str(c.v, c.t), c.out) << c.v.to_text() << " as " << type_name(c.t);
}

// A float whose digits a numeric cannot hold all is rounded, and the statement is told.
TEST(Value, FloatToNumericNamesWhatItRounds) {
  struct Case {
    double f;
    std::string_view out, note;
  };
  const Case cases[] = {
      {1e-20, "numeric:0",
       "the float 0.00000000000000000001 read as a numeric has more digits after the point than the 18 a numeric "
       "holds: it is taken as 0"},
      {1.2345678901234568e-5, "numeric:0.000012345678901235",
       "the float 0.000012345678901234568 read as a numeric has more digits after the point than the 18 a numeric "
       "holds: it is taken as 0.000012345678901235"},
      {0.1, "numeric:0.1", ""},
      {1e23, "numeric:100000000000000000000000", ""},
  };
  for (const auto& c : cases) {
    ConversionNotes notes;
    EXPECT_EQ(cast_str(Value::real(c.f), DataType::Numeric), c.out) << c.f;
    EXPECT_EQ(notes.notes(), c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(c.note)})
        << c.f;
  }
}

// A text cast to json names each number its float does not keep, within a statement's scope
// only; the value is the same either way.
TEST(Value, TextToJsonNamesTheNumbersItsFloatsDoNotKeep) {
  struct Case {
    std::string_view text, json;
    std::vector<std::string> notes;
  };
  const auto lost = [](std::string_view n, std::string_view taken) {
    return "the text read as json holds the number " + std::string(n) +
           ", which a 64-bit float does not keep: it is taken as " + std::string(taken);
  };
  const Case cases[] = {
      {R"([1, 1.5, 1e10, 0.1, 18446744073709551615, "1e-400"])", R"([1,1.5,10000000000.0,0.1,18446744073709551615,"1e-400"])", {}},
      {"18446744073709551616", "1.8446744073709552e+19", {lost("18446744073709551616", "1.8446744073709552e+19")}},
      {R"({"a":[1e-400,2.00000000000000000001]})", R"({"a":[0.0,2.0]})",
       {lost("1e-400", "0.0"), lost("2.00000000000000000001", "2.0")}},
  };
  for (const auto& c : cases) {
    const Value text = Value::text(std::string(c.text));
    {
      ConversionNotes notes;
      auto j = text.cast(DataType::Json);
      ASSERT_TRUE(j) << c.text;
      EXPECT_EQ(j->to_text(), c.json) << c.text;
      EXPECT_EQ(notes.notes(), c.notes) << c.text;
    }
    auto j = text.cast(DataType::Json);
    ASSERT_TRUE(j) << c.text;
    EXPECT_EQ(j->to_text(), c.json) << c.text;
  }
  ConversionNotes notes;
  EXPECT_FALSE(Value::text("[0.30000000000000000001, 1e400]").cast(DataType::Json));
  EXPECT_TRUE(notes.notes().empty());
}

TEST(Value, Compare) {
  struct Case {
    Value a, b;
    std::string_view out;
  };
  const Case cases[] = {
      {Value::integer(1), Value::real(1.0), "equal"},
      {Value::integer(1), num("1.0"), "equal"},
      {Value::real(0.1), num("0.1"), "equal"},
      // NaN equals NaN and is above every number; it never equals a number.
      {Value::real(kNaN), Value::real(1.0), "greater"},
      {Value::real(1.0), Value::real(kNaN), "less"},
      {Value::real(kNaN), Value::real(kNaN), "equal"},
      {Value::real(-0.0), Value::real(0.0), "equal"},
      {txt("2"), Value::integer(10), "less"},
      {txt("abc"), txt("abd"), "less"},
      {txt("ab"), txt("abc"), "less"},
      {txt("Z"), txt("a"), "less"},
      {Value::date(19723), Value::timestamp(19723LL * kMicrosPerDay), "equal"},
      {Value::date(INT32_MAX), Value::timestamp(INT64_MAX), "greater"},
      {Value::date(0), Value::integer(1), "42804 cannot compare date with int"},
      {Value::boolean(true), Value::integer(1), "42804 cannot compare bool with int"},
      {txt("t"), Value::boolean(true), "equal"},
      {txt("abc"), Value::integer(1), "22P02 invalid input for int: \"abc\""},
      {vec({1, 2}), vec({1, 2, 0}), "less"},
      {vec({2}), vec({1, 5}), "greater"},
      {js("1"), js("1.0"), "less"},
      {js(R"({"a":[1]})"), js(R"({"a":[1]})"), "equal"},
      {Value(), Value::integer(1), "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(cmp_str(c.a, c.b), c.out) << c.a.to_text() << " vs " << c.b.to_text();
}

TEST(Value, SortOrderIsAStrictWeakOrdering) {
  EXPECT_TRUE(Value().sort_cmp(Value::integer(5)) > 0);
  EXPECT_TRUE(Value().sort_cmp(Value()) == 0);
  EXPECT_TRUE(Value::real(kNaN).sort_cmp(Value::real(kNaN)) == 0);
  EXPECT_TRUE(Value::real(kNaN).sort_cmp(Value::integer(INT64_MAX)) > 0);
  EXPECT_TRUE(Value::integer(1).sort_cmp(Value::real(1.0)) == 0);
  // Exact across number kinds: 2^53 + 1 is above the float 2^53.
  EXPECT_TRUE(Value::integer(9007199254740993).sort_cmp(Value::real(9007199254740992.0)) > 0);
  EXPECT_TRUE(num("100000000000000000000").sort_cmp(num("99999999999999999999.999999999999999999")) > 0);

  // A mixed column: every triple must be consistent (no cycles), checked by brute force.
  std::vector<Value> vals = {Value(), Value::integer(10), Value::integer(9), Value::real(9.5), Value::real(kNaN),
                             Value::real(-0.0), num("9.25"), num("0"), txt("2"), txt("10"), txt("9"),
                             Value::boolean(true), Value::date(3), Value::timestamp(1), js("[1]"), js("1.0"),
                             vec({1, 2}), Value::real(1e300), Value::real(-HUGE_VAL), num("-1e-18")};
  auto less = [](const Value& a, const Value& b) { return a.sort_cmp(b) < 0; };
  for (const auto& a : vals)
    for (const auto& b : vals)
      for (const auto& c : vals) {
        ASSERT_FALSE(less(a, b) && less(b, a));
        if (less(a, b) && less(b, c)) {
          ASSERT_TRUE(less(a, c)) << a.to_text() << " " << b.to_text() << " " << c.to_text();
        }
        bool eab = !less(a, b) && !less(b, a), ebc = !less(b, c) && !less(c, b);
        if (eab && ebc) {
          ASSERT_TRUE(!less(a, c) && !less(c, a));
        }
      }
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) vals.push_back(vals[rng() % 20]);
  std::sort(vals.begin(), vals.end(), less);
  EXPECT_TRUE(std::is_sorted(vals.begin(), vals.end(), less));
}

TEST(Value, GroupingKeys) {
  struct Case {
    Value v;
    std::string_view key;
  };
  const Case cases[] = {
      {Value::integer(2), "i2"},
      {Value::real(2.0), "i2"},
      {num("2"), "i2"},
      {Value::real(-0.0), "i0"},
      {Value::real(0.5), "f0.5"},
      {num("0.5"), "f0.5"},
      {Value::real(9e15), "f9000000000000000"},
      {Value::real(kNaN), "fNaN"},
      {Value::real(-HUGE_VAL), "f-inf"},
      {txt("2"), "s2"},
      {Value(), "n"},
      {Value::boolean(false), "bfalse"},
      {Value::date(5), "d5"},
      {vec({1, 2}), "v[1,2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_key_text(c.v), c.key);
  // Decimals that differ beyond the 17th significant digit keep distinct keys.
  EXPECT_NE(value_key_text(num("0.123456789012345678")), value_key_text(num("0.123456789012345679")));
  EXPECT_NE(value_key_text(num("1.000000000000000001")), value_key_text(num("1")));
}
