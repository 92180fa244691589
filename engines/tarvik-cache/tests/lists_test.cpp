/*
 * Checks list commands from plain pushes and pops to blocking moves, by their replies and by the
 * events they publish. A blocking command that finds nothing returns a block request with its keys
 * and timeout instead of a reply. Two flags in ctx steer this: may_block says whether the command
 * may wait, and woken marks a run after a wake. Tests set them by hand, so nothing really waits.
 */
#include "cache_fixture.hpp"

namespace tarvik::cache::testing {
namespace {

using Lists = CacheFixture;

TEST_F(Lists, PushPopAndRanges) {
  // LPUSH inserts one element at a time, so the last one given ends up first. A missing key gives
  // LPOP a null, and a null array when a count is given. Emptying a list removes its key, and
  // LPUSHX does not bring it back. LINSERT checks its BEFORE or AFTER word before it looks for the
  // key. LREM with -2 works from the tail: a b a c a becomes a b c.
  script({
      {"LPUSH k a b c", integer(3)},
      {"LRANGE k 0 -1", arr({bulk("c"), bulk("b"), bulk("a")})},
      {"RPUSH r a b c", integer(3)},
      {"LRANGE r -100 100", arr({bulk("a"), bulk("b"), bulk("c")})},
      {"LRANGE r 5 2", arr({})},
      {"LRANGE nope 0 -1", arr({})},
      {"LINDEX r -1", bulk("c")},
      {"LINDEX r 99", kNil},
      {"LPOP nope", kNil},
      {"LPOP nope 0", "*-1\r\n"},
      {"LPOP r 0", arr({})},
      {"LPOP r -1", kNotInt},
      {"LPOP r 10", arr({bulk("a"), bulk("b"), bulk("c")})},
      {"EXISTS r", integer(0)},
      {"LPUSHX r a", integer(0)},
      {"EXISTS r", integer(0)},
      {"SET s v", kOk},
      {"LPUSH s a", kWrongType},
      {"LLEN s", kWrongType},
      {"LSET nope 0 x", err("ERR no such key")},
      {"LSET k -1 x", kOk},
      {"LSET k 5 x", err("ERR index out of range")},
      {"LRANGE k 0 -1", arr({bulk("c"), bulk("b"), bulk("x")})},
      {"LREM k 0 zz", integer(0)},
      {"LINSERT k middle p x", kSyntax},
      {"LINSERT nope middle p x", kSyntax},
      {"LINSERT k BEFORE zz x", integer(-1)},
      {"LINSERT k AFTER b y", integer(4)},
      {"LRANGE k 0 -1", arr({bulk("c"), bulk("b"), bulk("y"), bulk("x")})},
      {"LTRIM k 1 0", kOk},
      {"EXISTS k", integer(0)},
      {"RPUSH q a b a c a", integer(5)},
      {"LREM q -2 a", integer(2)},
      {"LRANGE q 0 -1", arr({bulk("a"), bulk("b"), bulk("c")})},
  });
}

TEST_F(Lists, EmptiedListEventsComeInOrder) {
  std::vector<std::string> got;
  {
    // The block gives up the store's lock before the commands below run.
    auto st = store.lock();
    st->config.notify_keyspace_events = "KEA";
    st->psubscribe(1, "__keyspace@0__:k", [&](const ClientMessage& m) {
      got.push_back(m.payload);
      return true;
    });
  }
  run("RPUSH k a b c");
  run("LPOP k 10");
  // Ten were asked for but three exist, so there are three lpop events. The del comes before the
  // last of them, because taking the final element removes the key.
  EXPECT_EQ(got, (std::vector<std::string>{"new", "rpush", "lpop", "lpop", "del", "lpop"}));
}

TEST_F(Lists, Lpos) {
  // The three c elements lie at indexes 2, 6 and 7. RANK 2 therefore gives 6, and a negative rank
  // searches from the tail, giving 7 and then 6. MAXLEN 1 compares a alone and finds nothing.
  run("RPUSH k a b c 1 2 3 c c");
  script({
      {"LPOS k c", integer(2)},
      {"LPOS k c RANK 2", integer(6)},
      {"LPOS k c RANK -1", integer(7)},
      {"LPOS k c COUNT 0", arr({integer(2), integer(6), integer(7)})},
      {"LPOS k c COUNT 2 RANK -1", arr({integer(7), integer(6)})},
      {"LPOS k c MAXLEN 1", kNil},
      {"LPOS k c RANK", kSyntax},
      {"LPOS k c RANK 0",
       err("ERR RANK can't be zero: use 1 to start from the first match, 2 from the second ... or "
           "use negative to start from the end of the list")},
      {"LPOS k c COUNT -1", err("ERR COUNT can't be negative")},
      {"LPOS k c MAXLEN -1", err("ERR MAXLEN can't be negative")},
      {"LPOS nope c COUNT 1", arr({})},
  });
}

TEST_F(Lists, MovesAndMultiPop) {
  // Moving within one list rotates it. After the refused BLMOVE, LLEN is still 2: the element must
  // not leave k before the destination's type is known. LMPOP takes from the first key that has
  // elements, here b, as a is missing.
  script({
      {"RPUSH k a b c", integer(3)},
      {"LMOVE k k RIGHT LEFT", bulk("c")},
      {"LRANGE k 0 -1", arr({bulk("c"), bulk("a"), bulk("b")})},
      {"LMOVE k d UP LEFT", kSyntax},
      {"RPOPLPUSH k d", bulk("b")},
      {"LMOVE nope d LEFT LEFT", kNil},
      {"SET str x", kOk},
      {"BLMOVE k str LEFT RIGHT 0", kWrongType},
      {"LLEN k", integer(2)},
      {"RPUSH b x y z", integer(3)},
      {"LMPOP 2 a b LEFT COUNT 2", arr({bulk("b"), arr({bulk("x"), bulk("y")})})},
      {"LMPOP 0 a LEFT", err("ERR numkeys should be greater than 0")},
      {"LMPOP 1 a LEFT COUNT 0", err("ERR count should be greater than 0")},
      {"LMPOP 3 a LEFT", kSyntax},
      {"LMPOP 1 a LEFT", "*-1\r\n"},
      {"LMPOP 1 b LEFT COUNT 1 x", kSyntax},
  });
}

TEST_F(Lists, MoveNeverLosesTheElementWhenTheDestinationCannotBeCreated) {
  run("RPUSH src a b");
  {
    auto st = store.lock();
    st->config.maxmemory_policy = MaxmemoryPolicy::VolatileLru;  // nothing can be evicted
    // The limit equals what is in use now, so any growth goes over it. No key has an expiry, which
    // leaves this policy no candidates.
    st->config.maxmemory = st->used_memory;
  }
  EXPECT_EQ(run("LMOVE src dst LEFT LEFT"), err("OOM command not allowed when used memory > 'maxmemory'."));
  // The refusal must come before the pop, or a would be in neither list.
  EXPECT_EQ(run("LRANGE src 0 -1"), arr({bulk("a"), bulk("b")}));
  EXPECT_EQ(run("EXISTS dst"), integer(0));
}

TEST_F(Lists, BlockingPops) {
  ctx.may_block = true;
  run("RPUSH b x");
  EXPECT_EQ(run("BLPOP a b 0"), arr({bulk("b"), bulk("x")}));
  // The direct calls to execute below need the clock set by hand.
  ctx.now_ms = clock_ms;
  auto out = store.execute(ctx, split("BLPOP a b 0"));
  ASSERT_TRUE(out.block);
  // The keys carry their database prefix and keep the order given, which is also the order of
  // preference.
  EXPECT_EQ(out.block->keys, (std::vector<Bytes>{db_key(0, "a"), db_key(0, "b")}));
  // A timeout of 0 means waiting forever and is kept as no value at all.
  EXPECT_FALSE(out.block->timeout_ms);
  out = store.execute(ctx, split("BLPOP a 1.5"));
  ASSERT_TRUE(out.block);
  EXPECT_EQ(out.block->timeout_ms, 1500u);
  out = store.execute(ctx, split("BLPOP a 0.0001"));
  ASSERT_TRUE(out.block);
  // 0.0001 s is a tenth of a millisecond and becomes 0 ms. It must stay a present zero, since an
  // absent timeout would wait forever.
  EXPECT_EQ(out.block->timeout_ms, 0u);
  script({
      {"BLPOP a -1", err("ERR timeout is negative")},
      {"BLPOP a abc", err("ERR timeout is not a float or out of range")},
  });
  // Where blocking is not allowed, the commands answer null at once, as they would after a
  // timeout.
  ctx.may_block = false;
  EXPECT_EQ(run("BLPOP a 0"), "*-1\r\n");
  EXPECT_EQ(run("BRPOPLPUSH a c 0"), kNil);
}

// Run again after a wake, a blocked move waits on while its source has nothing to move, whatever
// kind either key holds meanwhile; a destination of another kind is refused once an element
// could move, and the element stays. At the timeout it answers null.
TEST_F(Lists, AWokenMoveWaitsUntilAnElementCouldMove) {
  auto blocks = [&](const std::string& line) {
    ctx.now_ms = clock_ms;
    return store.execute(ctx, split(line)).block.has_value();
  };
  run("SET src s");
  run("SET dst s");
  ctx.may_block = true;
  ctx.woken = true;
  // Both keys hold strings, yet the woken move goes on waiting, because a source that is not a
  // list has nothing to move.
  EXPECT_TRUE(blocks("BLMOVE src dst LEFT LEFT 0"));
  EXPECT_TRUE(blocks("BRPOPLPUSH src dst 0"));
  run("DEL src");
  EXPECT_TRUE(blocks("BLMOVE src dst LEFT LEFT 0"));
  run("RPUSH src a");
  // Now an element could move, so the destination's type counts and the error comes out.
  EXPECT_EQ(run("BLMOVE src dst LEFT LEFT 0"), kWrongType);
  EXPECT_EQ(run("LRANGE src 0 -1"), arr({bulk("a")}));
  run("DEL src");
  run("SET src s");
  // Without leave to block, the woken run has to answer, and it gives null even though src holds a
  // string.
  ctx.may_block = false;
  EXPECT_EQ(run("BLMOVE src dst LEFT LEFT 0"), kNil);
  // A fresh move still refuses either kind at once.
  ctx.woken = false;
  EXPECT_EQ(run("BLMOVE src other LEFT LEFT 0"), kWrongType);
  run("DEL src");
  // The source is missing here, but a fresh move checks the destination's type all the same.
  EXPECT_EQ(run("BLMOVE src dst LEFT LEFT 0"), kWrongType);
}

}  // namespace
}  // namespace tarvik::cache::testing
