/*
 * Follows a command from the table of known commands, through the checks made before its handler,
 * to the traces it leaves behind. The first tests query the table directly for key positions,
 * flags and categories, and then see the same facts through COMMAND. The Dispatch tests run
 * commands on a store and inspect counters, the slow log and published events under store.lock(),
 * whose guard is released before the next command runs. Event tests must turn on
 * notify_keyspace_events and subscribe before the commands they watch. The last test uses the
 * store's direct calls, which take a key prefix in place of a context.
 */
#include "cache_fixture.hpp"

#include "tarvik-cache/command_table.hpp"

namespace tarvik::cache::testing {
namespace {

TEST(CommandTable, RowsAndKeyPositions) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 250u);
  EXPECT_EQ(table.back().name, "readwrite");
  struct Case {
    std::string line;
    std::vector<std::size_t> keys;
  };
  // Positions are indexes into argv, with the command name at 0. Malformed lines still give an
  // answer: a key count larger than the arguments is cut to those present, while one that is
  // negative, not a number or too long to parse gives no keys. XREAD splits what follows STREAMS
  // in half, rounding down, so "a b 0" yields one key. A trailing STORE with no name after it adds
  // nothing.
  const Case cases[] = {
      {"MSET a 1 b 2", {1, 3}},
      {"MSET a 1 b", {1, 3}},
      {"BLPOP a b 0", {1, 2}},
      {"OBJECT ENCODING k", {2}},
      {"OBJECT", {}},
      {"EVAL s 0", {}},
      {"EVAL s 2 a", {3}},
      {"EVAL s 9999999999 a", {3}},
      {"EVAL s 99999999999999999999999 a", {}},
      {"EVAL s -1 a", {}},
      {"EVAL s x a", {}},
      {"XREAD COUNT 2 STREAMS a b 0 0", {4, 5}},
      {"XREAD STREAMS a b 0", {2}},
      {"SORT k BY w STORE d", {1, 5}},
      {"SORT k store", {1}},
      {"GEORADIUS k 0 0 1 km STORE a STOREDIST b", {1, 7, 9}},
      {"DEBUG OBJECT k", {2}},
      {"DEBUG SLEEP 0", {}},
      {"MEMORY USAGE k", {2}},
      {"ZUNIONSTORE d 2 a b", {1, 3, 4}},
  };
  for (const auto& c : cases) {
    Argv argv = split(c.line);
    std::string name;
    // Table names are lower case and find() is given the exact name. The cast matters because
    // tolower is undefined for negative char values.
    for (char ch : argv[0]) name += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const CommandSpec* row = CommandSpec::find(name);
    ASSERT_NE(row, nullptr) << c.line;
    EXPECT_EQ(CommandSpec::key_positions(*row, argv, argv.size()), c.keys) << c.line;
  }
}

TEST(CommandTable, FlagNamesAndCategories) {
  using V = std::vector<std::string_view>;
  // The vectors are compared element by element, so the order of the names is part of what is
  // checked.
  EXPECT_EQ(CommandSpec::acl_categories(*CommandSpec::find("get")), (V{"read", "string", "fast"}));
  EXPECT_EQ(CommandSpec::acl_categories(*CommandSpec::find("flushall")),
            (V{"write", "admin", "slow", "dangerous"}));
  EXPECT_EQ(CommandSpec::acl_categories(*CommandSpec::find("multi")), (V{"transaction", "fast"}));
  EXPECT_EQ(CommandSpec::acl_categories(*CommandSpec::find("blpop")),
            (V{"write", "list", "slow", "blocking"}));
  EXPECT_EQ(CommandSpec::acl_categories(*CommandSpec::find("subscribe")), (V{"pubsub", "slow"}));
  EXPECT_EQ(CommandSpec::acl_categories(*CommandSpec::find("wait")), (V{"keyspace", "slow"}));
  // Commands that would wait are kept from scripts, and say so.
  EXPECT_EQ(CommandSpec::flag_names(*CommandSpec::find("wait")), (V{"noscript"}));
  EXPECT_EQ(CommandSpec::flag_names(*CommandSpec::find("blpop")), (V{"write", "noscript", "blocking"}));
  // BLMPOP's keys follow a count argument, so their positions have to be worked out per call;
  // BLPOP's can be told from its fixed layout.
  EXPECT_EQ(CommandSpec::flag_names(*CommandSpec::find("blmpop")),
            (V{"write", "blocking", "movablekeys"}));
}

