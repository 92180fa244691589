/*
 * Pins the JSON text of cache entries and of the config, and the DUMP and RESTORE commands that
 * carry an entry in that text. The Records tests call the conversion functions directly: exact
 * output first, then reading back, then the two-step path through a binary image, then what the
 * reader accepts or refuses. The DumpRestore test instead sends commands to the fixture's store,
 * where the steps build on each other's keys and must stay in order.
 */
#include "cache_fixture.hpp"

#include <cmath>

#include "records.hpp"

namespace tarvik::cache::testing {
namespace {

std::string to_json(const CacheValue& v, std::optional<std::uint64_t> at = std::nullopt) {
  std::string out;
  entry_to_json(out, v, at);
  return out;
}

TEST(Records, EntryForms) {
  EXPECT_EQ(to_json(CacheValue::of_str("hi")), R"({"data":{"Str":[104,105]},"expires_at":null})");
  EXPECT_EQ(to_json(CacheValue::of_str(""), 5), R"({"data":{"Str":[]},"expires_at":5})");
  HashData h;
  h.fields["a"] = "1";
  // No field here has an expiry, and the hash is then written with its fields alone.
  EXPECT_EQ(to_json(CacheValue{h}), R"({"data":{"Hash":{"fields":[[[97],[49]]]}},"expires_at":null})");
  ZSet z;
  z.insert("m", 1.5);
  // JSON has no number for infinity, so this score is expected as the string "inf" while 1.5 stays
  // a number.
  z.insert("n", INFINITY);
  EXPECT_EQ(to_json(CacheValue{z}), R"({"data":{"ZSet":[[[109],1.5],[[110],"inf"]]},"expires_at":null})");
  // Every byte value, as its decimal number.
  std::string all, numbers;
  for (int v = 0; v < 256; ++v) {
    // Where char is signed, byte 200 is stored as -56, yet the expected text says 200, so the
    // writer has to treat bytes as unsigned.
    all.push_back(static_cast<char>(v));
    numbers += (v ? "," : "") + std::to_string(v);
  }
  EXPECT_EQ(to_json(CacheValue::of_str(all)), R"({"data":{"Str":[)" + numbers + R"(]},"expires_at":null})");
  EXPECT_EQ(entry_from_json(to_json(CacheValue::of_str(all)))->data, CacheValue::of_str(all));
}

TEST(Records, EveryKindReadsBack) {
  HashData h;
  // The explicit length keeps the leading zero byte; built from the bare literal, the string would
  // end there and be empty.
  h.fields = {{"a", "1"}, {"b", std::string("\0\xff", 2)}};
  h.expires = {{"a", 99}};
  ZSet z;
  z.insert("x", -INFINITY);
  // 0.1 has no exact binary form, so the equality check below passes only if the text holds enough
  // digits to give back the same double.
  z.insert("y", 0.1);
  Hll hll;
  hll.registers[7] = 3;
  Stream s;
  s.entries[{1, 2}] = StreamEntry{{1, 2}, {{"f", "v"}}};
  s.last_id = {1, 2};
  const CacheValue values[] = {
      CacheValue::of_str(std::string("\0\x01\x80", 3)), CacheValue{h},
      CacheValue{std::deque<Bytes>{"a", "", "c"}}, CacheValue{std::unordered_set<Bytes>{"p", "q"}},
      CacheValue{z}, CacheValue{s}, CacheValue{hll}};
  for (const auto& v : values) {
    auto back = entry_from_json(to_json(v, 1234));
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a good result.
    ASSERT_TRUE(back) << to_json(v) << " " << back.error();
    EXPECT_EQ(back->data, v) << to_json(v);
    EXPECT_EQ(back->expires_at, 1234u);
  }
}

// A snapshot takes entries as images under the lock and writes their text later: the text
// must be exactly what the entry itself gives, for every kind, with and without an expiry.
TEST(Records, ImagesGiveTheEntrysOwnText) {
  HashData plain;
  plain.fields = {{"a", "1"}, {"", std::string("\0\xff", 2)}};
  HashData expiring = plain;
  expiring.expires = {{"a", 99}};
  ZSet z;
  // Scores of every sort, and members that only their bytes put in order.
  for (double s : std::initializer_list<double>{-INFINITY, -0.0, 0.0, 0.1, 1e300, 5e-324, INFINITY, 2.0, 2.0})
    z.insert("m" + std::to_string(9 - z.size()), s);
  // The loop named its members m9 down to m1, so the two with score 2.0 went in as m2, then m1,
  // against byte order. These two extremes join the same tie: the empty name sorts first and 0xff
  // last, as bytes compare unsigned.
  z.insert("", 2.0);
  z.insert(std::string("\xff", 1), 2.0);
  Hll hll;
  hll.registers[7] = 3;
  Stream st;
  st.entries[{1, 2}] = StreamEntry{{1, 2}, {{"f", "v"}}};
  std::deque<Bytes> long_list;
  // Lengths cycle from 0 to 6 and the fill byte wraps at 256, so the list mixes empty items with
  // many byte values: item 7 is empty, item 8 is one byte of value 8.
  for (int i = 0; i < 3000; ++i) long_list.push_back(std::string(static_cast<std::size_t>(i % 7), static_cast<char>(i)));
  const CacheValue values[] = {CacheValue::of_str(""), CacheValue::of_str(std::string("\0\x01\x80 z", 5)),
                               CacheValue{plain}, CacheValue{expiring}, CacheValue{HashData{}},
                               CacheValue{long_list}, CacheValue{std::deque<Bytes>{}},
                               CacheValue{std::unordered_set<Bytes>{"p", "", "qq"}}, CacheValue{z}, CacheValue{ZSet{}},
                               CacheValue{st}, CacheValue{hll}};
  // An expiry of 0 must stay distinct from none, and UINT64_MAX would lose digits if it passed
  // through a double.
  for (const auto& v : values)
    for (std::optional<std::uint64_t> at : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0},
                                            std::optional<std::uint64_t>{UINT64_MAX}}) {
      // The image starts non-empty to prove that entry_to_image appends; substr(6) then skips the
      // six letters of "prefix".
      std::string image = "prefix", text;
      entry_to_image(image, v, at);
      entry_image_to_json(text, std::string_view(image).substr(6));
      EXPECT_EQ(text, to_json(v, at));
    }
}

