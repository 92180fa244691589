/*
 * Checks JSON reading and writing driven by field tables, through two sample records, an
 * enumeration, a range bound and byte lists. Each sample record hands out one shared table from
 * `json_record()`, and `encode_json` and `decode_json` follow it in both the object and the array
 * form. Most tests run a table of input texts against the exact result or error wording, so
 * changing a message or a reported column breaks them. The byte list tests instead hold the list
 * routines to what element by element handling gives.
 */
#include <gtest/gtest.h>

#include "tarvik-json/record.hpp"

using namespace tarvik;

namespace {

enum class Mode { in, out, inout };

struct Key {
  std::string id, name, role;
  std::optional<std::string> tenant, user_id;
  // The initializer does not make the member optional in JSON: a text without `admin` is refused
  // with "missing field `admin`".
  bool admin = false;
  std::string created_at;
  std::optional<std::string> revoked_at;

  static const JsonRecord<Key>& json_record() {
    // The order of the entries is part of the format. It sets the order of the output, the
    // positions in the array form and which missing field is reported first. The text "struct
    // ApiKey" is what errors quote as the expected type, so it need not match the C++ name.
    static const JsonRecord<Key> r("struct ApiKey", {
                                                        field("id", &Key::id),
                                                        field("name", &Key::name),
                                                        field("role", &Key::role),
                                                        field("tenant", &Key::tenant),
                                                        field("userId", &Key::user_id),
                                                        field("admin", &Key::admin),
                                                        field("createdAt", &Key::created_at),
                                                        field("revokedAt", &Key::revoked_at),
                                                    });
    return r;
  }
};

struct Account {
  std::string id;
  Mode mode = Mode::in;
  std::vector<std::string> tags;
  std::string password_hash;

  static const JsonRecord<Account>& json_record() {
    // Only the last two fields have defaults, which lets the array form stop after `mode`. `tags`
    // is also left out of the output when empty, while an empty `password_hash` has no such rule.
    static const JsonRecord<Account> r(
        "struct Account",
        {
            field("id", &Account::id),
            field("mode", &Account::mode),
            field("tags", &Account::tags).when_absent(Absent::fill_default).omit_empty(),
            field("passwordHash", &Account::password_hash).when_absent(Absent::fill_default),
        });
    return r;
  }
};

// Folds success and failure into one string, so a table can list "ok" beside full error texts,
// place included.
template <class T>
std::string decode_error(std::string_view text) {
  auto v = decode_json<T>(text);
  return v ? std::string("ok") : v.error().to_string();
}

}  // namespace

// Stands outside the unnamed namespace because a specialization has to be declared in a namespace
// that encloses its template.
template <>
struct tarvik::json::JsonEnum<Mode> {
  // Listed in the order of the enumerators, since a name's position stands for the value:
  // `Mode::inout` is 2 and is written as "inout". Reordering one list without the other would swap
  // meanings.
  static constexpr std::array<std::string_view, 3> names = {"in", "out", "inout"};
};

TEST(JsonRecord, ObjectFormRoundTripsWithNullsForAbsentOptionals) {
  // Aggregate initialization goes by member order, so the fifth value, "u7", lands in `user_id`
  // and the `std::nullopt` before it in `tenant`.
  Key k{"key_1", "ci", "admin", std::nullopt, "u7", true, "2026-01-01T00:00:00Z", std::nullopt};
  std::string bytes = encode_json(k);
  EXPECT_EQ(bytes,
            R"({"id":"key_1","name":"ci","role":"admin","tenant":null,"userId":"u7","admin":true,)"
            R"("createdAt":"2026-01-01T00:00:00Z","revokedAt":null})");
  auto back = decode_json<Key>(bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->id, "key_1");
  EXPECT_EQ(back->user_id, "u7");
  EXPECT_FALSE(back->tenant);
  EXPECT_TRUE(back->admin);
}