using Dispatch = CacheFixture;

TEST_F(Dispatch, CommandIntrospection) {
  // GETKEYS checks the named command's own argument count before looking for keys, so "SET k" and
  // "PING" fail with different errors.
  script({
      {"COMMAND COUNT", integer(250)},
      {"COMMAND LIST FILTERBY PATTERN xa*", arr({bulk("xack"), bulk("xadd"), bulk("xautoclaim")})},
      {"COMMAND LIST FILTERBY MODULE x", arr({})},
      {"COMMAND LIST FILTERBY PATTERN", kSyntax},
      {"COMMAND GETKEYS SET k v", arr({bulk("k")})},
      {"COMMAND GETKEYS SET k", err("ERR Invalid number of arguments specified for command")},
      {"COMMAND GETKEYS PING", err("ERR The command has no key arguments")},
      {"COMMAND GETKEYS nosuch", err("ERR Invalid command specified")},
      {"COMMAND GETKEYSANDFLAGS GET k", arr({arr({bulk("k"), arr({"+RO\r\n"})})})},
      {"COMMAND foo", err("ERR unknown subcommand 'FOO'. Try COMMAND HELP.")},
  });
  EXPECT_EQ(run("COMMAND LIST").substr(0, 6), "*250\r\n");
  // An unknown filter kind is ignored and the full list comes back, unlike a filter with its value
  // missing, which is a syntax error.
  EXPECT_EQ(run("COMMAND LIST FILTERBY NOSUCH v").substr(0, 6), "*250\r\n");
  EXPECT_EQ(run("COMMAND").substr(0, 6), "*250\r\n");
  // 250 commands with one name and one entry each make 500 elements.
  EXPECT_EQ(run("COMMAND DOCS").substr(0, 6), "*500\r\n");  // a map reads as a flat array in RESP2
  // Naming one command twice, in either case, yields a single pair; its entry of 8 elements is a
  // map of four fields.
  EXPECT_TRUE(run("COMMAND DOCS get GET").starts_with("*2\r\n$3\r\nget\r\n*8\r\n"));
  std::string info = run("COMMAND INFO get nosuch");
  EXPECT_TRUE(info.starts_with("*2\r\n*10\r\n$3\r\nget\r\n")) << info;
  // Unknown names keep their place in the reply as a nil, so the answers line up with the names
  // asked for.
  EXPECT_EQ(info.substr(info.size() - 5), "$-1\r\n");
  // GET keys: first 1, last 1, step 1, and lastkey 0 in its find_keys range.
  EXPECT_NE(info.find(":1\r\n:1\r\n:1\r\n"), std::string::npos) << info;
  EXPECT_NE(info.find("$7\r\nlastkey\r\n:0\r\n"), std::string::npos) << info;
  std::string eval = run("COMMAND INFO eval");
  // A last key of -1 counts from the end of the arguments; the range here runs to the final one.
  // Commands without keys, such as PING below, report three zeros.
  EXPECT_NE(eval.find(":1\r\n:-1\r\n:1\r\n"), std::string::npos) << eval;
  std::string ping = run("COMMAND INFO ping");
  EXPECT_NE(ping.find(":0\r\n:0\r\n:0\r\n"), std::string::npos) << ping;
  std::string config = run("COMMAND INFO config|get");
  EXPECT_NE(config.find("config|get"), std::string::npos) << config;
}

