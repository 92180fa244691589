/*
 * Exercises the set commands: membership, scanning, random draws, moves and set algebra. Rows of a
 * script run in order on one store, so each builds on the keys that earlier rows left. Where a
 * reply is random or very large, the tests compare just its first bytes. The last test lowers the
 * memory limit under the store's lock to make a write fail halfway through a move.
 */
#include "cache_fixture.hpp"

namespace tarvik::cache::testing {
namespace {

using Sets = CacheFixture;

// SADD and SREM count real changes: adding a, a, b gives 2. Removing the last member removes the
// key, as EXISTS k shows. With three members and COUNT 2, SSCAN returns cursor 2, and scanning on
// from 2 gives the remaining member and cursor 0, the end.
TEST_F(Sets, MembershipAndListings) {
  script({
      {"SADD k a a b", integer(2)},
      {"SREM k a c", integer(1)},
      {"SADD s c a b", integer(3)},
      {"SMEMBERS s", arr({bulk("a"), bulk("b"), bulk("c")})},
      {"SCARD s", integer(3)},
      {"SCARD nope", integer(0)},
      {"SISMEMBER s a", integer(1)},
      {"SMISMEMBER s a x", arr({integer(1), integer(0)})},
      {"SMISMEMBER nope a", arr({integer(0)})},
      {"SREM k b", integer(1)},
      {"EXISTS k", integer(0)},
      {"SET str v", kOk},
      {"SADD str a", kWrongType},
      {"SSCAN s 0 COUNT 2", arr({bulk("2"), arr({bulk("a"), bulk("b")})})},
      {"SSCAN s 2 COUNT 2", arr({bulk("0"), arr({bulk("c")})})},
      {"SSCAN s 0 MATCH b*", arr({bulk("0"), arr({bulk("b")})})},
      {"SSCAN s -1", err("ERR invalid cursor")},
      {"SSCAN s abc", err("ERR invalid cursor")},
  });
  EXPECT_EQ(run("SMEMBERS s", 3), "~3\r\n" + bulk("a") + bulk("b") + bulk("c"));
}

// A negative count draws with repeats, so -5 on a set of one member gives it five times; a
// positive count is capped at the set's size.
TEST_F(Sets, RandomMembers) {
  run("SADD one m");
  run("SADD s a b c");
  script({
      {"SPOP nope", kNil},
      {"SPOP s 0", arr({})},
      {"SPOP s -1", kNotInt},
      {"SRANDMEMBER one -5", arr({bulk("m"), bulk("m"), bulk("m"), bulk("m"), bulk("m")})},
      {"SRANDMEMBER nope 5", arr({})},
      {"SRANDMEMBER s -99999999999", err("ERR value is out of range")},
      {"SCARD s", integer(3)},
  });
  // The order is random, so just the four header bytes are compared. SRANDMEMBER removes nothing,
  // which is why SPOP still finds three members.
  EXPECT_EQ(run("SRANDMEMBER s 5").substr(0, 4), "*3\r\n");
  EXPECT_EQ(run("SPOP s 10").substr(0, 4), "*3\r\n");
  EXPECT_EQ(run("EXISTS s"), integer(0));
}

// A small count of a big member asks for as much memory as a huge count of a small one: the
// draws are refused by the bytes they would answer, before any reply is built.
TEST_F(Sets, RandomDrawsOfBigMembersAreBoundedByTheirBytes) {
  // One MiB per member: 1000 draws would answer about 1000 MiB, while 3 draws stay near 3 MiB.
  const std::string big(1 << 20, 'm');
  ASSERT_EQ(store.execute(ctx, Argv{"SADD", "s", big}).reply.encoded(2), integer(1));
  ASSERT_EQ(store.execute(ctx, Argv{"HSET", "h", "f", big}).reply.encoded(2), integer(1));
  ASSERT_EQ(store.execute(ctx, Argv{"ZADD", "z", "1", big}).reply.encoded(2), integer(1));
  const std::string refused = err("ERR value is out of range");
  struct Case {
    std::string command;
    std::string reply_start;  // the reply's first bytes: a refusal, or the array's count
  };
  const Case cases[] = {
      {"SRANDMEMBER s -1000", refused},
      {"SRANDMEMBER s -3", "*3\r\n"},
      {"ZRANDMEMBER z -1000", refused},
      {"ZRANDMEMBER z -3 WITHSCORES", "*6\r\n"},
      // The field is small; only its values make the reply big.
      {"HRANDFIELD h -1000", "*1000\r\n"},
      {"HRANDFIELD h -1000 WITHVALUES", refused},
      {"HRANDFIELD h -3 WITHVALUES", "*6\r\n"},
  };
  // Cutting the reply to the expected length also keeps megabytes of text out of a failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(run(c.command).substr(0, c.reply_start.size()), c.reply_start) << c.command;
}

// A move to a key of the wrong type must leave the source whole, hence SCARD src after it. Moving
// a member onto its own set answers 1 and keeps it, so the next move still finds m. A store
// command replaces a key of another type along with its expiry, and an empty result deletes the
// destination.
TEST_F(Sets, MoveAndAlgebra) {
  script({
      {"SADD src m n", integer(2)},
      {"SET str v", kOk},
      {"SMOVE src str m", kWrongType},
      {"SCARD src", integer(2)},
      {"SMOVE src dst x", integer(0)},
      {"SMOVE src src m", integer(1)},
      {"SMOVE src dst m", integer(1)},
      {"SMEMBERS dst", arr({bulk("m")})},
      {"SINTER missing str", kWrongType},
      {"SINTER missing src str", arr({})},
      {"SADD a 1 2 3", integer(3)},
      {"SADD b 2 3 4", integer(3)},
      {"SINTER a b", arr({bulk("2"), bulk("3")})},
      {"SUNION a b", arr({bulk("1"), bulk("2"), bulk("3"), bulk("4")})},
      {"SDIFF a b", arr({bulk("1")})},
      {"SINTERCARD 0 a", err("ERR numkeys should be greater than 0")},
      {"SINTERCARD 3 a b", err("ERR Number of keys can't be greater than number of args")},
      {"SINTERCARD 2 a b LIMIT -1", err("ERR LIMIT can't be negative")},
      {"SINTERCARD 2 a b LIMIT 1", integer(1)},
      {"SINTERCARD 2 a b", integer(2)},
      {"SINTERCARD 2 a b FOO 1", kSyntax},
      {"SUNIONSTORE d x y", integer(0)},
      {"SET d v EX 100", kOk},
      {"SUNIONSTORE d a b", integer(4)},
      {"TTL d", integer(-1)},
      {"TYPE d", "+set\r\n"},
      {"SDIFFSTORE d missing", integer(0)},
      {"EXISTS d", integer(0)},
  });
}

TEST_F(Sets, MoveNeverLosesTheMemberWhenTheDestinationCannotBeCreated) {
  run("SADD src a b");
  {
    // The inner braces release the lock before run enters the store again.
    auto st = store.lock();
    // The keys here have no expiry, so this policy finds nothing to evict and cannot make room.
    st->config.maxmemory_policy = MaxmemoryPolicy::VolatileLru;
    // With the limit equal to current use, creating dst would exceed it.
    st->config.maxmemory = st->used_memory;
  }
  EXPECT_EQ(run("SMOVE src dst a"), err("OOM command not allowed when used memory > 'maxmemory'."));
  // The member must still be in src, so a refused move may not have removed it first.
  EXPECT_EQ(run("SMEMBERS src"), arr({bulk("a"), bulk("b")}));
  EXPECT_EQ(run("EXISTS dst"), integer(0));
}

}  // namespace
}  // namespace tarvik::cache::testing
