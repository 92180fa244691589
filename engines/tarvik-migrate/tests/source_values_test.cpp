/*
 * Checks the conversions between the texts a source sends and the local values, in both
 * directions, each from a table of cases. Texts are read into a target kind, values are written as
 * texts and read back, and hex texts turn into SQLite blobs where the column is flagged. The last
 * test covers cells that a local kind cannot keep exactly: they travel as the source's own text,
 * and a replacement is worked out for the local table. Wanted values are mostly built by parsing,
 * so the tables compare values and not spellings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "sql/held_values.hpp"
#include "tarvik-json/number_text.hpp"
#include "sql/source_text.hpp"
#include "sqlite/sqlite_sql.hpp"
#include "tarvik-migrate/sql_source.hpp"
#include "tarvik-values/datetime.hpp"

using namespace tarvik;
using namespace tarvik::migrate;
using ::testing::HasSubstr;

namespace {

// These helpers take value() without a check, so they suit only texts that parse; a bad one ends
// the test at the helper and not at an expectation.
Value ts(std::string_view rfc3339) { return Value::timestamp(parse_timestamp(rfc3339).value()); }
Value day(std::string_view ymd) { return Value::date(parse_date(ymd).value()); }
Value num(std::string_view t) { return Value::numeric(Numeric::parse(t).value()); }
Value json_of(std::string_view t) { return Value::json(parse_json_value(t).value()); }

}  // namespace

// An absent text is SQL NULL and gives the null value whatever the target, while the text "null"
// for Json is parsed as a document.
TEST(SourceValues, TextsBecomeValuesOfTheirTarget) {
  struct Case {
    std::optional<std::string> text;
    Target target;
    Value want;
  };
  // A time without an offset counts as UTC, and one with an offset is moved to UTC: 12:30+05:30 is
  // 07:00Z, 12:30-05 is 17:30Z. A Date ignores the offset: 23:30-05:00 is already 2 May in UTC,
  // yet the wanted day is 1 May. Int takes "12.0" and "1.2e3" because their value is whole, not
  // because of how they are spelled.
  const Case cases[] = {
      {std::nullopt, Target::Int, Value()},
      {std::nullopt, Target::Json, Value()},
      {"-42", Target::Int, Value::integer(-42)},
      {"12.0", Target::Int, Value::integer(12)},  // a whole decimal
      {"1.2e3", Target::Int, Value::integer(1200)},
      {"2.5", Target::Float, Value::real(2.5)},
      {"-Infinity", Target::Float, Value::real(-HUGE_VAL)},
      {"12.50", Target::Numeric, num("12.5")},
      {"1", Target::Numeric, num("1")},
      {"1", Target::Bool, Value::boolean(true)},
      {"0", Target::Bool, Value::boolean(false)},
      {"TRUE", Target::Bool, Value::boolean(true)},
      {"f", Target::Bool, Value::boolean(false)},
      {" keep  spaces ", Target::Text, Value::text(" keep  spaces ")},
      {"{\"b\":1,\"a\":[true]}", Target::Json, json_of("{\"b\":1,\"a\":[true]}")},
      {"null", Target::Json, json_of("null")},
      // Time texts as SQLite's date functions write them, and the usual ISO 8601 variants.
      {"2024-05-01 12:30:00", Target::Timestamp, ts("2024-05-01T12:30:00Z")},
      {"2024-05-01 12:30", Target::Timestamp, ts("2024-05-01T12:30:00Z")},
      {"2024-05-01T12:30:00.123456Z", Target::Timestamp, ts("2024-05-01T12:30:00.123456Z")},
      {"2024-05-01 12:30:00.5", Target::Timestamp, ts("2024-05-01T12:30:00.5Z")},
      {"2024-05-01T12:30:00+02:00", Target::Timestamp, ts("2024-05-01T10:30:00Z")},
      {"2024-05-01T12:30:00+0200", Target::Timestamp, ts("2024-05-01T10:30:00Z")},
      {"2024-05-01T12:30:00-05", Target::Timestamp, ts("2024-05-01T17:30:00Z")},
      {"2024-05-01T12:30+05:30", Target::Timestamp, ts("2024-05-01T07:00:00Z")},
      {"2024-05-01", Target::Timestamp, ts("2024-05-01T00:00:00Z")},
      {"2024-05-01", Target::Date, day("2024-05-01")},
      {"2024-05-01 23:30:00-05:00", Target::Date, day("2024-05-01")},  // the day as written
      {"2024-05-01T01:00+03:00", Target::Date, day("2024-05-01")},
  };
  for (const Case& c : cases) {
    auto v = value_from_source_text(c.text, c.target);
    // ASSERT and not EXPECT, since the next line dereferences the result.
    ASSERT_TRUE(v) << c.text.value_or("<null>") << ": " << v.error();
    EXPECT_EQ(*v, c.want) << c.text.value_or("<null>");
  }
}

// The counterparts of the accepted forms: "12.5" has a fraction where "12.0" does not, twenty
// nines exceed the 64-bit maximum 9223372036854775807, and the offset "+2" has one digit where
// "-05" has two.
TEST(SourceValues, TextsThatDoNotFitFailWithTheReason) {
  struct Case {
    std::string text;
    Target target;
    std::string_view message;
  };
  const Case cases[] = {
      {"12.5", Target::Int, "int"},
      {"99999999999999999999", Target::Int, "int"},
      {"abc", Target::Numeric, "numeric"},
      {"2", Target::Bool, "bool"},
      {"yesterday", Target::Timestamp, "invalid timestamp"},
      {"2024-05-01T12:30:00+2", Target::Timestamp, "invalid timestamp"},
      {"2024-13-01", Target::Date, "invalid date"},
      {"{oops", Target::Json, "not JSON: "},
  };
  for (const Case& c : cases) {
    auto v = value_from_source_text(c.text, c.target);
    ASSERT_FALSE(v) << c.text;
    EXPECT_THAT(v.error(), HasSubstr(c.message)) << c.text;
  }
  // HasSubstr would accept the words anywhere; this pins them to the start of the message.
  EXPECT_THAT(value_from_source_text("{oops", Target::Json).error(), ::testing::StartsWith("not JSON: "));
}

// Pins the one spelling each value gets, then feeds that spelling back through
// value_from_source_text, so a change to either direction alone shows up here.
TEST(SourceValues, LocalValuesAsSourceTexts) {
  struct Case {
    Value v;
    std::optional<std::string> want;
  };
  // Spelling is normalised: -12.50 loses its trailing zero, 1e21 is written out without an
  // exponent, JSON loses its spaces and 12:30+02:00 becomes 10:30Z. A fraction of a second keeps
  // six digits, as in .000250. The 1969 case lies one second before the Unix epoch.
  const Case cases[] = {
      {Value(), std::nullopt},
      {Value::boolean(true), "true"},
      {Value::boolean(false), "false"},
      {Value::integer(-7), "-7"},
      {Value::real(2.0), "2"},
      {Value::real(0.1), "0.1"},
      {Value::real(1e21), "1000000000000000000000"},
      {Value::real(std::nan("")), "NaN"},
      {num("-12.50"), "-12.5"},
      {Value::text("x'y"), "x'y"},
      {day("2024-05-01"), "2024-05-01"},
      {ts("2024-05-01T12:30:00+02:00"), "2024-05-01T10:30:00Z"},
      {ts("2024-05-01T12:30:00.000250Z"), "2024-05-01T12:30:00.000250Z"},
      {ts("1969-12-31T23:59:59Z"), "1969-12-31T23:59:59Z"},
      {json_of("{\"a\": [1, \"x\"]}"), "{\"a\":[1,\"x\"]}"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_to_text(c.v), c.want) << c.v.to_text();
  // Every text form reads back as the same value.
  for (const Case& c : cases) {
    // NULL has no text to read back, and a Text value is its own text.
    if (!c.want || c.v.kind() == Value::Kind::Text) continue;
    // Kinds not named here fall through to Json, so a case of a new kind needs its own branch.
    const Target t = c.v.kind() == Value::Kind::Bool        ? Target::Bool
                     : c.v.kind() == Value::Kind::Int       ? Target::Int
                     : c.v.kind() == Value::Kind::Float     ? Target::Float
                     : c.v.kind() == Value::Kind::Numeric   ? Target::Numeric
                     : c.v.kind() == Value::Kind::Date      ? Target::Date
                     : c.v.kind() == Value::Kind::Timestamp ? Target::Timestamp
                                                            : Target::Json;
    auto back = value_from_source_text(c.want, t);
    ASSERT_TRUE(back) << *c.want << ": " << back.error();
    // NaN is unequal to itself, so it is checked by class and not by value.
    if (c.v.kind() == Value::Kind::Float && std::isnan(c.v.as_float())) EXPECT_TRUE(std::isnan(back->as_float()));
    else EXPECT_EQ(*back, c.v) << *c.want;
  }
}

// BLOBs of flagged columns travel as hex text and become BLOBs again on their way back; any
// other text stays TEXT.
TEST(SourceValues, LocalValuesAsSqliteParameters) {
  struct Case {
    Value v;
    std::uint8_t flag;
    SqliteParam want;
  };
  // Under flag 1, "\x00ff" becomes the two bytes 00 and ff, digits may be of either case, and a
  // bare "\x" is an empty blob. An odd digit count, a non-hex digit or a missing prefix leaves the
  // text as it is, without an error. Booleans become 1 and 0, as SQLite has no boolean type. The
  // explicit length 2 keeps the string from ending at its zero byte.
  const Case cases[] = {
      {Value(), 1, std::monostate{}},
      {Value::boolean(true), 0, std::int64_t{1}},
      {Value::boolean(false), 0, std::int64_t{0}},
      {Value::integer(5), 0, std::int64_t{5}},
      {Value::real(0.5), 0, 0.5},
      {Value::text("\\x00ff"), 1, SqliteBlob{std::string("\0\xff", 2)}},
      {Value::text("\\xAbCd"), 1, SqliteBlob{"\xab\xcd"}},
      {Value::text("\\x"), 1, SqliteBlob{""}},
      {Value::text("\\x0"), 1, std::string("\\x0")},
      {Value::text("\\xzz"), 1, std::string("\\xzz")},
      {Value::text("00ff"), 1, std::string("00ff")},
      {Value::text("\\x00ff"), 0, std::string("\\x00ff")},
      {num("1.50"), 0, std::string("1.5")},
      {day("2024-05-01"), 0, std::string("2024-05-01")},
      {ts("2024-05-01T10:30:00Z"), 0, std::string("2024-05-01T10:30:00Z")},
      {json_of("[1, {\"a\": null}]"), 0, std::string("[1,{\"a\":null}]")},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_hex_text_value(c.v, c.flag), c.want) << c.v.to_text();
}

// EF BF BD is U+FFFD, the replacement character. Valid sequences and zero bytes pass unchanged.
TEST(SourceValues, BytesAsTextReplaceInvalidUtf8) {
  struct Case {
    std::string bytes, want;
  };
  // How many replacements appear depends on how far a sequence was valid. E2 82 is a good start of
  // a three-byte character, so both bytes share one. A0 may not follow ED, and C0 never starts a
  // character, so there each byte gets its own.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {std::string("\0\xff", 2), std::string("\0\xEF\xBF\xBD", 4)},
      {"a\xc3", "a\xEF\xBF\xBD"},                         // cut short at the end
      {"\xe2\x82x", "\xEF\xBF\xBDx"},                     // one replacement for the broken start
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is no character
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
  };
  for (const Case& c : cases) EXPECT_EQ(sqlite_lossy_utf8(c.bytes), c.want);
  // This is the hex form that decode_hex_text_value turns back into a blob.
  EXPECT_EQ(backslash_hex_text(std::string("\0\x01\xab\xff", 4)), "\\x0001abff");
}

// A value the local kind cannot keep exactly comes out of a row reader as the source's own
// text; every other one as its value.
TEST(SourceValues, ValuesTheLocalKindsCannotHoldStayTheSourcesText) {
  struct Case {
    std::string text;
    Target target;
    // True when the local kind keeps the value exactly.
    bool held;
  };
  // The limits, from both sides: 18 decimal places are held and 19 are not. In JSON,
  // 18446744073709551615 (2^64-1) and -9223372036854775808 (-2^63) are held, a longer integer is
  // not, and 1e400 is beyond a double. The long number in quotes is a string, so no limit applies.
  // NaN is held as Float but not as Numeric.
  const Case cases[] = {
      {"NaN", Target::Numeric, false},
      {"Infinity", Target::Numeric, false},
      {"0.1234567890123456789", Target::Numeric, false},  // 19 places: the local numeric rounds
      {"1e40", Target::Numeric, false},
      {"12.50", Target::Numeric, true},
      {"-0.000000000000000001", Target::Numeric, true},
      {R"({"a": 12345678901234567890.123})", Target::Json, false},
      {R"({"a": 123456789012345678901234})", Target::Json, false},  // past 64 bits
      {R"(["x", 0.1, 18446744073709551615, -9223372036854775808, 1.50, 1e2, "9.99999999999999999999"])", Target::Json,
       true},
      {R"({"a": 1e400})", Target::Json, false},
      {"not json", Target::Json, false},
      {"infinity", Target::Timestamp, false},
      {"abc", Target::Int, false},
      {"NaN", Target::Float, true},
      {"abc", Target::Text, true},
  };
  for (const auto& c : cases) {
    const Value v = source_cell_value(c.text, c.target);
    // The target is needed too: a text value is ordinary in a Text column but marks an unheld cell
    // in the others.
    EXPECT_EQ(!is_unheld(v, c.target), c.held) << c.text;
    if (!c.held) {
      EXPECT_EQ(v, Value::text(c.text)) << c.text;
    }
  }
  // NULL stays null and is not taken for an unheld text.
  EXPECT_TRUE(source_cell_value(std::nullopt, Target::Numeric).is_null());
  // The local table keeps a rounded document, or NULL.
  EXPECT_EQ(held_replacement(Value::text(R"({"a": 12345678901234567890.123})"), Target::Json),
            json_of(R"({"a": 12345678901234567890.123})"));
  // A document can be rounded, but NaN has no nearest numeric, so NULL remains.
  EXPECT_TRUE(held_replacement(Value::text("NaN"), Target::Numeric).is_null());
  // Compares by value: both are -0.012. The sign of zero does not count, while the place of the
  // decimal point does.
  EXPECT_TRUE(same_decimal("-0.0120", "-1.2e-2"));
  EXPECT_TRUE(same_decimal("0", "-0.000"));
  EXPECT_FALSE(same_decimal("1.5", "15"));
}
