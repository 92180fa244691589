/*
 * Covers the cache's settings, its publish/subscribe state and its client registry. Settings go in
 * and out through CONFIG commands, so the tests pin both what is accepted and how it reads back.
 * Subscriptions and clients are set up directly on the store with callbacks that stand for
 * connections, while PUBLISH and PUBSUB run as commands against that same state. Channels are held
 * under the namespace part of the caller's key prefix, so changing ctx.key_prefix between commands
 * changes what a caller can see and reach.
 */
#include "cache_fixture.hpp"

namespace tarvik::cache::testing {
namespace {

using Config_ = CacheFixture;

TEST_F(Config_, GetListsNamesInByteOrder) {
  std::string all = run("CONFIG GET *");
  // The reply is a flat list of names and values, so 64 elements are 32 settings.
  EXPECT_EQ(all.substr(0, 5), "*64\r\n");
  EXPECT_LT(all.find("appendfilename"), all.find("appendfsync"));
  // Patterns match names without regard to case, and a name matched by two patterns is listed
  // once. 67108864 is the 64 << 20 bytes the fixture gives its store.
  script({
      {"CONFIG GET MAXMEMORY", arr({bulk("maxmemory"), bulk("67108864")})},
      {"CONFIG GET maxmemory maxmemory*",
       arr({bulk("maxmemory"), bulk("67108864"), bulk("maxmemory-policy"), bulk("allkeys-lru"),
            bulk("maxmemory-samples"), bulk("5")})},
      {"CONFIG GET nothing-matches", arr({})},
      {"CONFIG GET", err("ERR wrong number of arguments for 'config|get' command")},
      {"CONFIG foo", err("ERR unknown subcommand 'FOO'. Try CONFIG HELP.")},
  });
}

TEST_F(Config_, SetRules) {
  const std::string kInt = "argument couldn't be parsed into an integer or out of range";
  auto failed = [](const std::string& name, const std::string& reason) {
    return err("ERR CONFIG SET failed (possibly related to argument '" + name + "') - " + reason);
  };
  // The steps build on each other. Sizes ending in "mb" or "kb" use powers of 1024 (100mb is
  // 104857600) while a bare "g" is decimal. A CONFIG SET with several pairs applies all or none:
  // the refused dir keeps maxmemory at the 2048 set by '2 kb'. Some settings, such as hz, are
  // accepted but keep reading back their fixed value. Yes/no values ignore case, but the named
  // choices of appendfsync and maxmemory-policy do not.
  script({
      {"CONFIG SET hz 100", kOk},
      {"CONFIG GET hz", arr({bulk("hz"), bulk("10")})},
      {"CONFIG SET io-threads 4", kOk},
      {"CONFIG GET io-threads", arr({bulk("io-threads"), bulk("4")})},
      {"CONFIG SET maxmemory 100mb", kOk},
      {"CONFIG GET maxmemory", arr({bulk("maxmemory"), bulk("104857600")})},
      {"CONFIG SET maxmemory 1g", kOk},
      {"CONFIG GET maxmemory", arr({bulk("maxmemory"), bulk("1000000000")})},
      {"CONFIG SET maxmemory '2 kb'", kOk},
      {"CONFIG SET maxmemory -1", failed("maxmemory", kInt)},
      {"CONFIG SET maxmemory 99999999999999999gb", failed("maxmemory", kInt)},
      {"CONFIG SET maxmemory-samples 0", failed("maxmemory-samples", kInt)},
      {"CONFIG SET maxmemory-samples 64", kOk},
      {"CONFIG SET lua-time-limit 99", failed("lua-time-limit", kInt)},
      {"CONFIG SET lua-time-limit 100", kOk},
      {"CONFIG GET busy-reply-threshold", arr({bulk("busy-reply-threshold"), bulk("100")})},
      {"CONFIG SET appendfsync EVERYSEC",
       failed("appendfsync", "argument(s) must be one of the following: everysec, always, no")},
      {"CONFIG SET appendonly YES", kOk},
      {"CONFIG SET maxmemory-policy ALLKEYS-LRU",
       failed("maxmemory-policy",
              "argument(s) must be one of the following: volatile-lru, volatile-lfu, volatile-random, "
              "volatile-ttl, allkeys-lru, allkeys-lfu, allkeys-random, noeviction")},
      {"CONFIG SET maxmemory-policy allkeys-lfu", kOk},
      {"CONFIG SET notify-keyspace-events KEA", kOk},
      {"CONFIG GET notify-keyspace-events", arr({bulk("notify-keyspace-events"), bulk("AEK")})},
      {"CONFIG SET notify-keyspace-events KEq",
       failed("notify-keyspace-events", "Invalid event class character. Use 'Ag$lshzxeKEtmdn'.")},
      {"CONFIG SET maxmemory 10mb dir /tmp",
       failed("dir", "this setting belongs to the Tarvik server, not to one cache")},
      {"CONFIG GET maxmemory", arr({bulk("maxmemory"), bulk("2048")})},
      {"CONFIG SET MAXMEMORY 10mb", kOk},
      {"CONFIG SET foo bar", err("ERR Unknown option or number of arguments for CONFIG SET - 'foo'")},
      {"CONFIG SET maxmemory", err("ERR wrong number of arguments for 'config|set' command")},
  });
  // The same line gave an arity error to an admin just above, so the permission check comes before
  // the argument count check.
  ctx.admin = false;
  EXPECT_EQ(run("CONFIG SET maxmemory"), err("NOPERM this user has no permissions to run the 'config|set' command"));
}

TEST_F(Config_, ResetStatKeepsSlowLogIdsCounting) {
  // A threshold of 0 logs each command that follows, whatever time it took.
  run("CONFIG SET slowlog-log-slower-than 0");
  run("GET a");
  std::uint64_t last = store.lock()->slowlog.front().id;
  run("CONFIG RESETSTAT");
  run("GET b");
  auto st = store.lock();
  ASSERT_EQ(st->slowlog.size(), 2u);  // RESETSTAT itself is logged after it emptied the log
  // RESETSTAT took last + 1 and GET b took last + 2, so emptying the log does not restart the ids.
  EXPECT_EQ(st->slowlog.front().id, last + 2);
}

using PubSub = CacheFixture;

TEST_F(PubSub, PublishAndIntrospection) {
  int delivered = 0;
  MessageSender rec = [&](const ClientMessage&) {
    ++delivered;
    return true;
  };
  EXPECT_EQ(run("PUBLISH ch hello"), integer(0));
  {
    auto st = store.lock();
    // The sender goes in with a client id of the test's choosing; no registered client is needed
    // to subscribe.
    st->subscribe(1, "ch", rec);
    st->subscribe(1, "news.a", rec);
    st->psubscribe(2, "c*", rec);
    st->psubscribe(3, "c*", rec);
    // Dropping the first two bytes, the database number, leaves the namespace with its length byte
    // in front, which is how channels are prefixed. Channels are therefore shared by the databases
    // of a namespace.
    Bytes other = key_prefix_for(0, "tenant").substr(2);
    st->subscribe(4, other + "ch", rec);
  }
  // PUBLISH counts one direct subscriber and two pattern subscribers, 3 in all; the tenant's "ch"
  // is a different channel. NUMPAT counts subscriptions, so two clients on the same "c*" make 2.
  script({
      {"PUBLISH ch hello", integer(3)},
      // A caller without a namespace sees every namespace's channels, as it sees every key.
      {"PUBSUB CHANNELS", arr({bulk("\x06tenantch"), bulk("ch"), bulk("news.a")})},
      {"PUBSUB CHANNELS news.*", arr({bulk("news.a")})},
      {"PUBSUB numsub ch zz", arr({bulk("ch"), integer(1), bulk("zz"), integer(0)})},
      {"PUBSUB NUMSUB", arr({})},
      {"PUBSUB NUMPAT", integer(2)},
      {"PUBSUB foo", err("ERR unknown subcommand 'FOO'. Try PUBSUB HELP.")},
      {"SUBSCRIBE ch", err("ERR unknown command 'subscribe'")},
  });
  EXPECT_EQ(delivered, 3);
  ctx.key_prefix = key_prefix_for(0, "tenant");
  // Inside the namespace the prefix is stripped from the listed names, and neither the patterns
  // nor the channels outside it are counted or reached.
  script({{"PUBSUB CHANNELS", arr({bulk("ch")})}, {"PUBLISH ch x", integer(1)}, {"PUBSUB NUMPAT", integer(0)}});
}

TEST_F(PubSub, ClientRegistry) {
  bool open = true;
  int closes = 0;
  // The return value tells the store whether the message could be handed over; open switches that
  // off later in the test.
  auto sender = [&](const ClientMessage& m) {
    if (m.kind == ClientMessage::Kind::Close) ++closes;
    return open;
  };
  std::uint64_t a = store.register_client("127.0.0.1:1", "default", sender);
  std::uint64_t b = store.register_client("127.0.0.1:2", "default", sender);
  EXPECT_EQ(b, a + 1);
  store.lock()->subscribe(a, "ch", sender);
  EXPECT_EQ(store.stats().clients, 2u);
  EXPECT_TRUE(store.lock()->kill_client(a));
  EXPECT_FALSE(store.lock()->kill_client(99));
  EXPECT_EQ(closes, 1);
  // Dropping a client also ends its subscriptions, which is why NUMSUB then answers 0.
  store.drop_client(a);
  EXPECT_EQ(store.stats().clients, 1u);
  EXPECT_EQ(run("PUBSUB NUMSUB ch"), arr({bulk("ch"), integer(0)}));
  open = false;
  // The client is still registered, but its sender now returns false, and kill_client passes that
  // on.
  EXPECT_FALSE(store.lock()->kill_client(b));
}

}  // namespace
}  // namespace tarvik::cache::testing
