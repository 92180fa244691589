/*
 * Checks the replies of the administrative commands: INFO, introspection, refusals of unsupported
 * features, and the ACL view of a tenant. The tests send command lines through the fixture's run
 * and script, and reach into the store directly to add traffic or register clients. Rows of one
 * script share the store, so a later row may rely on a key set earlier. INFO and long ACL replies
 * are searched for fragments, while short replies are compared whole.
 */
#include "cache_fixture.hpp"

namespace tarvik::cache::testing {
namespace {

using ServerCommands = CacheFixture;


// The one SET accounts for both calls=1 and the single key in db0, and SELECT adds no key, so
// further writes before the first INFO would upset these numbers.
TEST_F(ServerCommands, InfoSections) {
  run("SET a 1");
  run("SELECT 3");
  std::string all = run("INFO");
  EXPECT_NE(all.find("# Server\r\nredis_version:7.4.0\r\n"), std::string::npos);
  EXPECT_NE(all.find("# Commandstats\r\n"), std::string::npos);
  // The comma closes the number, so a count of 10 would not pass for 1.
  EXPECT_NE(all.find("cmdstat_set:calls=1,"), std::string::npos) << all;
  EXPECT_NE(all.find("# Keyspace\r\ndb0:keys=1,expires=0,avg_ttl=0\r\n"), std::string::npos) << all;
  EXPECT_EQ(run("INFO default").find("# Commandstats"), std::string::npos);
  std::string only = run("INFO COMMANDSTATS");
  EXPECT_NE(only.find("# Commandstats\r\n"), std::string::npos);
  EXPECT_EQ(only.find("# Server"), std::string::npos);
  EXPECT_EQ(run("INFO foo"), "$0\r\n\r\n");  // an empty verbatim text reads as an empty bulk in RESP2
  std::string mem = run("INFO memory");
  EXPECT_NE(mem.find("maxmemory:67108864\r\n"), std::string::npos) << mem;
  // Input bytes come first, output bytes second, and calls add up: 40 + 2 = 42 in and 7 + 5 = 12
  // out.
  store.add_traffic(40, 7);
  store.add_traffic(2, 5);
  std::string stats = run("INFO stats");
  EXPECT_NE(stats.find("total_net_input_bytes:42\r\ntotal_net_output_bytes:12\r\n"), std::string::npos) << stats;
}

TEST_F(ServerCommands, IntrospectionAndRefusals) {
  script({
      {"ROLE", arr({bulk("master"), integer(0), arr({})})},
      {"SLOWLOG GET 0", arr({})},
      {"SLOWLOG GET abc", kNotInt},
      {"SLOWLOG FROB", err("ERR unknown subcommand 'FROB'. Try SLOWLOG HELP.")},
      {"LATENCY LATEST", arr({})},
      {"LATENCY RESET", integer(0)},
      {"SET k abc", kOk},
      {"MEMORY USAGE k", integer(36)},
      {"MEMORY USAGE nokey", kNil},
      {"DEBUG SLEEP 6", err("ERR DEBUG SLEEP is capped at 5 seconds here")},
      {"DEBUG SLEEP -3", kOk},
      {"DEBUG SLEEP nan", err("ERR value is not a valid float")},
      {"DEBUG OBJECT nokey", err("ERR no such key")},
      {"ACL WHOAMI", bulk("default")},
      {"ACL CAT nosuch", err("ERR Unknown category 'nosuch'")},
      {"ACL SETUSER bob",
       err("ERR users are Tarvik keys and tokens: create them with POST /v1/keys and /v1/tokens (or in the "
           "console); a token's tenant confines it to its own keys")},
      {"CLUSTER INFO", err("ERR This instance has cluster support disabled")},
      {"CLUSTER HELP", arr({bulk("CLUSTER <subcommand>. This instance has cluster support disabled.")})},
      {"MODULE LIST", arr({})},
      {"MODULE LOAD x", err("ERR modules are not supported: Skelmet's data types are built in")},
      {"BGSAVE SCHEDULE", "+Background saving started\r\n"},
      {"BGSAVE NOW", kSyntax},
  });
  std::string write_cmds = run("ACL CAT WRITE");
  EXPECT_NE(write_cmds.find(bulk("set")), std::string::npos);
  // The bulk framing makes this a search for the whole name: names such as getset or getdel
  // contain "get" but not its length header of 3.
  EXPECT_EQ(write_cmds.find(bulk("get")), std::string::npos);
}

// A tenant's key pattern names its namespace as the credential does: the length that the key
// prefix carries in front of it is not part of the text (for a ten-byte namespace it is a line
// feed, which broke the line a client reads).
TEST_F(ServerCommands, AclShowsTheTenantKeyPattern) {
  // Must come before the registration below, which takes the namespace from this context.
  ctx.key_prefix = key_prefix_for(0, "tenant:t2:");
  ctx.admin = false;
  ctx.client_id = store.register_client("127.0.0.1:1", "token:app", {}, nullptr, std::string(ctx.name_space()));
  script({
      {"ACL LIST", arr({bulk("user token:app on ~tenant:t2:* +@all -@dangerous -@admin")})},
      {"ACL GETUSER token:app",
       arr({bulk("flags"), arr({bulk("on")}), bulk("passwords"), arr({}), bulk("commands"),
            bulk("+@all -@dangerous -@admin"), bulk("keys"), bulk("~tenant:t2:*"), bulk("channels"), bulk("&*")})},
  });
  // A namespace of 128 bytes or more has a length of two bytes.
  ctx.key_prefix = key_prefix_for(0, std::string(200, 'n'));
  // The new id is not stored in ctx; the query below finds this client by its user name.
  store.register_client("127.0.0.1:2", "token:long", {}, nullptr, std::string(ctx.name_space()));
  // The bulk header counts 202 bytes, the tilde, 200 letters and the star, so a stray length byte
  // in the text would break the match.
  EXPECT_NE(run("ACL GETUSER token:long").find(bulk("~" + std::string(200, 'n') + "*")), std::string::npos);
}

}  // namespace
}  // namespace tarvik::cache::testing