TEST(Records, ReaderRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Accepted forms include a missing expires_at, keys in either order, a positional array and
  // trailing blanks. Refused are a missing or repeated data key, a value with no kind or two
  // kinds, bytes above 255, a negative expiry and other trailing text.
  const Case cases[] = {
      {R"({"data":{"Str":[1]}})", true},
      {R"({"expires_at":null,"data":{"Str":[1]}} )", true},
      {R"([{"Str":[1]},7])", true},
      {R"({"data":{"Hash":{"fields":[[[98],[1]],[[97],[2]],[[98],[3]]]}}})", true},
      {R"({"data":{"ZSet":[[[97],3],[[97],1]]}})", true},
      {R"({"data":"Str"})", false},
      {R"({"data":{}})", false},
      {R"({"data":{"Str":[256]}})", false},
      {R"({"data":{"Str":[1]},"expires_at":-1})", false},
      {R"({"data":{"Str":[1]},"data":{"Str":[1]}})", false},
      {R"({"data":{"Str":[1]}} x)", false},
      {R"({"data":{"Str":[1],"Set":[]}})", false},
      {R"({"data":{"Hll":{"registers":[1,2,3]}}})", false},
      {R"({"expires_at":null})", false},
      // A stream's last id may pass its newest entry (deleted entries) but never fall below it.
      {R"({"data":{"Stream":{"entries":[[{"ms":5,"seq":0},[[[102],[118]]]]],"last_id":{"ms":5,"seq":1},"added":1,"groups":[],"max_deleted":{"ms":0,"seq":0}}}})", true},
      {R"({"data":{"Stream":{"entries":[[{"ms":5,"seq":0},[[[102],[118]]]]],"last_id":{"ms":4,"seq":9},"added":1,"groups":[],"max_deleted":{"ms":0,"seq":0}}}})", false},
      {R"({"data":{"Stream":{"entries":[],"last_id":{"ms":0,"seq":0},"added":0,"groups":[],"max_deleted":{"ms":0,"seq":0}}}})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_from_json(c.text).has_value(), c.ok) << c.text;
  // Acceptance alone does not show which duplicate wins. Field 98 ("b") comes with 1 and then 3
  // and must end as the raw byte 3, so the last one counts.
  auto h = entry_from_json(R"({"data":{"Hash":{"fields":[[[98],[1]],[[97],[2]],[[98],[3]]]}}})");
  EXPECT_EQ(h->data.hash()->fields, (std::map<Bytes, Bytes>{{"a", "\x02"}, {"b", "\x03"}}));
  auto z = entry_from_json(R"({"data":{"ZSet":[[[97],3],[[97],1]]}})");
  EXPECT_EQ(z->data.zset()->score("a"), 1.0);
}

TEST(Records, ConfigForms) {
  Config c;
  c.maxmemory = 5;
  c.maxmemory_policy = MaxmemoryPolicy::VolatileTtl;
  c.other["hz"] = "10";
  auto back = config_from_json(config_to_json(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->maxmemory, 5u);
  EXPECT_EQ(back->maxmemory_policy, MaxmemoryPolicy::VolatileTtl);
  EXPECT_EQ(back->other.at("hz"), "10");
  // A setting absent from the text takes its default, here 5 samples.
  EXPECT_EQ(config_from_json("{}")->maxmemory_samples, 5u);
  EXPECT_EQ(config_from_json("[1000]")->maxmemory, 1000u);
  // An unknown key is skipped together with its nested value, and a policy may also be given as an
  // object whose key is its name.
  EXPECT_EQ(config_from_json(R"({"nope":[1,2],"maxmemory_policy":{"NoEviction":null}})")->maxmemory_policy,
            MaxmemoryPolicy::NoEviction);
}

using DumpRestore = CacheFixture;

TEST_F(DumpRestore, PayloadsAndChecks) {
  run("RPUSH l a b");
  run("EXPIRE l 100");
  std::string dumped = run("DUMP l");
  // The payload is a tag followed directly by the entry's JSON. Its expires_at is null although
  // the key has an expiry, so DUMP leaves the time to live out.
  std::string payload = "TARVIK1{\"data\":{\"List\":[[97],[98]]},\"expires_at\":null}";
  EXPECT_EQ(dumped, bulk(payload));
  Argv restore{"RESTORE", "m", "0", payload};
  // These commands go straight to store.execute, so the context's time is set by hand first.
  ctx.now_ms = clock_ms;
  EXPECT_EQ(store.execute(ctx, restore).reply.encoded(2), kOk);
  EXPECT_EQ(store.execute(ctx, restore).reply.encoded(2), err("BUSYKEY Target key name already exists."));
  restore.push_back("REPLACE");
  EXPECT_EQ(store.execute(ctx, restore).reply.encoded(2), kOk);
  // A TTL of 0 restored the key without expiry, hence -1 from TTL. The last case has the same
  // empty body as the one before it but reports the TTL, so a negative TTL takes precedence over a
  // bad body.
  script({
      {"LRANGE m 0 -1", arr({bulk("a"), bulk("b")})},
      {"TTL m", integer(-1)},
      {"DUMP nope", kNil},
      {"RESTORE n 0 X", err("ERR DUMP payload version or checksum are wrong")},
      {"RESTORE n 0 TARVIK1", err("ERR Bad data format")},
      {"RESTORE n -1 TARVIK1", err("ERR Invalid TTL value, must be >= 0")},
  });
  // A register list of the wrong length is refused, never read out of bounds later.
  Argv bad_hll{"RESTORE", "h", "0", "TARVIK1{\"data\":{\"Hll\":{\"registers\":[1]}},\"expires_at\":null}"};
  EXPECT_EQ(store.execute(ctx, bad_hll).reply.encoded(2), err("ERR Bad data format"));
  // ABSTTL makes the 1 a point in time, long past, instead of a duration: the command still
  // answers OK, but the key must not exist afterwards.
  Argv past{"RESTORE", "p", "1", payload, "ABSTTL"};
  EXPECT_EQ(store.execute(ctx, past).reply.encoded(2), kOk);
  EXPECT_EQ(run("EXISTS p"), integer(0));
}

}  // namespace
}  // namespace tarvik::cache::testing