TEST_F(Dispatch, RefusalsBeforeTheHandler) {
  // The name is matched without regard to case and echoed in lower case. An unknown command's
  // message quotes its first ten arguments and drops the rest, here five of fifteen.
  script({
      {"gEt k", "$-1\r\n"},
      {"GET", err("ERR wrong number of arguments for 'get' command")},
      {"NOPE a b", err("ERR unknown command 'nope', with args beginning with: 'a' 'b'")},
      {"NOPE 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15",
       err("ERR unknown command 'nope', with args beginning with: '1' '2' '3' '4' '5' '6' '7' "
           "'8' '9' '10'")},
      {"MULTI", err("ERR 'multi' is handled by the connection")},
  });
  EXPECT_EQ(store.execute(ctx, {}).reply.encoded(2), err("ERR empty command"));
  ctx.admin = false;
  EXPECT_EQ(run("FLUSHALL"), err("NOPERM this user has no permissions to run the 'flushall' command"));
  auto st = store.lock();
  // "gEt k" was counted as a call and the bare GET as a rejection, both under the lower-case name.
  EXPECT_EQ(st->command_stats["get"].rejected_calls, 1u);
  EXPECT_EQ(st->command_stats["get"].calls, 1u);
  EXPECT_EQ(st->command_stats["flushall"].rejected_calls, 1u);
  // Five replies above began with ERR, but the empty request is not among those counted.
  EXPECT_EQ(st->error_stats["ERR"], 4u);  // arity, two unknowns, multi's own error
  EXPECT_EQ(st->error_stats["NOPERM"], 1u);
}

TEST_F(Dispatch, NoEvictionRefusesWritesOverTheBoundButNotDeletes) {
  {
    auto st = store.lock();
    st->config.maxmemory_policy = MaxmemoryPolicy::NoEviction;
    // An entry costs two prefix bytes, its key, its value and 32 bytes, so a takes 2 + 1 + 150 +
    // 32 = 185 and fits, while b would bring the total to 370.
    st->config.maxmemory = 200;
  }
  EXPECT_EQ(run("SET a " + std::string(150, 'x')), kOk);
  EXPECT_EQ(run("SET b " + std::string(150, 'x')),
            err("OOM command not allowed when used memory > 'maxmemory'."));  // insert refuses
  {
    auto st = store.lock();
    st->config.maxmemory = 100;  // now over the bound already
  }
  // With 185 bytes in use and a bound of 100, even a tiny write is refused. DEL still runs, and
  // once a is gone c needs only 2 + 1 + 1 + 32 = 36.
  EXPECT_EQ(run("SET c v"), err("OOM command not allowed when used memory > 'maxmemory'."));
  EXPECT_EQ(run("DEL a"), integer(1));
  EXPECT_EQ(run("SET c v"), kOk);
}

TEST_F(Dispatch, SlowLogThresholdsAndLength) {
  {
    auto st = store.lock();
    st->config.slowlog_log_slower_than_us = 0;
    st->config.slowlog_max_len = 2;
  }
  run("SET a 1");
  run("GET a");
  run("GET b");
  {
    auto st = store.lock();
    ASSERT_EQ(st->slowlog.size(), 2u);
    EXPECT_EQ(st->slowlog.front().args, (Argv{"GET", "b"}));
    // Ids start at 0, so the third command has id 2. The newest entry is at the front, and the
    // length limit of 2 has pushed out the SET.
    EXPECT_EQ(st->slowlog.front().id, 2u);
    // A negative threshold turns logging off: GET c adds no entry, and the front stays at id 2.
    st->config.slowlog_log_slower_than_us = -1;
  }
  run("GET c");
  EXPECT_EQ(store.lock()->slowlog.front().id, 2u);
}

// The log sits outside the memory bound: a big value would otherwise stay held by its entry
// long after the key is gone.
TEST_F(Dispatch, SlowLogCutsLongArgumentsButStoresThemWhole) {
  store.lock()->config.slowlog_log_slower_than_us = 0;
  // Arguments are logged up to 128 bytes. The 1000-byte value is cut there and the note counts the
  // other 872, while the 128-byte key sits exactly on the limit and stays whole.
  const std::string big(1000, 'v');
  const std::string edge(128, 'e');
  EXPECT_EQ(store.execute(ctx, Argv{"SET", "k", big}).reply.encoded(2), kOk);
  EXPECT_EQ(store.execute(ctx, Argv{"SET", edge, "x"}).reply.encoded(2), kOk);
  EXPECT_EQ(run("STRLEN k"), integer(1000));
  auto st = store.lock();
  // Newest first, index 0 is the STRLEN, so the two SETs are at 1 and 2 in reverse order.
  ASSERT_GE(st->slowlog.size(), 3u);
  EXPECT_EQ(st->slowlog[1].args, (Argv{"SET", edge, "x"}));
  EXPECT_EQ(st->slowlog[2].args, (Argv{"SET", "k", std::string(128, 'v') + "... (872 more bytes)"}));
}

