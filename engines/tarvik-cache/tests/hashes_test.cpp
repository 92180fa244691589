/*
 * Runs hash commands against a store and compares their encoded replies with the expected ones.
 * The rows of a script share one store and run in order, so a row often depends on what earlier
 * rows wrote. Time is the fixture's clock_ms, which stands still until a test advances it, so
 * remaining lifetimes can be compared exactly.
 */
#include "cache_fixture.hpp"

namespace tarvik::cache::testing {
namespace {

using Hashes = CacheFixture;

TEST_F(Hashes, FieldsAndListings) {
  // HSET counts fields that are new, not pairs given: `a 1 a 2` answers 1 and the later value
  // stays. Listings come in byte order, which puts B before a. HDEL k a a counts one removal, and
  // losing its last field removes the key itself.
  script({
      {"HSET k a 1 b", err("ERR wrong number of arguments for 'hset' command")},
      {"HSET k a 1 a 2", integer(1)},
      {"HGET k a", bulk("2")},
      {"HSET k a 3", integer(0)},
      {"HSET h b 1 a 2 B 3", integer(3)},
      {"HKEYS h", arr({bulk("B"), bulk("a"), bulk("b")})},
      {"HVALS h", arr({bulk("3"), bulk("2"), bulk("1")})},
      {"HGETALL h", arr({bulk("B"), bulk("3"), bulk("a"), bulk("2"), bulk("b"), bulk("1")})},
      {"HMGET h a zz", arr({bulk("2"), kNil})},
      {"HLEN h", integer(3)},
      {"HSTRLEN h a", integer(1)},
      {"HSTRLEN h zz", integer(0)},
      {"HEXISTS h a", integer(1)},
      {"HSETNX h a 9", integer(0)},
      {"HSETNX h c 9", integer(1)},
      {"HMSET h d 1", kOk},
      {"HDEL k a a", integer(1)},
      {"EXISTS k", integer(0)},
      {"HGETALL nope", arr({})},
      {"SET s v", kOk},
      {"HGET s a", kWrongType},
      {"HSET s a 1", kWrongType},
  });
  // The 3 asks for the protocol 3 encoding, where a missing hash is an empty map instead of an
  // empty array.
  EXPECT_EQ(run("HGETALL k2", 3), "%0\r\n");
}

TEST_F(Hashes, Counters) {
  // Field m holds the largest signed 64-bit value, so adding 1 must be refused rather than wrap.
  // White space outside ASCII around a number is skipped, giving 1.5 + 1 = 2.5 for u, but the x
  // after it spoils v. The literal for v is split because a hex escape would otherwise swallow the
  // digit 1.
  script({
      {"HSET h s abc", integer(1)},
      {"HINCRBY h s 1", err("ERR hash value is not an integer")},
      {"HINCRBY new f 5", integer(5)},
      {"HINCRBY new f x", kNotInt},
      {"HSET new m 9223372036854775807", integer(1)},
      {"HINCRBY new m 1", err("ERR increment or decrement would overflow")},
      {"HINCRBYFLOAT h g 0.1", bulk("0.10000000000000001")},
      {"HINCRBYFLOAT h s 1", err("ERR hash value is not a float")},
      {"HSET h u \"\xc2\x85 1.5\xe3\x80\x80\"", integer(1)},
      {"HINCRBYFLOAT h u 1", bulk("2.5")},
      {"HSET h v \"\xe2\x80\xa8" "1.5\xc2\xa0x\"", integer(1)},
      {"HINCRBYFLOAT h v 1", err("ERR hash value is not a float")},
      {"HINCRBYFLOAT h g inf", err("ERR increment would produce NaN or Infinity")},
  });
}

TEST_F(Hashes, RandomFieldsAndScan) {
  run("HSET h a 1 b 2 c 3");
  // A positive count gives distinct fields, so 5 of 3 yields all three. The HSCAN cursor is where
  // to go on: 2 after two fields, then 0 at the end.
  script({
      {"HRANDFIELD nope", kNil},
      {"HRANDFIELD nope 3", arr({})},
      {"HRANDFIELD h 5", arr({bulk("a"), bulk("b"), bulk("c")})},
      {"HRANDFIELD h 5 withvalues", arr({bulk("a"), bulk("1"), bulk("b"), bulk("2"), bulk("c"), bulk("3")})},
      {"HRANDFIELD h 2 WITHSCORES", kSyntax},
      {"HRANDFIELD h -99999999999", err("ERR value is out of range")},
      {"HSCAN h 0 COUNT 2", arr({bulk("2"), arr({bulk("a"), bulk("1"), bulk("b"), bulk("2")})})},
      {"HSCAN h 2 COUNT 2", arr({bulk("0"), arr({bulk("c"), bulk("3")})})},
      {"HSCAN h 0 NOVALUES", arr({bulk("0"), arr({bulk("a"), bulk("b"), bulk("c")})})},
      {"HSCAN h x", err("ERR invalid cursor")},
  });
  // A negative count allows repeats, so three fields can fill five places. The choice is random,
  // so just the array header is compared.
  EXPECT_EQ(run("HRANDFIELD h -5").substr(0, 4), "*5\r\n");
  EXPECT_EQ(run("HRANDFIELD h 2 WITHVALUES").substr(0, 4), "*4\r\n");
  ctx.protocol = 3;
  // Under protocol 3 the two pairs are nested arrays, where protocol 2 gave four flat items.
  EXPECT_EQ(run("HRANDFIELD h 2 WITHVALUES", 3).substr(0, 8), "*2\r\n*2\r\n");
}

TEST_F(Hashes, FieldExpiry) {
  const std::string kFieldsMissing =
      err("ERR Mandatory argument FIELDS is missing or not at the right position");
  // Replies per field are 1 for done, 0 for a condition not met, -1 for no expiry, -2 for no such
  // field and 2 for deleted because the time has passed. A field without expiry counts as living
  // forever, so GT fails and LT succeeds. HSET keeps a field's expiry, while HSETEX drops it
  // unless KEEPTTL is given. FNX writes all or nothing: b exists, so x is not made either.
  script({
      {"HSET k a 1 b 2 c 3", integer(3)},
      {"HEXPIRE k 100 FIELDS 2 a missing", arr({integer(1), integer(-2)})},
      {"HEXPIRE k 100 NX FIELDS 1 a", arr({integer(0)})},
      {"HEXPIRE k 10 GT FIELDS 1 b", arr({integer(0)})},
      {"HEXPIRE k 10 LT FIELDS 1 b", arr({integer(1)})},
      {"HTTL k FIELDS 3 a b c", arr({integer(100), integer(10), integer(-1)})},
      {"HTTL k NX FIELDS 1 zz", arr({integer(-2)})},
      {"HPERSIST k FIELDS 3 a c zz", arr({integer(1), integer(-1), integer(-2)})},
      {"HEXPIRE k 0 FIELDS 1 c", arr({integer(2)})},
      {"HEXISTS k c", integer(0)},
      {"HEXPIRE nope 10 FIELDS 1 a", arr({integer(-2)})},
      {"HEXPIRE k 10 FIELDS 0 a", err("ERR Parameter `numFields` should be greater than 0")},
      {"HEXPIRE k 10 FIELDS 2 a", err("ERR The `numfields` parameter must match the number of arguments")},
      {"HEXPIRE k 10 fields 1 a", kFieldsMissing},
      {"HSET k b 5", integer(0)},
      {"HTTL k FIELDS 1 b", arr({integer(10)})},
      {"HGETEX k EX 0 FIELDS 1 a", arr({bulk("1")})},
      {"HEXISTS k a", integer(0)},
      {"HGETEX k PERSIST FIELDS 1 b", arr({bulk("5")})},
      {"HTTL k FIELDS 1 b", arr({integer(-1)})},
      {"HGETEX nope EX 1 FIELDS 1 a", arr({kNil})},
      {"HGETEX k EX 10 PERSIST", kFieldsMissing},
      {"HSETEX k FNX FIELDS 2 b 1 x 2", integer(0)},
      {"HEXISTS k x", integer(0)},
      {"HSETEX k FIELDS 2 a 1", err("ERR wrong number of arguments for 'hsetex' command")},
      {"HSETEX k EX 10 a 1", kSyntax},
      {"HSETEX k EX 10 FIELDS 1 a 1", integer(1)},
      {"HTTL k FIELDS 1 a", arr({integer(10)})},
      {"HSETEX k KEEPTTL FIELDS 1 a 2", integer(1)},
      {"HTTL k FIELDS 1 a", arr({integer(10)})},
      {"HSETEX k FIELDS 1 a 3", integer(1)},
      {"HTTL k FIELDS 1 a", arr({integer(-1)})},
      {"HGETDEL k FIELDS 2 a a", arr({bulk("3"), kNil})},
      {"HPEXPIREAT k 1 FIELDS 1 b", arr({integer(2)})},
      {"EXISTS k", integer(0)},
  });
}

TEST_F(Hashes, DueFieldsGoAtTheNextAccess) {
  run("HSET k a 1 b 2");
  run("HPEXPIRE k 100 FIELDS 1 a");
  std::uint64_t before = store.lock()->used_memory;
  clock_ms += 100;
  // A field is due once the clock reaches its time, so exactly 100 ms is enough and the read must
  // already leave a out.
  EXPECT_EQ(run("HGETALL k"), arr({bulk("b"), bulk("2")}));
  EXPECT_LT(store.lock()->used_memory, before);
  run("HPEXPIRE k 100 FIELDS 1 b");
  clock_ms += 100;
  // Field b was the last one, so its expiry takes the whole key along.
  EXPECT_EQ(run("EXISTS k"), integer(0));
  EXPECT_EQ(store.lock()->expired_keys, 0u);  // field expiry does not count keys
}

}  // namespace
}  // namespace tarvik::cache::testing
