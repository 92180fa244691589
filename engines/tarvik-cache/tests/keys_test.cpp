/*
 * Covers the commands that work on keys whatever they hold: deletion, expiry, renaming, copying,
 * moving, listing and scanning, along with the glob matcher behind patterns. Keys are stored under
 * a prefix made from the database number and namespace, and tests switch between them by setting
 * ctx.key_prefix. Expiry is seen from two sides, at access by the fixture's clock and in the sweep
 * by the real one.
 */
#include "cache_fixture.hpp"

#include "args.hpp"

namespace tarvik::cache::testing {
namespace {

using Keys = CacheFixture;

TEST_F(Keys, DeleteExistsAndTtl) {
  // DEL counts a repeated key once, as it is gone the second time, while EXISTS counts it twice.
  // TTL rounds up, so 1 ms reads as 1 and 1001 ms as 2, but EXPIRETIME rounds the absolute time
  // down to whole seconds.
  script({
      {"SET a 1", kOk},
      {"DEL a b a", integer(1)},
      {"SET a 1", kOk},
      {"EXISTS a a b", integer(2)},
      {"TTL a", integer(-1)},
      {"PTTL nope", integer(-2)},
      {"PEXPIRE a 1", integer(1)},
      {"TTL a", integer(1)},
      {"PEXPIRE a 1001", integer(1)},
      {"TTL a", integer(2)},
      {"PEXPIRETIME a", integer(static_cast<long long>(clock_ms + 1001))},
      {"EXPIRETIME a", integer(static_cast<long long>((clock_ms + 1001) / 1000))},
      {"PERSIST a", integer(1)},
      {"PERSIST a", integer(0)},
      {"TYPE a", "+string\r\n"},
      {"TYPE nope", "+none\r\n"},
  });
}

TEST_F(Keys, ExpireOptions) {
  // A key without expiry counts as living forever: GT can't extend it and LT always shortens it.
  // 9223372036854776 seconds is too large once multiplied by 1000 for a signed 64-bit number, yet
  // the same figure in milliseconds fits. A time already past deletes the key and still answers 1.
  script({
      {"SET k v", kOk},
      {"EXPIRE k 10 GT", integer(0)},
      {"EXPIRE k 10 XX", integer(0)},
      {"EXPIRE k 10 LT", integer(1)},
      {"EXPIRE k 20 NX", integer(0)},
      {"TTL k", integer(10)},
      {"EXPIRE k 20 GT", integer(1)},
      {"EXPIRE k 30 LT", integer(0)},
      {"EXPIRE k 10 NX XX", err("ERR NX and XX, GT or LT options at the same time are not compatible")},
      {"EXPIRE k 10 NX NX", err("ERR NX and XX, GT or LT options at the same time are not compatible")},
      {"EXPIRE k 10 FOO", err("ERR Unsupported option FOO")},
      {"EXPIRE k 9223372036854776", err("ERR invalid expire time in 'expire' command")},
      {"PEXPIRE k 9223372036854776", integer(1)},
      {"EXPIRE k x", kNotInt},
      {"EXPIRE nope 10", integer(0)},
      {"EXPIRE k -1", integer(1)},
      {"EXISTS k", integer(0)},
      {"SET k v", kOk},
      {"EXPIREAT k 1", integer(1)},
      {"EXISTS k", integer(0)},
  });
}

TEST_F(Keys, ExpiredKeysVanishAtTheirTime) {
  run("SET k v PX 100");
  clock_ms += 99;
  EXPECT_EQ(run("GET k"), bulk("v"));
  clock_ms += 1;  // expires_at == now is expired
  EXPECT_EQ(run("GET k"), kNil);
  EXPECT_EQ(run("GET k"), kNil);
  auto st = store.lock();
  // The first late GET removes the key and the second finds nothing: one expiry, but two misses.
  EXPECT_EQ(st->expired_keys, 1u);
  EXPECT_EQ(st->keyspace_misses, 2u);
}

// The upkeep pass's sweep removes keys as it walks their slots: the slots must stay in place
// under it, or the keys after the first removals would be passed over.
TEST_F(Keys, TheSweepRemovesEveryDueKey) {
  // Due by the sweep's clock, which is now: this fixture's clock lies years back.
  for (int i = 0; i < 300; ++i) run("SET due" + std::to_string(i) + " v PX 10");
  for (int i = 0; i < 10; ++i) run("SET kept" + std::to_string(i) + " v");
  run("HSET h a 1 b 2");
  run("HPEXPIRE h 10 FIELDS 1 a");
  // The sweep's result counts whole keys, so the field removed from h is not in the 300.
  EXPECT_EQ(store.expire_sweep(), 300u);
  // The ten kept keys and h, which still has field b.
  EXPECT_EQ(store.stats().keys, 11u);
  // By the fixture's clock field a is not yet due, so this read would not drop it; its absence
  // shows that the sweep did.
  EXPECT_EQ(run("HKEYS h"), arr({bulk("b")}));
  EXPECT_EQ(store.expire_sweep(), 0u);
}

TEST_F(Keys, RenameCopyMove) {
  // An expiry travels with the key through RENAME and COPY. Renaming a key to itself succeeds, but
  // RENAMENX answers 0 because the target exists. MOVE won't overwrite: the second MOVE c 1
  // answers 0 and the source keeps its 3.
  script({
      {"RENAME nope x", err("ERR no such key")},
      {"SET a 1", kOk},
      {"RENAME a a", kOk},
      {"RENAMENX a a", integer(0)},
      {"EXPIRE a 100", integer(1)},
      {"RENAME a b", kOk},
      {"TTL b", integer(100)},
      {"EXISTS a", integer(0)},
      {"SET c 2", kOk},
      {"RENAMENX b c", integer(0)},
      {"COPY b d", integer(1)},
      {"COPY b d", integer(0)},
      {"COPY b d REPLACE", integer(1)},
      {"TTL d", integer(100)},
      {"COPY b b", err("ERR source and destination objects are the same")},
      {"COPY b b DB 0", err("ERR source and destination objects are the same")},
      {"COPY b e DB 16", err("ERR DB index is out of range")},
      {"COPY b e DB", kSyntax},
      {"COPY b e DB 1", integer(1)},
      {"MOVE c 0", err("ERR source and destination objects are the same")},
      {"MOVE c 16", err("ERR DB index is out of range")},
      {"MOVE c 1", integer(1)},
      {"EXISTS c", integer(0)},
      {"SET c 3", kOk},
      {"MOVE c 1", integer(0)},
      {"GET c", bulk("3")},
  });
  // From here on commands see database 1. There c must be 2, from the first MOVE, and not the
  // later 3.
  ctx.key_prefix = db_key(1, "");
  script({{"GET e", bulk("1")}, {"GET c", bulk("2")}});
}

TEST_F(Keys, KeysScanAndObject) {
  // KEYS is expected in byte order, but SCAN follows the order in which the keys were made, hello
  // before hallo. OBJECT looks up the key before judging the subcommand, so FOO on a missing key
  // is null rather than an error. Strings of up to 44 bytes report embstr, and 45 is the first raw
  // length.
  script({
      {"MSET hello 1 hallo 2 hbllo 3 hxllo 4 other 5", kOk},
      {"KEYS *", arr({bulk("hallo"), bulk("hbllo"), bulk("hello"), bulk("hxllo"), bulk("other")})},
      {"KEYS h[^e]llo", arr({bulk("hallo"), bulk("hbllo"), bulk("hxllo")})},
      {"KEYS h[a-b]llo", arr({bulk("hallo"), bulk("hbllo")})},
      {"KEYS h?llo", arr({bulk("hallo"), bulk("hbllo"), bulk("hello"), bulk("hxllo")})},
      {"SCAN 0 COUNT 0", kSyntax},
      {"SCAN -1", err("ERR invalid cursor")},
      {"SCAN abc", err("ERR invalid cursor")},
      {"SCAN 0 COUNT x", kNotInt},
      {"SCAN 0 MATCH", kSyntax},
      {"SCAN 0 MATCH o*", arr({bulk("0"), arr({bulk("other")})})},
      {"SCAN 0 COUNT 2", arr({bulk("2"), arr({bulk("hello"), bulk("hallo")})})},
      {"RPUSH l a", integer(1)},
      {"SCAN 0 TYPE LIST", arr({bulk("0"), arr({bulk("l")})})},
      {"SET n -42", kOk},
      {"OBJECT ENCODING n", bulk("int")},
      {"SET s " + std::string(44, 'a'), kOk},
      {"OBJECT encoding s", bulk("embstr")},
      {"SET s " + std::string(45, 'a'), kOk},
      {"OBJECT ENCODING s", bulk("raw")},
      {"OBJECT ENCODING l", bulk("quicklist")},
      {"OBJECT FOO nope", kNil},
      {"OBJECT FOO", err("ERR unknown subcommand or wrong number of arguments for 'FOO'")},
      {"OBJECT FOO s", err("ERR unknown subcommand 'FOO'. Try OBJECT HELP.")},
      {"OBJECT REFCOUNT s", integer(1)},
      {"OBJECT FREQ s", integer(5)},
      {"WAIT 1 0", integer(0)},
      {"WAITAOF 1 0 0", arr({integer(0), integer(0)})},
  });
  // Another database's keys are not seen.
  ctx.key_prefix = db_key(2, "");
  script({{"KEYS *", arr({})}, {"RANDOMKEY", kNil}, {"SCAN 0", arr({bulk("0"), arr({})})}});
}

TEST(GlobMatch, Patterns) {
  struct Case {
    std::string pattern, text;
    bool match;
  };
  // An empty set matches nothing and its negation matches any character. A reversed range matches
  // nothing, and so does a set that is never closed. Inside a set a backslash is an ordinary
  // character and doesn't escape the bracket; at the end of a pattern it stands for itself.
  const Case cases[] = {
      {"a*", "a", true},       {"*", "", true},          {"?", "", false},
      {"[]", "]", false},      {"[]", "a", false},       {"[^]", "x", true},
      {"[z-a]", "m", false},   {"\\*", "*", true},       {"\\*", "a", false},
      {"ab\\", "ab\\", true},  {"[a\\]", "\\", true},    {"[a\\]", "a", true},
      {"h*llo", "heeello", true}, {"*a*b", "xaxxb", true}, {"*a*b", "xaxxc", false},
      {"[abc", "a", false},    {"a[-z]", "a-", true},    {"[^a]", "a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(GlobMatch, ManyStarsStayFast) {
  // A pattern of many stars against a text that almost matches would take exponential time
  // with suffix-by-suffix recursion.
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "a*";
  pattern += "b";
  // The text has no b, so the match must fail however the 40 stars share out the 200 letters.
  EXPECT_FALSE(glob_match(pattern, std::string(200, 'a')));
}

TEST_F(Keys, NamespacesArePrefixFree) {
  // A tenant's namespace is part of the prefix; "t1" must never see keys of "t10".
  ctx.key_prefix = key_prefix_for(0, "t10");
  run("SET k v");
  ctx.key_prefix = key_prefix_for(0, "t1");
  // The key 0k is chosen for the collision: with plain joining, "t1" + "0k" would equal "t10" +
  // "k" and the other tenant's value would show.
  script({{"KEYS *", arr({})}, {"GET 0k", kNil}, {"EXISTS 0k", integer(0)}, {"DBSIZE", integer(0)}});
}

}  // namespace
}  // namespace tarvik::cache::testing