TEST_F(Dispatch, KeyspaceEventsArePublishedInTheCallersNamespace) {
  std::vector<std::pair<std::string, std::string>> got;
  {
    auto st = store.lock();
    st->config.notify_keyspace_events = "KE$";  // strings only: a new key also says "new"
    MessageSender rec = [&](const ClientMessage& m) {
      got.emplace_back(m.channel, m.payload);
      return true;
    };
    // Subscriptions are stored under namespace plus channel, yet the messages received below carry
    // the bare channel name.
    Bytes ns = key_prefix_for(3, "N").substr(2);
    st->subscribe(1, ns + "__keyspace@3__:k", rec);
    st->subscribe(1, ns + "__keyevent@3__:set", rec);
    st->subscribe(1, "__keyevent@3__:set", rec);  // another namespace: never reached
  }
  ctx.key_prefix = key_prefix_for(3, "N");
  EXPECT_EQ(run("SET k v"), kOk);
  // The stored key is the database number in two bytes, the namespace length, the namespace and
  // then the name. The explicit size of 5 is needed because the first byte is zero.
  EXPECT_EQ(store.lock()->keyspace.count(Bytes("\0\3\1Nk", 5)), 1u);
  // One SET sends the keyspace message first, naming the event, and then the keyevent message,
  // naming the key.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"__keyspace@3__:k", "set"}, {"__keyevent@3__:set", "k"}}));
}

// Keys the expiry sweep removes are announced when it removes them, each in its key's
// namespace, with no command to carry the events; every way of making a key says "new".
TEST_F(Dispatch, SweptAndNewKeysAreAnnouncedInTheirNamespace) {
  std::vector<std::string> got;
  const Bytes ns = key_prefix_for(0, "N").substr(2);
  {
    auto st = store.lock();
    st->config.notify_keyspace_events = "KEA";
    // One pattern subscription is made per namespace. Each callback copies its own space, since
    // the loop variable is gone by the time messages arrive, and puts "N " before what came
    // through the named one.
    for (const Bytes& space : {Bytes(), ns})
      st->psubscribe(1, space + "__keyevent@0__:*", [&got, space](const ClientMessage& m) {
        got.push_back((space.empty() ? "" : "N ") + m.channel + " " + m.payload);
        return true;
      });
  }
  run("SET plain v PX 10");
  run("RPUSH list x");
  ctx.key_prefix = key_prefix_for(0, "N");
  run("SET mine v PX 10");
  got.clear();
  // The list has no expiry, so two of the three keys go. The sweep is not handed clock_ms, and the
  // test does not move it.
  EXPECT_EQ(store.expire_sweep(), 2u);
  // Sorting keeps the check free of the order in which the sweep meets the keys; 'N' sorts before
  // '_'.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"N __keyevent@0__:expired mine", "__keyevent@0__:expired plain"}));
  got.clear();
  run("SET s v");
  run("RPUSH l x");
  run("SET s w");
  // The second SET of s finds the key present and so reports no "new". Where a key is created,
  // "new" comes before the event of the command itself.
  EXPECT_EQ(got, (std::vector<std::string>{"N __keyevent@0__:new s", "N __keyevent@0__:set s",
                                           "N __keyevent@0__:new l", "N __keyevent@0__:rpush l",
                                           "N __keyevent@0__:set s"}));
}

