/*
 * Checks the sorted set commands through scripts of commands and exact replies, then the ZSet
 * container directly against a std::map. The scripts share one store within a test, so their lines
 * depend on order. Where a reply's shape depends on the protocol, or a command may block, a test
 * changes ctx after its script, and the change holds for the rest of that test.
 */
#include "cache_fixture.hpp"

#include <algorithm>
#include <map>

namespace tarvik::cache::testing {
namespace {

using SortedSets = CacheFixture;
const std::string kIncompatible = err("ERR GT, LT, and/or NX options at the same time are not compatible");

// Without CH the reply counts only added members; with it, changed scores count too. After a=1
// b=2, "CH 5 a 2 b" gives 1, because only a moves. GT holds back lower scores for existing members
// but still lets c in as new. Adding -inf to inf would give NaN, so it is refused and the score
// stays inf. Setting -0 over 0 counts as no change.
TEST_F(SortedSets, Zadd) {
  script({
      {"ZADD k 1 a 2 b", integer(2)},
      {"ZADD k CH 5 a 2 b", integer(1)},
      {"ZADD k 1 a 2", kSyntax},
      {"ZADD k NX XX 1 a", kIncompatible},
      {"ZADD k GT LT 1 a", kIncompatible},
      {"ZADD k GT 0 a", integer(0)},
      {"ZADD k GT 0 c", integer(1)},
      {"ZADD k x a", err("ERR value is not a valid float")},
      {"ZADD k nan a", err("ERR value is not a valid float")},
      {"ZADD missing XX 1 a", integer(0)},
      {"EXISTS missing", integer(0)},
      {"ZADD i INCR 5 a", bulk("5")},
      {"ZADD i INCR NX 1 a", kNil},
      {"ZADD i INCR 1 a 2 b", err("ERR INCR option supports a single increment-element pair")},
      {"ZADD f inf a", integer(1)},
      {"ZINCRBY f -inf a", err("ERR resulting score is not a number (NaN)")},
      {"ZSCORE f a", bulk("inf")},
      {"ZINCRBY f 1 new", bulk("1")},
      {"ZADD eq 1 b 1 a 1 ab", integer(3)},
      {"ZRANGE eq 0 -1", arr({bulk("a"), bulk("ab"), bulk("b")})},
      // Scores set again as they were change nothing; a new score moves the member.
      {"ZADD eq CH 1 a 1 b", integer(0)},
      {"ZADD eq CH 0 b", integer(1)},
      {"ZRANGE eq 0 -1 WITHSCORES", arr({bulk("b"), bulk("0"), bulk("a"), bulk("1"), bulk("ab"), bulk("1")})},
      {"ZADD eq CH -0 b", integer(0)},
      {"ZRANK eq b", integer(0)},
  });
}

// A stored number written beyond what a double holds is refused, not kept as infinity or zero;
// the words inf and infinity still give infinity, and a tiny number that a double still holds
// (a subnormal one) is kept. A range bound past the limits still reads as infinity.
TEST_F(SortedSets, ScoresBeyondTheDoubleRangeAreRefused) {
  const std::string kNotFloat = err("ERR value is not a valid float");
  // A bad score refuses the whole command: in "1 ok 1e309 a" the first pair is valid, yet z must
  // still not exist afterwards.
  script({
      {"ZADD z 1e309 a", kNotFloat},
      {"ZADD z -1e309 a", kNotFloat},
      {"ZADD z 1e-400 a", kNotFloat},
      {"ZADD z 1 ok 1e309 a", kNotFloat},
      {"EXISTS z", integer(0)},
      {"ZADD z 4e-320 a +inf b", integer(2)},
      {"ZSCORE z a", bulk("4e-320")},
      {"ZINCRBY z 1e400 b", kNotFloat},
      {"ZRANGEBYSCORE z -1e309 1e309", arr({bulk("a"), bulk("b")})},
      {"INCRBYFLOAT f 1e309", kNotFloat},
      {"HINCRBYFLOAT h f -1e309", kNotFloat},
      {"EXISTS f h", integer(0)},
  });
}

// The missing key nope shows where the commands differ: ZRANGEBYSCORE replies empty without
// judging its bounds, while ZCOUNT rejects them first. The last removals empty k in two steps,
// scores 1 to 2 taking a and b, then the ranks taking c and d, and the key must vanish with its
// last member.
TEST_F(SortedSets, Ranges) {
  run("ZADD k 1 a 1.5 b 3 c 4 d");
  script({
      {"ZRANGE k 0 -1 WITHSCORES",
       arr({bulk("a"), bulk("1"), bulk("b"), bulk("1.5"), bulk("c"), bulk("3"), bulk("d"), bulk("4")})},
      {"ZRANGEBYSCORE k (1 3", arr({bulk("b"), bulk("c")})},
      {"ZRANGEBYSCORE k -inf +inf LIMIT -5 2", arr({bulk("a"), bulk("b")})},
      {"ZRANGEBYSCORE k -inf +inf LIMIT 1 -1", arr({bulk("b"), bulk("c"), bulk("d")})},
      {"ZRANGE k 3 1 BYSCORE REV", arr({bulk("c"), bulk("b"), bulk("a")})},
      {"ZREVRANGEBYSCORE k 3 1", arr({bulk("c"), bulk("b"), bulk("a")})},
      {"ZREVRANGE k 0 1", arr({bulk("d"), bulk("c")})},
      {"ZRANGE k 0 -1 LIMIT 0 1",
       err("ERR syntax error, LIMIT is only supported in combination with either BYSCORE or BYLEX")},
      {"ZRANGEBYLEX k - + WITHSCORES",
       err("ERR syntax error, WITHSCORES not supported in combination with BYLEX")},
      {"ZRANGEBYSCORE k 0 1 REV", kSyntax},
      {"ZRANGEBYSCORE nope abc def", arr({})},
      {"ZCOUNT nope abc 1", err("ERR min or max is not a float")},
      {"ZCOUNT k 1 3", integer(3)},
      {"ZLEXCOUNT k - +", integer(4)},
      {"ZLEXCOUNT k a +", err("ERR min or max not valid string range item")},
      {"ZRANGEBYLEX k [b (d", arr({bulk("b"), bulk("c")})},
      {"ZREVRANGEBYLEX k + [c", arr({bulk("d"), bulk("c")})},
      {"ZRANK k c", integer(2)},
      {"ZREVRANK k d", integer(0)},
      {"ZRANK k c WITHSCORE", arr({integer(2), bulk("3")})},
      {"ZRANK k c FOO", kSyntax},
      {"ZRANK k zz", kNil},
      {"ZMSCORE k a zz", arr({bulk("1"), kNil})},
      {"ZRANGESTORE dst nope 0 -1", integer(0)},
      {"ZRANGESTORE dst k 0 -1 WITHSCORES", kSyntax},
      {"SET dst x", kOk},
      {"ZRANGESTORE dst k 0 1", integer(2)},
      {"TYPE dst", "+zset\r\n"},
      {"ZREMRANGEBYSCORE k 1 2", integer(2)},
      {"ZREMRANGEBYRANK k 0 -1", integer(2)},
      {"EXISTS k", integer(0)},
  });
  // Reads dst, which ZRANGESTORE left with a and b after replacing a string. Under protocol 3 each
  // member and score form a nested pair, and the score is sent as a double (",1.5").
  ctx.protocol = 3;
  EXPECT_EQ(run("ZRANGE dst 0 -1 WITHSCORES", 3),
            "*2\r\n*2\r\n" + bulk("a") + ",1\r\n*2\r\n" + bulk("b") + ",1.5\r\n");
}

// ZMPOP passes over the missing key a and pops from k; COUNT 10 takes the two members left there,
// which removes the key. BZPOPMIN on missing keys replies with a null array at once as long as
// ctx.may_block has not been set.
TEST_F(SortedSets, Pops) {
  run("ZADD k 1 a 2 b 3 c");
  script({
      {"ZPOPMIN nope", arr({})},
      {"ZPOPMIN k -1", err("ERR value is out of range, must be positive")},
      {"ZPOPMAX k 0", arr({})},
      {"ZPOPMAX k", arr({bulk("c"), bulk("3")})},
      {"ZMPOP 1 a MIN COUNT 0", err("ERR count should be greater than 0")},
      {"ZMPOP 2 a k MIN COUNT 10", arr({bulk("k"), arr({arr({bulk("a"), bulk("1")}), arr({bulk("b"), bulk("2")})})})},
      {"EXISTS k", integer(0)},
      {"ZMPOP 1 a MIN", "*-1\r\n"},
      {"BZPOPMIN a b 0", "*-1\r\n"},
  });
  // The script drained k, so it is filled again. Under protocol 3 a count changes the shape, even
  // a count of 1: without it the reply is one flat pair, with it an array of pairs whose scores
  // are doubles.
  run("ZADD k 1 a 2 b");
  ctx.protocol = 3;
  EXPECT_EQ(run("ZPOPMIN k", 3), arr({bulk("a"), bulk("1")}));
  EXPECT_EQ(run("ZPOPMIN k 1", 3), arr({arr({bulk("b"), ",2\r\n"})}));
  ctx.may_block = true;
  ctx.now_ms = clock_ms;
  // Goes to the store directly because the wait is reported in out.block, not in the encoded
  // reply. Both keys must be listed, since either one can end the wait.
  auto out = store.execute(ctx, split("BZPOPMIN a b 0"));
  ASSERT_TRUE(out.block);
  EXPECT_EQ(out.block->keys.size(), 2u);
}

// With WEIGHTS 2 3 and MAX, x is max(1*2, 1*3) = 3 and y is 2*3 = 6. Members of a plain set count
// with score 1, so x sums to 2 in the union with s. An empty ZINTERSTORE result deletes dst even
// though it held a string. LIMIT 0 means no limit. The ZSCAN cursor is a position: 0 with COUNT 2
// leads to 2, and 4 reaches the end and returns 0.
TEST_F(SortedSets, CombineAndRandom) {
  script({
      {"ZADD a 1 x", integer(1)},
      {"ZADD b 1 x 2 y", integer(2)},
      {"ZUNION 2 a b WEIGHTS 2 3 AGGREGATE MAX WITHSCORES", arr({bulk("x"), bulk("3"), bulk("y"), bulk("6")})},
      {"SADD s x z", integer(2)},
      {"ZUNION 2 a s WITHSCORES", arr({bulk("z"), bulk("1"), bulk("x"), bulk("2")})},
      {"ZINTER 2 a missing", arr({})},
      {"ZDIFF 2 b a", arr({bulk("y")})},
      {"ZDIFF 2 a b WEIGHTS 1 1", kSyntax},
      {"ZUNIONSTORE dst 0 a", err("ERR at least 1 input key is needed for this command")},
      {"ZUNION 2 a b WEIGHTS 1 x", err("ERR weight value is not a float")},
      {"SET dst v", kOk},
      {"ZINTERSTORE dst 2 a missing", integer(0)},
      {"EXISTS dst", integer(0)},
      {"ZINTERCARD 2 a b LIMIT 1", integer(1)},
      {"ZINTERCARD 2 a b LIMIT 0", integer(1)},
      {"ZINTERCARD 2 a b LIMIT -1", err("ERR LIMIT can't be negative")},
      {"ZINTERCARD 0 a", err("ERR numkeys should be greater than 0")},
      {"ZRANDMEMBER nope abc", arr({})},
      {"ZRANDMEMBER b 10", arr({bulk("x"), bulk("y")})},
      {"ZRANDMEMBER b 2 FOO", kSyntax},
      {"ZRANDMEMBER b -99999999999", err("ERR value is out of range")},
      {"ZADD c 1 a 2 b 3 c 4 d 5 e", integer(5)},
      {"ZSCAN c 0 COUNT 2", arr({bulk("2"), arr({bulk("a"), bulk("1"), bulk("b"), bulk("2")})})},
      {"ZSCAN c 4 COUNT 2", arr({bulk("0"), arr({bulk("e"), bulk("5")})})},
      {"ZSCAN c -1", err("ERR invalid cursor")},
      {"ZSCAN c 0 MATCH a*", arr({bulk("0"), arr({bulk("a"), bulk("1")})})},
  });
  // A negative count allows repeats, so a set of two members yields five. The picks are random, so
  // only the array length is compared.
  EXPECT_EQ(run("ZRANDMEMBER b -5").substr(0, 4), "*5\r\n");
}


// The member index against a plain map, through growth, removals that shift probe runs back
// (members crowd a small table, ties of score make the member decide the order), copies and
// rescoring in place.
TEST(ZSetIndex, AgreesWithAMap) {
  ZSet z;
  std::map<Bytes, double> model;
  // The fixed seed makes each run repeat the same steps. It must not be zero, since the shifts and
  // xors in next would then yield zero for ever.
  std::uint64_t x = 12345;
  auto next = [&x](std::uint64_t n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x % n;
  };
  // A failed ASSERT leaves only this lambda, so the test itself carries on after it.
  auto check = [&](const ZSet& set) {
    ASSERT_EQ(set.size(), model.size());
    std::uint64_t bytes = 0;
    for (const auto& [m, s] : model) {
      ASSERT_EQ(set.score(m), s) << m;
      bytes += m.size();
    }
    EXPECT_EQ(set.member_bytes(), bytes);
    // Pairs sort by score first and then by member, which is the order ordered() and rank() must
    // agree with.
    std::vector<std::pair<double, Bytes>> order;
    for (const auto& [m, s] : model) order.emplace_back(s, m);
    std::sort(order.begin(), order.end());
    std::size_t rank = 0;
    for (const auto& e : set.ordered()) {
      ASSERT_EQ(e, order[rank]);
      ASSERT_EQ(set.rank(e.second), rank);
      ++rank;
    }
  };
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 3000; ++i) {
      // Even rounds draw from 700 names and odd ones from 40, so odd rounds add, rescore and
      // remove the same few members over and over while the others stay as they were.
      Bytes m = "m" + std::to_string(next(round % 2 ? 40 : 700));
      const double s = static_cast<double>(next(5));
      if (next(3) == 0) {
        // Removing an absent member must report false, just as erase then returns 0.
        EXPECT_EQ(z.remove(m), model.erase(m) == 1) << m;
      } else {
        // One lookup serves both branches: a found place is read and rescored, a missing one tells
        // add where to put the member. The place is used before anything else changes the set.
        const ZSet::Place p = z.find(m);
        ASSERT_EQ(p.found, model.contains(m)) << m;
        if (p.found) {
          EXPECT_EQ(z.score_at(p), model[m]);
          z.rescore(p, s);
        } else {
          z.add(p, m, s);
        }
        model[m] = s;
      }
    }
    check(z);
    // Copy, move and assignment are each checked in full. The moved-from copy is only assigned to
    // before it is used again.
    ZSet copy = z;
    check(copy);
    EXPECT_EQ(copy, z);
    ZSet moved = std::move(copy);
    check(moved);
    copy = moved;
    if (!model.empty()) {
      // Stored scores run from 0 to 4, so -1 is sure to differ. Only the copy changes, and z must
      // no longer equal it.
      copy.insert(model.begin()->first, -1);
      EXPECT_FALSE(copy == z);
    }
  }
  while (!model.empty()) {
    // The set goes first: erasing from the model would destroy the name that is passed here.
    ASSERT_TRUE(z.remove(model.begin()->first));
    model.erase(model.begin());
  }
  check(z);
  EXPECT_TRUE(z.empty());
}

}  // namespace
}  // namespace tarvik::cache::testing