TEST(JsonRecord, ReadingRules) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Columns count from 1. A missing field is noticed only once the object has closed, so the 14
  // characters of `{"admin":true}` give column 15. A duplicate is reported where its second value
  // starts: in `{"id":"a","id":"a"}` that is column 16, just after the colon.
  const Case cases[] = {
      // Optional members may be absent; unknown members are skipped whatever they hold.
      {R"( {"id":"a","name":"b","role":"c","admin":false,"createdAt":"t","x":{"y":[[{}]]},"z":null} )", "ok"},
      {"\t\r\n[\"a\",\"b\",\"c\",null,null,true,\"t\",null]\n", "ok"},
      {R"({"id":"a","name":"b","role":"c","createdAt":"t"})", "missing field `admin` at line 1 column 49"},
      // The first missing field in table order is named.
      {R"({"admin":true})", "missing field `id` at line 1 column 15"},
      {R"({"id":"a","id":"a"})", "duplicate field `id` at line 1 column 16"},
      {R"(["a","b","c",null,null,true,"t"])", "invalid length 7, expected struct ApiKey with 8 elements at line 1 column 33"},
      {R"(["a","b","c",null,null,true,"t",null,1,2])", "trailing characters at line 1 column 38"},
      {R"("key")", "invalid type: string \"key\", expected struct ApiKey at line 1 column 1"},
      {"7", "invalid type: integer `7`, expected struct ApiKey at line 1 column 1"},
      {R"({"id":1})", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"({"id":"a","admin":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 19"},
      {R"(["a","b","c",null,null,true,"t",null] x)", "trailing characters at line 1 column 39"},
      // Names match byte for byte; an escaped key spells its field.
      {R"({"\u0069d":"a","id":"b"})", "duplicate field `id` at line 1 column 21"},
      {R"({"ID":"a"})", "missing field `id` at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error<Key>(c.text), c.error) << c.text;
}

TEST(JsonRecord, SkippedMembersMayNestBeyondTheBudget) {
  std::string deep(1000, '[');
  deep += std::string(1000, ']');
  // The deep member comes first, so `id` and `mode` are found only if skipping stops exactly at
  // the end of its 1000 nested arrays.
  std::string text = R"({"junk":)" + deep + R"(,"id":"a","mode":"out"})";
  auto v = decode_json<Account>(text);
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(v->mode, Mode::out);
}

TEST(JsonRecord, DefaultsAndOmittedMembers) {
  Account a{"op_1", Mode::inout, {}, "h"};
  EXPECT_EQ(encode_json(a), R"({"id":"op_1","mode":"inout","passwordHash":"h"})");
  a.tags = {"x"};
  EXPECT_EQ(encode_json(a), R"({"id":"op_1","mode":"inout","tags":["x"],"passwordHash":"h"})");

  auto v = decode_json<Account>(R"({"id":"a","mode":"in"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->password_hash, "");
  // The default covers an absent member only.
  EXPECT_EQ(decode_error<Account>(R"({"id":"a","mode":"in","passwordHash":null})"),
            "invalid type: null, expected a string at line 1 column 38");
  // Positionally, trailing members with defaults may be left off.
  auto p = decode_json<Account>(R"(["a","out"])");
  // Two of four elements suffice here because `tags` and `passwordHash` have defaults. With one
  // element the list ends before `mode`, which has none, hence the length error below.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mode, Mode::out);
  EXPECT_EQ(decode_error<Account>(R"(["a"])"), "invalid length 1, expected struct Account with 4 elements at line 1 column 6");
}

TEST(JsonRecord, Enumerations) {
  struct Case {
    std::string_view mode;
    std::string_view error;
  };
  const Case cases[] = {
      {R"("inout")", "ok"},
      {R"({"inout":null})", "ok"},
      {R"("\u0069n")", "ok"},
      {R"("INOUT")", "unknown variant `INOUT`, expected one of `in`, `out`, `inout`"},
      {R"(" in")", "unknown variant ` in`, expected one of `in`, `out`, `inout`"},
      {R"({"inout":1})", "invalid type: integer `1`, expected unit variant"},
      {R"({"in":null,"out":null})", "expected value"},
      {R"({})", "expected value"},
      {R"({1:null})", "key must be a string"},
      {"5", "expected value"},
  };
  for (const auto& c : cases) {
    std::string text = R"({"id":"a","mode":)" + std::string(c.mode) + "}";
    auto v = decode_json<Account>(text);
    // Takes the bare message without the place, so the expected texts do not depend on where the
    // mode sits in the surrounding object.
    std::string got = v ? "ok" : v.error().message;
    EXPECT_EQ(got, c.error) << c.mode;
  }
  // With two names the message joins them with "or"; the "one of" wording above comes from a list
  // of three.
  std::array<std::string_view, 2> two = {"Key", "Range"};
  EXPECT_EQ(unknown_variant_message("X", two), "unknown variant `X`, expected `Key` or `Range`");
}

TEST(JsonRecord, RangeBoundsAndBytes) {
  struct Case {
    std::string_view text, out;
  };
  const Case cases[] = {
      {R"("Unbounded")", R"("Unbounded")"},
      {R"({"Unbounded":null})", R"("Unbounded")"},
      {R"({"Included":[0,255,7]})", R"({"Included":[0,255,7]})"},
      {R"({"Excluded":[]})", R"({"Excluded":[]})"},
      {R"("Included")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Included":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"Unbounded":1})", "invalid type: integer `1`, expected unit variant"},
      {R"({"Below":[]})", "unknown variant `Below`, expected one of `Unbounded`, `Included`, `Excluded`"},
  };
  for (const auto& c : cases) {
    auto v = decode_json<RangeBound>(c.text);
    // `out` holds either the re-encoded value or the error message. Re-encoding shows that
    // `{"Unbounded":null}` is accepted but written back as the bare name.
    EXPECT_EQ(v ? encode_json(*v) : v.error().message, c.out) << c.text;
  }
}

TEST(JsonRecord, ByteListsWrittenAsEachValueInTurn) {
  std::string all;
  // The counter is an `int` because an 8-bit one would wrap before reaching 256 and the loop would
  // not end.
  for (int v = 0; v < 256; ++v) all.push_back(static_cast<char>(v));
  // The length is given for the single zero byte because a view made from the literal alone would
  // stop at the terminator and be empty.
  for (std::string_view bytes : {std::string_view(), std::string_view("\x00", 1), std::string_view(all)}) {
    JsonWriter fast, slow;
    // Both writers start inside an array that already holds 5, so the lists must get their
    // separating commas right. For the single zero byte the finished text is `[5,[0],[0],6]`.
    for (JsonWriter* w : {&fast, &slow}) {
      w->begin_array();
      w->u64(5);
    }
    write_json_bytes(fast, bytes);
    write_json_bytes(fast, bytes);
    for (int i = 0; i < 2; ++i) {
      slow.begin_array();
      // Going through `unsigned char` keeps bytes from 128 up in 128 to 255; a signed `char` would
      // turn them into huge `u64` values.
      for (unsigned char c : bytes) slow.u64(c);
      slow.end_array();
    }
    for (JsonWriter* w : {&fast, &slow}) {
      w->u64(6);
      w->end_array();
    }
    const std::string text(fast.view());
    EXPECT_EQ(text, slow.view());
    JsonReader r(text);
    ASSERT_TRUE(r.begin_array());
    // The argument tells whether this is the array's first element. The 5 has to be read before
    // the reader stands at the first byte list.
    ASSERT_TRUE(r.next_element(true));
    ASSERT_TRUE(r.read_u64());
    ASSERT_TRUE(r.next_element(false));
    EXPECT_EQ(read_json_bytes(r), std::string(bytes));
  }
}

// Byte lists read as the general reads of each element would: plain lists fast, and white
// space, other number forms, values out of range and broken lists with the same answers.
TEST(JsonRecord, ByteListsReadAsEachValueInTurn) {
  auto read = [](std::string_view text) -> std::string {
    JsonReader r(text);
    auto bytes = read_json_bytes(r);
    if (!bytes) return "error: " + bytes.error().to_string();
    std::string out;
    for (unsigned char c : *bytes) out += std::to_string(c) + ".";
    // Appends the unread input, which shows that reading stops right after the closing bracket:
    // `[0]x` gives "0. then x".
    return out + " then " + std::string(r.position(), r.input_end());
  };
  struct Case {
    std::string_view text, out;
  };
  // A bad element is reported at its first character, so 1000 in `[1,1000]` is at column 4. The
  // written form counts as well as the value: `[1e2]` is refused although 100 would fit in a byte.
  // Input that ends early is reported one column past its last character, as with the four
  // characters of `[1,2` and column 5.
  const Case cases[] = {
      {"[]", " then "},
      {"[0]x", "0. then x"},
      {"[255,0,1,10,99,100,7],", "255.0.1.10.99.100.7. then ,"},
      {"[ 1 ,2, 3 ]", "1.2.3. then "},
      {"[1,\n2]", "1.2. then "},
      {"[256]", "error: invalid value: integer `256`, expected u8 at line 1 column 2"},
      {"[1,1000]", "error: invalid value: integer `1000`, expected u8 at line 1 column 4"},
      {"[01]", "error: expected `,` or `]` at line 1 column 3"},
      {"[1.0]", "error: invalid type: floating point `1.0`, expected u8 at line 1 column 2"},
      {"[1e2]", "error: invalid type: floating point `100.0`, expected u8 at line 1 column 2"},
      {"[-1]", "error: invalid value: integer `-1`, expected u8 at line 1 column 2"},
      {"[1,]", "error: trailing comma at line 1 column 4"},
      {"[1,2", "error: EOF while parsing a value at line 1 column 5"},
      {"[1,2,", "error: EOF while parsing a value at line 1 column 6"},
      {"[12", "error: EOF while parsing a value at line 1 column 4"},
      {"[1 2]", "error: expected `,` or `]` at line 1 column 4"},
      {"[\"a\"]", "error: invalid type: string \"a\", expected u8 at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.out) << c.text;
}
