#include "cache_fixture.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include "tarvik-cache/script/script.hpp"
#include "tarvik-cache/session.hpp"

namespace tarvik::cache::testing {
namespace {

std::string reply_of(Session& s, const std::string& line) {
  SessionOutcome o = s.handle(split(line));
  EXPECT_EQ(o.kind, SessionOutcome::Kind::Reply) << line;
  return o.reply.encoded(2);
}

// A connection's plain commands have their keys prefixed and their rows found before the
// store is locked: the keys land in the connection's namespace and database, the refusals
// are those of the command table, and a blocking command still comes back to be waited on.
TEST(SessionRoad, PlainCommandsReachTheirNamespace) {
  CacheStore store{64ull << 20};
  auto session = [&](std::string ns, bool admin) {
    return std::make_unique<Session>(store, SessionIdentity{std::move(ns), "default", admin}, "127.0.0.1:1",
                                     [](const ClientMessage&) { return true; },
                                     [](std::string_view) { return std::optional<RespReply>(); });
  };
  auto tenant = session("t1", false);
  auto other = session("t10", false);
  auto admin = session("", true);

  EXPECT_EQ(reply_of(*tenant, "SET k v"), kOk);
  EXPECT_EQ(reply_of(*tenant, "zadd z 1 a 2 b"), integer(2));
  EXPECT_EQ(reply_of(*tenant, "GET k"), bulk("v"));
  // A script's own commands take the road from inside the prepared one.
  EXPECT_EQ(reply_of(*tenant, "EVAL \"return redis.call('GET', KEYS[1])\" 1 k"), bulk("v"));
  EXPECT_EQ(reply_of(*other, "GET k"), kNil);
  EXPECT_EQ(reply_of(*admin, "GET k"), kNil);
  EXPECT_EQ(reply_of(*tenant, "SELECT 3"), kOk);
  EXPECT_EQ(reply_of(*tenant, "GET k"), kNil);
  EXPECT_EQ(reply_of(*tenant, "MSET a 1 b 2"), kOk);
  EXPECT_EQ(reply_of(*tenant, "MGET a b k"), arr({bulk("1"), bulk("2"), kNil}));
  EXPECT_EQ(reply_of(*tenant, "SELECT 0"), kOk);
  EXPECT_EQ(reply_of(*tenant, "ZRANGE z 0 -1"), arr({bulk("a"), bulk("b")}));

  EXPECT_EQ(reply_of(*tenant, "GET"), err("ERR wrong number of arguments for 'get' command"));
  EXPECT_EQ(reply_of(*tenant, "FLUSHALL"), err("NOPERM this user has no permissions to run the 'flushall' command"));
  EXPECT_EQ(reply_of(*tenant, "NOSUCH a"), err("ERR unknown command 'nosuch', with args beginning with: 'a'"));
  EXPECT_EQ(reply_of(*tenant, "ZCARD z"), integer(2));
  const std::string list = reply_of(*admin, "CLIENT LIST");
  EXPECT_NE(list.find(" cmd=zcard "), std::string::npos) << list;

  SessionOutcome blocked = tenant->handle(split("BLPOP list 0"));
  ASSERT_EQ(blocked.kind, SessionOutcome::Kind::Blocked);
  EXPECT_EQ(blocked.request, split("BLPOP list 0"));
  EXPECT_EQ(reply_of(*other, "LPUSH list x"), integer(1));
  EXPECT_EQ(reply_of(*tenant, "LPUSH list y"), integer(1));
  EXPECT_EQ(reply_of(*tenant, "BLPOP list 0"), arr({bulk("list"), bulk("y")}));
}

// A subscribed RESP2 connection gets its PING as a push-shaped array; under RESP3, or once it
// has left its channels, PING answers as usual.
// Pipelined commands run together until their replies grow large: the replies wait whole for
// a client that may read slowly, so a pipeline of GETs of a large value does not hold one copy
// of it per command. What is left runs on its own turn.
TEST(SessionRoad, ARunOfPipelinedCommandsEndsAfterLargeReplies) {
  CacheStore store{64ull << 20};
  Session s(store, SessionIdentity{"", "default", true}, "127.0.0.1:1", [](const ClientMessage&) { return true; },
            [](std::string_view) { return std::optional<RespReply>(); });
  const std::string big(2u << 20, 'x');
  ASSERT_EQ(s.handle(Argv{"SET", "big", big}).reply.encoded(2), kOk);
  ASSERT_EQ(reply_of(s, "SET small v"), kOk);
  const std::vector<Argv> requests = {split("GET small"), split("GET big"), split("GET big"), split("GET small")};
  std::vector<const CommandSpec*> rows;
  for (const auto& r : requests) rows.push_back(s.plain_row(r));
  ASSERT_EQ(s.handle_plain_run(requests, rows), 2u);
  EXPECT_EQ(s.plain_reply(1)->encoded(2), bulk(big));
  const std::span<const Argv> rest = std::span(requests).subspan(2);
  ASSERT_EQ(s.handle_plain_run(rest, std::span(rows).subspan(2)), 1u);
  ASSERT_EQ(s.handle_plain_run(rest.subspan(1), std::span(rows).subspan(3)), 1u);
  EXPECT_EQ(s.plain_reply(0)->encoded(2), bulk("v"));
  // Small replies, however many, share one run.
  const std::vector<Argv> smalls(40, split("GET small"));
  const std::vector<const CommandSpec*> small_rows(40, s.plain_row(smalls[0]));
  EXPECT_EQ(s.handle_plain_run(smalls, small_rows), 40u);
}

TEST(SessionRoad, PingWhileSubscribedAnswersAnArray) {
  CacheStore store{64ull << 20};
  Session s(store, SessionIdentity{"", "default", true}, "127.0.0.1:1", [](const ClientMessage&) { return true; },
            [](std::string_view) { return std::optional<RespReply>(); });
  EXPECT_EQ(s.handle(split("SUBSCRIBE ch")).kind, SessionOutcome::Kind::Replies);
  EXPECT_EQ(reply_of(s, "PING"), arr({bulk("pong"), bulk("")}));
  EXPECT_EQ(reply_of(s, "ping hello"), arr({bulk("pong"), bulk("hello")}));
  EXPECT_EQ(reply_of(s, "PING a b"), err("ERR wrong number of arguments for 'ping' command"));
  s.handle(split("UNSUBSCRIBE"));
  EXPECT_EQ(reply_of(s, "PING"), "+PONG\r\n");
  s.handle(split("PSUBSCRIBE n*"));
  EXPECT_EQ(reply_of(s, "PING"), arr({bulk("pong"), bulk("")}));
  s.handle(split("PUNSUBSCRIBE"));
  s.handle(split("HELLO 3"));
  s.handle(split("SUBSCRIBE ch"));
  EXPECT_EQ(reply_of(s, "PING"), "+PONG\r\n");
}

// Connections on many threads: each command's answer reaches the connection that sent it,
// whichever thread ran it, and no command is lost or run twice.
TEST(SessionRoad, ConcurrentConnectionsGetTheirOwnAnswers) {
  CacheStore store{64ull << 20};
  constexpr int kThreads = 6, kRounds = 3000;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Session s(store, SessionIdentity{"", "default", true}, "127.0.0.1:1", [](const ClientMessage&) { return true; },
                [](std::string_view) { return std::optional<RespReply>(); });
      const std::string own = "own" + std::to_string(t);
      std::int64_t last_shared = 0;
      for (int i = 1; i <= kRounds; ++i) {
        RespReply mine = s.handle(split("INCR " + own)).reply;
        RespReply shared = s.handle(split("INCR shared")).reply;
        if (mine.integer != i || shared.integer <= last_shared) ++wrong;
        last_shared = shared.integer;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  CommandContext ctx;
  ctx.key_prefix = db_key(0, "");
  ctx.admin = true;
  EXPECT_EQ(store.execute(ctx, split("GET shared")).reply.text, std::to_string(kThreads * kRounds));
}

// An EVAL through a connection has its interpreter made and its body compiled before the store
// is locked; every answer is the one the script gets when it is made under the lock, as the
// HTTP endpoint's commands make it.
TEST(SessionRoad, EvalsMadeBeforeTheLockAnswerAsUnderIt) {
  CacheStore store{64ull << 20};
  Session session(store, SessionIdentity{"", "default", true}, "127.0.0.1:1", [](const ClientMessage&) { return true; },
                  [](std::string_view) { return std::optional<RespReply>(); });
  const CommandContext direct = api_command_context(key_prefix_for(0, ""));
  const std::vector<std::string> cases = {
      "EVAL \"redis.call('SET', KEYS[1], ARGV[1]) return redis.call('GET', KEYS[1])\" 1 k v",
      "EVAL \"return {KEYS[1], KEYS[2], ARGV[1], #ARGV}\" 2 a b c",
      "EVAL \"return 1 +\" 0",
      "EVAL \"x = 1\" 0",
      "EVAL \"return x\" 0",
      "EVAL \"error('boom')\" 0",
      "EVAL \"return redis.call('NOSUCH')\" 0",
      "EVAL_RO \"return redis.call('SET', 'k', 'w')\" 0",
      "EVAL_RO \"return redis.call('GET', 'k')\" 0",
      "EVAL \"redis.setresp(3) return redis.call('HGETALL', 'h')\" 0",
      "EVAL \"return string.rep('a', 3) .. tostring(3.5)\" 0",
      "EVAL \"return 1\" -1",
      "EVAL \"return 1\" 2 a",
  };
  for (const std::string& line : cases) {
    const std::string through_session = reply_of(session, line);
    const std::string under_lock = store.execute(direct, split(line)).reply.encoded(2);
    EXPECT_EQ(through_session, under_lock) << line;
  }
  EXPECT_EQ(reply_of(session, "EVAL \"return redis.call('GET', 'k')\" 0"), bulk("v"));
  // The body was cached as an EVAL's body always is.
  EXPECT_EQ(reply_of(session, "EVALSHA " + sha1_hex("return 1 +") + " 0"),
            store.execute(direct, split("EVAL \"return 1 +\" 0")).reply.encoded(2));
  EXPECT_EQ(reply_of(session, "SCRIPT EXISTS " + sha1_hex("return x")), arr({integer(1)}));
}

}  // namespace
}  // namespace tarvik::cache::testing
