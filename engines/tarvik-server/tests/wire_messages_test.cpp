/*
 * Checks the PostgreSQL wire protocol code byte by byte, from splitting client input into messages
 * to building the server's replies. Client bytes are made by hand with be16, be32 and typed, go
 * through pg_take_message, and the bodies are then read by the field and start-up readers. Replies
 * run the other way: each writer appends to an OutputBuffer, which is compared with a literal
 * string of expected bytes. Larger replies, such as the greeting or a result with its tag, are
 * partly compared with the output of the smaller writers, whose own bytes are pinned in separate
 * tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvik-server/wire/backend.hpp"
#include "tarvik-server/wire/frontend.hpp"
#include "tarvik-server/wire/startup.hpp"

namespace {

using namespace tarvik::server;
using tarvik::StatementResult;
using tarvik::values::Value;
using namespace std::string_literals;

// The braces build the string from a list of characters, so zero bytes stay in it: be32(8) is the
// four bytes 00 00 00 08.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// A typed frontend message as a client writes it.
std::string typed(char type, const std::string& body) { return type + be32(body.size() + 4) + body; }

// The length field counts its own four bytes, so 4 is the smallest valid value and means an empty
// body. Negative lengths are reported as too large, not as bad, just as if they had been read
// unsigned.
TEST(WireFraming, LengthLimits) {
  struct Case {
    std::int32_t length;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {{4, nullptr},        {0, "bad message length"},          {3, "bad message length"},
                        {-1, "message too large"}, {67'108'868, nullptr},        {67'108'869, "message too large"},
                        {INT32_MIN, "message too large"}};
  for (const Case& c : cases) {
    auto r = pg_body_length(c.length);
    if (c.error) {
      ASSERT_FALSE(r) << c.length;
      EXPECT_EQ(r.error().message, c.error) << c.length;
    } else {
      ASSERT_TRUE(r) << c.length;
      // The result is the body alone: the largest accepted length, 67,108,868, leaves 67,108,864
      // bytes, which is 64 MiB.
      EXPECT_EQ(*r, static_cast<std::size_t>(c.length) - 4);
    }
  }
}

TEST(WireFraming, TakesWholeMessagesAndWaitsForPartialOnes) {
  // The s suffix keeps the zero byte that ends the query text; a plain literal would be cut off
  // there. The first message takes 1 + 4 + 9 = 14 bytes and the second 5, so the two consumed
  // counts must add up to 19.
  const std::string two = typed('Q', "select 1\0"s) + typed('S', "");
  auto first = pg_take_message(two, Framing::Typed, false);
  // Two layers are tested here: the outer result is false on a protocol error, the inner one is
  // empty while bytes are still missing.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->message, (FrontendMessage{'Q', "select 1\0"s}));
  // The caller moves forward by consumed, which includes the type byte and the length, not by the
  // size of the body.
  auto second = pg_take_message(std::string_view(two).substr((*first)->consumed), Framing::Typed, false);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->message, (FrontendMessage{'S', ""}));
  EXPECT_EQ((*first)->consumed + (*second)->consumed, two.size());

  // Every cut short of the whole message asks for more bytes, or at the end of the stream is
  // "early eof"; only an empty input at the end is a normal end.
  const std::string one = typed('Q', "x\0"s);
  // The message is 7 bytes long. Cuts 1 to 4 break it inside the header, 5 and 6 inside the body,
  // and both kinds have to give the same answers.
  for (std::size_t cut = 0; cut < one.size(); ++cut) {
    auto waiting = pg_take_message(one.substr(0, cut), Framing::Typed, false);
    ASSERT_TRUE(waiting) << cut;
    EXPECT_FALSE(*waiting) << cut;
    auto ended = pg_take_message(one.substr(0, cut), Framing::Typed, true);
    if (cut == 0) {
      ASSERT_TRUE(ended && !*ended);
    } else {
      ASSERT_FALSE(ended) << cut;
      EXPECT_EQ(ended.error().message, "early eof");
    }
  }

  // Only the five header bytes are given. A length of 3 must be refused at once, since waiting for
  // a body would never settle it.
  auto bad = pg_take_message("Q"s + be32(3), Framing::Typed, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "bad message length");
  // A start-up packet has no type byte.
  auto startup = pg_take_message(be32(8) + be32(kSslRequestCode), Framing::Startup, false);
  ASSERT_TRUE(startup && *startup);
  // The body starts after the length, so the request code is all that remains of the 8 bytes,
  // while consumed still counts the length field.
  EXPECT_EQ((*startup)->message.body, be32(kSslRequestCode));
  EXPECT_EQ((*startup)->consumed, 8u);
  // Before authentication a message is bounded like a start-up packet, whatever it announces;
  // after it, only by the message limit.
  const std::string big_startup = be32(4 + 10001) + std::string(10001, 'x');
  EXPECT_EQ(pg_take_message(big_startup, Framing::Startup, false).error().message, "message too large");
  // No body follows the header here, so the refusal must come from the announced length, before
  // 10,001 bytes are buffered.
  EXPECT_EQ(pg_take_message("p"s + be32(4 + 10001), Framing::Login, false).error().message, "message too large");
  // has_value looks at the outer layer only: the header is acceptable and the body is still
  // awaited, so no message is there yet.
  EXPECT_TRUE(pg_take_message("p"s + be32(4 + 10000), Framing::Login, false).has_value());
  EXPECT_TRUE(pg_take_message("Q"s + be32(4 + 10001), Framing::Typed, false).has_value());
}

TEST(WireFraming, FieldReaders) {
  // The body is 3 + 2 + 4 + 1 = 10 bytes. After the three good reads the cursor stands at 9, with
  // a single x left that has no terminator and is too short for either integer. The high bits are
  // set to show that both integers are signed.
  const std::string body = "ab\0"s + be16(0x8000) + be32(0xFFFFFFFE) + "x";
  BodyCursor cur{body};
  EXPECT_EQ(pg_read_cstring(cur).value(), "ab");
  EXPECT_EQ(pg_read_i16(cur).value(), -32768);
  EXPECT_EQ(pg_read_i32(cur).value(), -2);
  // A failed string read must leave the cursor where it was; the short reads after it rely on the
  // same position.
  const std::size_t before = cur.pos;
  EXPECT_EQ(pg_read_cstring(cur).error().message, "unterminated string");
  EXPECT_EQ(cur.pos, before);
  EXPECT_EQ(pg_read_i16(cur).error().message, "short message");
  EXPECT_EQ(pg_read_i32(cur).error().message, "short message");

  // The literals are split because a hex escape takes in every hex digit after it, so an A or B
  // directly behind it would become part of the escape.
  const std::string bad = "\xFF" "A\xE2\x82" "B\xF0\x9F\x98\x80\xED\xA0\x80\0"s;
  BodyCursor c2{bad};
  // A stray FF becomes one replacement character, and so does the cut-off pair E2 82 as a whole.
  // The valid four-byte character is kept. ED A0 80 encodes a surrogate, which UTF-8 forbids from
  // its second byte on, so its three bytes become three replacements.
  EXPECT_EQ(pg_read_cstring(c2).value(), "\xEF\xBF\xBD" "A\xEF\xBF\xBD" "B\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // A Query's body is its string, taken over as sent: what is not UTF-8 is refused later, with
  // the bytes named, rather than replaced here.
  EXPECT_EQ(pg_take_cstring(bad).value(), bad.substr(0, bad.size() - 1));
  // The string ends at its first zero byte, and what follows it in the body is dropped without an
  // error.
  EXPECT_EQ(pg_take_cstring("select 'caf\xC3\xA9'\0trailing"s).value(), "select 'caf\xC3\xA9'");
  EXPECT_EQ(pg_take_cstring("no end"s).error().message, "unterminated string");
}

TEST(WireStartup, RequestCodes) {
  EXPECT_TRUE(std::holds_alternative<SslRequest>(pg_read_startup(be32(80877103)).value()));
  EXPECT_TRUE(std::holds_alternative<GssEncRequest>(pg_read_startup(be32(80877104)).value()));
  const auto cancel = std::get<CancelRequest>(pg_read_startup(be32(80877102) + be32(7) + be32(9)).value());
  EXPECT_EQ(std::pair(cancel.process_id, cancel.secret), std::pair(7, 9));
  // The process id is there but the secret is not, so a cancel request is never accepted half
  // read.
  EXPECT_EQ(pg_read_startup(be32(80877102) + be32(7)).error().message, "short message");
  EXPECT_EQ(pg_read_startup("abc").error().message, "short message");

  struct Version {
    std::uint32_t code;
    const char* message;
  };
  // The upper 16 bits are the major version and the lower 16 the minor. The major is shown signed,
  // so 0xFFFF gives -1.
  for (const Version& v : {Version{(3u << 16) | 2u, "unsupported protocol 3.2"}, Version{2u << 16, "unsupported protocol 2.0"},
                           Version{0xFFFF0001u, "unsupported protocol -1.1"}}) {
    auto r = pg_read_startup(be32(v.code));
    // An unsupported version comes back as a value of the result, not as an error, unlike a body
    // that is too short.
    ASSERT_TRUE(r && std::holds_alternative<UnsupportedProtocol>(*r)) << v.message;
    EXPECT_EQ(std::get<UnsupportedProtocol>(*r).message(), v.message);
  }
}

TEST(WireStartup, Parameters) {
  // 196608 is 3 << 16, protocol 3.0, followed by name and value pairs.
  auto params = [](const std::string& rest) { return pg_read_startup(be32(196608) + rest); };
  auto m = params("user\0shop\0application_name\0psql\0user\0again\0\0"s);
  ASSERT_TRUE(m);
  const auto& sm = std::get<StartupMessage>(*m);
  EXPECT_EQ(sm.parameters.at("user"), "again");  // the last of a repeated name
  // Without a database parameter the user name stands in for it, here the later of the two users.
  EXPECT_EQ(sm.requested_database(), "again");
  EXPECT_EQ(sm.application_name(), "psql");

  // A database sent as an empty string counts as given, so there is no fall back to the user name.
  EXPECT_EQ(std::get<StartupMessage>(params("user\0shop\0database\0\0\0"s).value()).requested_database(), "");
  // The empty name that normally closes the list is absent here; the end of the body closes it as
  // well.
  EXPECT_EQ(std::get<StartupMessage>(params("database\0db1\0user\0u\0"s).value()).requested_database(), "db1");
  EXPECT_EQ(std::get<StartupMessage>(params("").value()).requested_database(), "");
  EXPECT_EQ(std::get<StartupMessage>(params("").value()).application_name(), "");
  EXPECT_EQ(params("user\0shop"s).error().message, "unterminated string");
}

// A setting asked for at start-up, as a parameter of its own or in "options" in the forms
// libpq's PGOPTIONS takes.
TEST(WireStartup, SettingsFromParametersAndOptions) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> parameters;
    std::optional<std::string> timeout;
  };
  // Within options the last setting of a name wins, a backslash keeps a space inside a value, and
  // dashes in the long form match underscores. Names must match whole, and a word with no -c
  // before it sets nothing. A parameter of its own beats options, 8 over 9.
  const Case cases[] = {
      {{{"user", "shop"}}, std::nullopt},
      {{{"statement_timeout", "500"}}, "500"},
      {{{"options", "-c statement_timeout=2s"}}, "2s"},
      {{{"options", "-cstatement_timeout=3s -c other=1"}}, "3s"},
      {{{"options", "--statement-timeout=1min"}}, "1min"},
      {{{"options", "-c statement_timeout=1\\ s"}}, "1 s"},
      {{{"options", "-c statement_timeout=1 -c statement_timeout=2"}}, "2"},
      {{{"options", "-c statement_timeout_x=5 -c xstatement_timeout=6 statement_timeout=7"}}, std::nullopt},
      {{{"options", "-c statement_timeout=9"}, {"statement_timeout", "8"}}, "8"},
  };
  for (const Case& c : cases) {
    std::string rest;
    for (const auto& [name, value] : c.parameters) rest += name + '\0' + value + '\0';
    // The extra zero byte is the empty name that ends the parameter list.
    auto m = pg_read_startup(be32(196608) + rest + '\0');
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<StartupMessage>(*m).setting("statement_timeout"), c.timeout) << rest;
  }
}

// Backend builders: message -> exact bytes.
TEST(WireBackend, FixedMessages) {
  struct Case {
    const char* what;
    void (*write)(OutputBuffer&);
    std::string bytes;
  };
  // Each length covers itself and the body but not the type byte: the TimeZone status is 4 + 9 + 4
  // = 17. A zero byte replaced by the three-byte U+FFFD counts at its new size, so "a\0b" with an
  // empty value gives 4 + 6 + 1 = 11.
  const Case cases[] = {
      {"cleartext", [](OutputBuffer& b) { write_auth_cleartext_request(b); }, "R"s + be32(8) + be32(3)},
      {"ok", [](OutputBuffer& b) { write_auth_ok(b); }, "R"s + be32(8) + be32(0)},
      {"status", [](OutputBuffer& b) { write_parameter_status(b, "TimeZone", "UTC"); }, "S"s + be32(17) + "TimeZone\0UTC\0"s},
      {"key", [](OutputBuffer& b) { write_backend_key_data(b, 4242); }, "K"s + be32(12) + be32(4242) + be32(0)},
      {"ready", [](OutputBuffer& b) { write_ready_for_query(b, 'T'); }, "Z"s + be32(5) + "T"},
      {"complete", [](OutputBuffer& b) { write_command_complete(b, "SELECT 3"); }, "C"s + be32(13) + "SELECT 3\0"s},
      {"empty query", [](OutputBuffer& b) { write_empty_query_response(b); }, "I"s + be32(4)},
      {"parse", [](OutputBuffer& b) { write_parse_complete(b); }, "1"s + be32(4)},
      {"bind", [](OutputBuffer& b) { write_bind_complete(b); }, "2"s + be32(4)},
      {"close", [](OutputBuffer& b) { write_close_complete(b); }, "3"s + be32(4)},
      {"no data", [](OutputBuffer& b) { write_no_data(b); }, "n"s + be32(4)},
      {"params", [](OutputBuffer& b) { write_parameter_description(b, 2); }, "t"s + be32(14) + be16(2) + be32(25) + be32(25)},
      // Declared types are kept; an unspecified one, or one past those declared, is text.
      {"declared params",
       [](OutputBuffer& b) {
         const std::uint32_t declared[] = {20, 0};
         write_parameter_description(b, 3, declared);
       },
       "t"s + be32(18) + be16(3) + be32(20) + be32(25) + be32(25)},
      {"error",
       [](OutputBuffer& b) { write_error_response(b, {"42P01", "m"}); },
       "E"s + be32(29) + "SERROR\0VERROR\0C42P01\0Mm\0\0"s},
      {"fatal",
       [](OutputBuffer& b) { write_fatal_response(b, "08P01", "unknown message type F"); },
       "E"s + be32(50) + "SFATAL\0VFATAL\0C08P01\0Munknown message type F\0\0"s},
      // A zero byte inside a text never ends its field early.
      {"zero in error",
       [](OutputBuffer& b) { write_error_response(b, {"22P02", "bad \"1\0C00000\0\""s}); },
       "E"s + be32(47) + "SERROR\0VERROR\0C22P02\0Mbad \"1\xEF\xBF\xBD" "C00000\xEF\xBF\xBD\"\0\0"s},
      {"zero in status", [](OutputBuffer& b) { write_parameter_status(b, "a\0b"s, ""); }, "S"s + be32(11) + "a\xEF\xBF\xBD" "b\0\0"s},
  };
  for (const Case& c : cases) {
    OutputBuffer b = new_output_buffer();
    c.write(b);
    EXPECT_EQ(b, c.bytes) << c.what;
  }
}

TEST(WireBackend, GreetingInOrder) {
  OutputBuffer b;
  write_greeting(b, "app", 77);
  std::string want = "R"s + be32(8) + be32(0);
  for (auto [n, v] : {std::pair{"server_version", "16.0"}, {"server_encoding", "UTF8"}, {"client_encoding", "UTF8"},
                      {"DateStyle", "ISO, MDY"}, {"TimeZone", "UTC"}, {"integer_datetimes", "on"},
                      {"standard_conforming_strings", "on"}, {"application_name", "app"}}) {
    OutputBuffer s;
    write_parameter_status(s, n, v);
    want += s;
  }
  want += "K"s + be32(12) + be32(77) + be32(0) + "Z"s + be32(5) + "I";
  EXPECT_EQ(b, want);
}

// Makes a one-column result with one row per value. The type name is taken as given, even where
// the values do not match it.
StatementResult result_of(std::string type, std::vector<Value> column) {
  StatementResult r;
  r.command = "SELECT";
  r.columns = {{"c", std::move(type)}};
  for (auto& v : column) r.rows.push_back({std::move(v)});
  r.row_count = r.rows.size();
  return r;
}

TEST(WireBackend, ColumnTypeOids) {
  struct Case {
    const char* type;
    std::vector<Value> values;
    std::int32_t oid;
  };
  // An int column is announced as 23 (int4) while its values fit 32 bits, and NULLs or no rows do
  // not change that. One wider value, such as 3,000,000,000, or a value that is no integer makes
  // it 20 (int8). Type names are case-sensitive: INT falls back to 25, text.
  const Case cases[] = {
      {"int", {Value::integer(1), Value::integer(3'000'000'000)}, 20},
      {"int", {Value::integer(1), Value::null()}, 23},
      {"int", {}, 23},
      {"int", {Value::integer(-2'147'483'648LL), Value::integer(2'147'483'647)}, 23},
      {"int", {Value::integer(-2'147'483'649LL)}, 20},
      {"int", {Value::text("x")}, 20},
      {"bool", {}, 16},
      {"date", {}, 1082},
      {"json", {}, 114},
      {"float", {}, 701},
      {"numeric", {}, 1700},
      {"timestamp", {}, 1184},
      {"text", {}, 25},
      {"vector", {}, 25},
      {"INT", {}, 25},
  };
  for (const Case& c : cases) EXPECT_EQ(column_type_oid(result_of(c.type, c.values), 0), c.oid) << c.type;

  OutputBuffer b;
  write_row_description(b, result_of("int", {Value::integer(5'000'000'000)}));
  // The length is 4 for itself, 2 for the column count, 2 for the name with its zero, and 18 for
  // the fixed fields: table, column number, type, size, modifier and format. Size and modifier are
  // -1, and format 0 means text.
  EXPECT_EQ(b, "T"s + be32(4 + 2 + 2 + 18) + be16(1) + "c\0"s + be32(0) + be16(0) + be32(20) + be16(0xFFFF) +
                   be32(0xFFFFFFFF) + be16(0));
}

TEST(WireBackend, DataRowTexts) {
  struct Case {
    Value value;
    std::optional<std::string> text;
  };
  const std::int64_t may1 = 1'714'566'600'000'000;  // 2024-05-01 12:30:00 UTC
  const std::int64_t kDay = 86'400'000'000;
  // A fraction has three digits when it is whole milliseconds and six otherwise. Times before 1970
  // round down to the earlier day, so -1 is the last microsecond of 1969. Day -719,162 opens year
  // 1, and the day before it already belongs to 1 BC, as there is no year 0 in the output.
  const Case cases[] = {
      {Value::null(), std::nullopt},
      {Value::boolean(true), "t"},
      {Value::boolean(false), "f"},
      {Value::text(""), ""},
      {Value::integer(-7), "-7"},
      {Value::real(0.5), "0.5"},
      {Value::real(HUGE_VAL), "Infinity"},  // the words drivers read floats by
      {Value::real(-HUGE_VAL), "-Infinity"},
      {Value::real(std::nan("")), "NaN"},
      {Value::date(19'844), "2024-05-01"},
      {Value::timestamp(may1), "2024-05-01 12:30:00+00"},
      {Value::timestamp(may1 + 250'000), "2024-05-01 12:30:00.250+00"},
      {Value::timestamp(may1 + 123), "2024-05-01 12:30:00.000123+00"},
      {Value::timestamp(-1), "1969-12-31 23:59:59.999999+00"},
      // Years outside 1 to 9999 in the form PostgreSQL sends them: every digit of a late
      // year, and an early one counted back from 1 BC (year 0) with BC after the value.
      {Value::date(2'932'897), "10000-01-01"},
      {Value::date(2'000'019'723), "5477838-01-06"},
      {Value::date(-719'162), "0001-01-01"},
      {Value::date(-719'163), "0001-12-31 BC"},
      {Value::date(-719'529), "0002-12-31 BC"},
      {Value::timestamp(-719'528 * kDay - 1), "0002-12-31 23:59:59.999999+00 BC"},
      {Value::timestamp(9'000'000 * kDay + 123), "26611-03-02 00:00:00.000123+00"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_wire_text(c.value), c.text) << c.value.kind_name();

  OutputBuffer b;
  write_data_row(b, {Value::boolean(true), Value::null(), Value::text("")});
  // Three columns take 5, 4 and 4 bytes: NULL is the length -1 with no data, while an empty text
  // is the length 0. Mixing them up would turn one into the other at the client.
  EXPECT_EQ(b, "D"s + be32(4 + 2 + 5 + 4 + 4) + be16(3) + be32(1) + "t" + be32(0xFFFFFFFF) + be32(0));
}

TEST(WireBackend, RowsAndTags) {
  struct Case {
    const char* command;
    std::uint64_t rows;
    const char* tag;
  };
  // INSERT carries an extra 0 before the count, a place the protocol keeps for a row's OID.
  // Commands that do not report rows get their bare name, and an empty command stays empty even
  // with a row count of 5.
  const Case cases[] = {{"INSERT", 2, "INSERT 0 2"}, {"SELECT", 0, "SELECT 0"},     {"SHOW", 1, "SHOW 1"},
                        {"EXPLAIN", 4, "EXPLAIN 4"}, {"UPDATE", 3, "UPDATE 3"},     {"DELETE", 0, "DELETE 0"},
                        {"CREATE TABLE", 0, "CREATE TABLE"}, {"BEGIN", 0, "BEGIN"}, {"", 5, ""}};
  for (const Case& c : cases) {
    StatementResult r;
    r.command = c.command;
    r.row_count = c.rows;
    EXPECT_EQ(command_tag(r), c.tag);
  }

  StatementResult sel = result_of("int", {Value::integer(1), Value::integer(2)});
  OutputBuffer with, without, expect_rows;
  // The flag decides only whether the row description goes first; the rows and the tag must be the
  // same bytes either way.
  write_rows_and_tag(with, sel, true);
  write_rows_and_tag(without, sel, false);
  write_data_row(expect_rows, sel.rows[0]);
  write_data_row(expect_rows, sel.rows[1]);
  write_command_complete(expect_rows, "SELECT 2");
  OutputBuffer desc;
  write_row_description(desc, sel);
  EXPECT_EQ(with, desc + expect_rows);
  EXPECT_EQ(without, expect_rows);

  // Rows of a result without columns are never sent.
  StatementResult ins;
  ins.command = "INSERT";
  // A row is present but columns is empty, so even with the description asked for, the tag is the
  // whole output: 4 + 11 = 15 bytes after the type.
  ins.rows = {{Value::integer(1)}};
  ins.row_count = 1;
  OutputBuffer only_tag;
  write_rows_and_tag(only_tag, ins, true);
  EXPECT_EQ(only_tag, "C"s + be32(15) + "INSERT 0 1\0"s);
}

}  // namespace
