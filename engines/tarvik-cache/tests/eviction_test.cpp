/*
 * Fills a small store to a chosen bound and checks which key goes, or that the write is refused,
 * under the different maxmemory policies. Each test calls configure() to set policy and bound,
 * then writes entries of known size so that the crossing point can be worked out by hand. Two
 * paths are told apart: adding a new key, which is refused if no room can be made, and growing a
 * key in place, which may end over the bound. In the second case the cost falls on later writes.
 */
#include "cache_fixture.hpp"

namespace tarvik::cache::testing {
namespace {

class Eviction : public CacheFixture {
 protected:
  // The default of 64 samples is far above the handful of keys a test stores; the tests expect one
  // exact victim, which a small sample could miss. The settings are assigned directly, so lowering
  // the bound removes nothing until a later write.
  void configure(MaxmemoryPolicy policy, std::uint64_t maxmemory, std::uint64_t samples = 64) {
    auto st = store.lock();
    st->config.maxmemory_policy = policy;
    st->config.maxmemory = maxmemory;
    st->config.maxmemory_samples = samples;
  }
  // Each "kN" with a 100-byte value accounts 2 + 2 + 100 + 32 = 136 bytes.
  static std::string value() { return std::string(100, 'x'); }
};

TEST_F(Eviction, AllKeysLruDropsTheLeastRecentlyRead) {
  // 136 * 3 = 408 holds exactly three entries, so k4 needs one removed. The reads of k1 and k3
  // leave k2 as the one used longest ago.
  configure(MaxmemoryPolicy::AllKeysLru, 136 * 3);
  run("SET k1 " + value());
  run("SET k2 " + value());
  run("SET k3 " + value());
  run("GET k1");
  run("GET k3");
  EXPECT_EQ(run("SET k4 " + value()), kOk);
  EXPECT_EQ(run("EXISTS k1 k2 k3 k4"), integer(3));
  EXPECT_EQ(run("EXISTS k2"), integer(0));
  EXPECT_EQ(store.stats().evictions, 1u);
}

// An evicted key is announced on the keyspace and keyevent channels, in its own namespace.
TEST_F(Eviction, EvictionsAreAnnounced) {
  std::vector<std::string> heard;
  MessageSender rec = [&](const ClientMessage& m) {
    heard.push_back(m.channel + " " + m.payload);
    return true;
  };
  {
    auto st = store.lock();
    st->subscribe(1, "__keyevent@0__:evicted", rec);
    st->subscribe(2, "__keyspace@0__:k1", rec);
  }
  run("CONFIG SET notify-keyspace-events KEA");
  configure(MaxmemoryPolicy::AllKeysLru, 136 * 3);
  run("SET k1 " + value());
  run("SET k2 " + value());
  run("SET k3 " + value());
  EXPECT_EQ(run("SET k4 " + value()), kOk);
  // The subscriptions pick out k1's keyspace channel and the evicted keyevent channel, so the sets
  // of the other keys are not heard. For the eviction itself the keyspace message comes first.
  EXPECT_EQ(heard, (std::vector<std::string>{"__keyspace@0__:k1 new", "__keyspace@0__:k1 set",
                                             "__keyspace@0__:k1 evicted", "__keyevent@0__:evicted k1"}));
}

TEST_F(Eviction, VolatilePoliciesNeedKeysWithAnExpiry) {
  // Two entries fill the 272 bytes exactly. Neither has an expiry, so a volatile policy has no
  // candidate and the third write is refused with both keys kept.
  configure(MaxmemoryPolicy::VolatileLru, 136 * 2);
  run("SET k1 " + value());
  run("SET k2 " + value());
  EXPECT_EQ(run("SET k3 " + value()), err("OOM command not allowed when used memory > 'maxmemory'."));
  EXPECT_EQ(run("EXISTS k1 k2"), integer(2));
}

TEST_F(Eviction, VolatileTtlDropsTheFurthestExpiryFirst) {
  // The bound of 282 has no room for a third entry of 136. Both stored keys have an expiry, and
  // the one with 3600 seconds left goes before the one with 10.
  configure(MaxmemoryPolicy::VolatileTtl, 136 * 2 + 10);
  run("SET k1 " + value() + " EX 10");
  run("SET k2 " + value() + " EX 3600");
  EXPECT_EQ(run("SET k3 " + value()), kOk);
  EXPECT_EQ(run("EXISTS k1"), integer(1));
  EXPECT_EQ(run("EXISTS k2"), integer(0));
}

TEST_F(Eviction, ALoneOtherKeyIsNeverEvicted) {
  // One entry of 136 fits in 186 bytes but two, 272, do not. k1 is alone in the store when k2
  // arrives, and the write is refused rather than k1 removed, even though the policy covers all
  // keys.
  configure(MaxmemoryPolicy::AllKeysRandom, 136 + 50);
  run("SET k1 " + value());
  EXPECT_EQ(run("SET k2 " + value()), err("OOM command not allowed when used memory > 'maxmemory'."));
  EXPECT_EQ(run("EXISTS k1"), integer(1));
}

TEST_F(Eviction, InPlaceGrowthEvictsOthersButKeepsTheWrite) {
  configure(MaxmemoryPolicy::AllKeysLfu, 136 * 2 + 100);
  run("SET k1 " + value());
  run("RPUSH l a");
  // The list already exists, so this push is growth in place: it takes the cache past 372 bytes
  // and k1 is removed to pay for it, although k1 is the only other key.
  EXPECT_EQ(run("RPUSH l " + std::string(200, 'y')), integer(2));
  EXPECT_EQ(run("EXISTS k1"), integer(0));
  EXPECT_EQ(run("LLEN l"), integer(2));
}

// Growth in place stands once, but the next write finds the cache over its bound with nothing
// that may go, and is refused until room is made; removals still run.
TEST_F(Eviction, WritesAreRefusedWhileAKeyGrownInPlaceKeepsTheCacheOverItsBound) {
  // Both policies end up without a candidate for different reasons: under AllKeysLru the list is
  // the only key and is the one being written, and under VolatileLru nothing has an expiry.
  // FLUSHALL clears the list left by the previous round.
  for (auto policy : {MaxmemoryPolicy::AllKeysLru, MaxmemoryPolicy::VolatileLru}) {
    run("FLUSHALL");
    configure(policy, 300);
    run("RPUSH l a");
    EXPECT_EQ(run("RPUSH l " + std::string(400, 'y')), integer(2));
    EXPECT_EQ(run("RPUSH l b"), err("OOM command not allowed when used memory > 'maxmemory'."));
    EXPECT_EQ(run("SET k v"), err("OOM command not allowed when used memory > 'maxmemory'."));
    EXPECT_EQ(run("LLEN l"), integer(2));
    EXPECT_EQ(run("RPOP l"), "$400\r\n" + std::string(400, 'y') + "\r\n");
    // A length of 2 means "a" and the new "b", so the push refused earlier left nothing behind.
    EXPECT_EQ(run("RPUSH l b"), integer(2));
  }
}

// Over the bound, a write first has the other keys evicted and then runs.
TEST_F(Eviction, AWriteOverTheBoundEvictsOthersFirst) {
  // The first bound is wide enough for both keys; the second, 200, is below their total before the
  // next push starts.
  configure(MaxmemoryPolicy::AllKeysLru, 10000);
  run("SET k1 " + value());
  run("RPUSH l " + std::string(100, 'y'));
  configure(MaxmemoryPolicy::AllKeysLru, 200);
  EXPECT_EQ(run("RPUSH l b"), integer(2));
  EXPECT_EQ(run("EXISTS k1"), integer(0));
}

}  // namespace
}  // namespace tarvik::cache::testing