// Keys that maxmemory pushes out are announced as evicted, in their own namespace, by the
// command whose write needed the room.
TEST_F(Dispatch, EvictedKeysAreAnnounced) {
  std::vector<std::string> got;
  {
    auto st = store.lock();
    st->config.notify_keyspace_events = "Ee";
    st->psubscribe(1, key_prefix_for(0, "N").substr(2) + "__keyevent@0__:*", [&](const ClientMessage& m) {
      got.push_back(m.channel + " " + m.payload);
      return true;
    });
  }
  ctx.key_prefix = key_prefix_for(0, "N");
  // Values of 307200 bytes against a bound of 1048576: three fit, and the fourth write and those
  // after it need an earlier key removed.
  const std::string big(300 * 1024, 'x');
  EXPECT_EQ(run("CONFIG SET maxmemory-policy allkeys-lru"), kOk);
  EXPECT_EQ(run("CONFIG SET maxmemory 1mb"), kOk);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(run("SET k" + std::to_string(i) + " " + big), kOk);
  ASSERT_FALSE(got.empty());
  // Keys written within one tick of the LRU clock tie, so any earlier key may go first; the
  // key whose write needed the room never does.
  for (const auto& event : got) {
    EXPECT_TRUE(event.starts_with("__keyevent@0__:evicted k")) << event;
    EXPECT_NE(event, "__keyevent@0__:evicted k5");
  }
  EXPECT_EQ(store.lock()->evicted_keys, got.size());
}

TEST_F(Dispatch, NewEventNeedsItsOwnClassLetter) {
  std::vector<std::string> got;
  {
    auto st = store.lock();
    // The letters lack n, the class of "new", so creating k reports its "set" alone; $ lets that
    // through and g lets "del" through.
    st->config.notify_keyspace_events = "KEg$lshztxe";
    st->psubscribe(1, "__keyevent@0__:*", [&](const ClientMessage& m) {
      got.push_back(m.channel);
      return true;
    });
  }
  run("SET k v");
  run("DEL k");
  EXPECT_EQ(got, (std::vector<std::string>{"__keyevent@0__:set", "__keyevent@0__:del"}));
}

// A command that changes a string in its own way names the change once, by its own event,
// not also as a "set".
TEST_F(Dispatch, StringChangesNameTheirOwnEvent) {
  std::vector<std::string> got;
  {
    auto st = store.lock();
    st->config.notify_keyspace_events = "KEg$lshztxe";  // all but "new"
    st->psubscribe(1, "__keyevent@0__:*", [&](const ClientMessage& m) {
      // Cutting off the common channel prefix leaves the bare event name to compare.
      got.push_back(m.channel.substr(std::string_view("__keyevent@0__:").size()));
      return true;
    });
  }
  // The rows run in order on one store, so n goes through 1, 2, 7, 6 and 7.5. INCR and DECR share
  // the event of INCRBY, BITFIELD writes report as "setbit", and a SET with an expiry reports two
  // events.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"SET n 1", {"set"}},
      {"INCR n", {"incrby"}},
      {"INCRBY n 5", {"incrby"}},
      {"DECR n", {"incrby"}},
      {"INCRBYFLOAT n 1.5", {"incrbyfloat"}},
      {"APPEND s ab", {"append"}},
      {"SETRANGE s 1 xy", {"setrange"}},
      {"SETBIT b 3 1", {"setbit"}},
      {"BITFIELD f SET u8 0 7", {"setbit"}},
      {"GETSET s v", {"set"}},
      {"SET e v EX 100", {"set", "expire"}},
  };
  for (const auto& [command, events] : cases) {
    got.clear();
    run(command);
    EXPECT_EQ(got, events) << command;
  }
}

TEST_F(Dispatch, ApiHandleOperations) {
  Bytes prefix = db_key(0, "");
  EXPECT_EQ(store.put_value(prefix, "k", "v", 100000).kind, RespReply::Kind::Simple);
  // A ttl beyond what milliseconds can hold is refused, never wrapped to a short expiry.
  EXPECT_EQ(store.put_value(prefix, "k", "w", UINT64_MAX / 100).kind, RespReply::Kind::Error);
  EXPECT_EQ(store.get_value(prefix, "k"), Bytes("v"));
  EXPECT_EQ(store.delete_key(prefix, "k").integer, 1);
  // Deleting an absent key is not an error; it answers 0 keys removed.
  EXPECT_EQ(store.delete_key(prefix, "k").integer, 0);
  EXPECT_EQ(store.get_value(prefix, "k"), std::nullopt);
  EXPECT_EQ(store.stats().keys, 0u);
}

}  // namespace
}  // namespace tarvik::cache::testing
