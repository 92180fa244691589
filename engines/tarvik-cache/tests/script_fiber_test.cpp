#include "cache_fixture.hpp"

#include <chrono>
#include <thread>

#include "tarvik-cache/script/script_fiber.hpp"
#include "tarvik-cache/session.hpp"

namespace tarvik::cache::testing {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Session> admin_session(CacheStore& store) {
  return std::make_unique<Session>(store, SessionIdentity{"", "default", true}, "127.0.0.1:1",
                                   [](const ClientMessage&) { return true; },
                                   [](std::string_view) { return std::optional<RespReply>(); });
}

// Long enough for a short script's interpreter to be made and run on a slow build, and far
// shorter than the long scripts below.
constexpr auto kBudget = 20ms;

// Starts a request on the fiber as a connection does: from a function of its own, whose frame
// (the work's closure among it) is gone by the time a parked request is finished.
[[gnu::noinline]] bool start_request(ScriptFiber& fiber, Session& s, const std::string& line, SessionOutcome& into) {
  Session* on = &s;
  const std::string* text = &line;
  SessionOutcome* out = &into;
  return fiber.start([on, text, out] { *out = on->handle(split(*text)); });
}

// The loop runs long enough to pass the budget several times over on any machine, and short of
// the time limit; its writes come before and after the point where it is parked.
const std::string kLongScript =
    "EVAL \"local n = 0 for i = 1, 10000000 do n = n + 1 if i % 100000 == 0 then redis.call('INCR', KEYS[1]) end end "
    "return {n, redis.call('GET', KEYS[1])}\" 1 k";
const std::string kLongReply = arr({integer(10000000), bulk("100")});

// string.format writes a number's digits aside before it pads them; a run parked while the
// padding grows goes on on another thread, and what it copies there must still be its digits,
// whatever the thread that started it formatted meanwhile.
TEST(ScriptFiber, AFormatParkedWhilePaddingKeepsItsOwnDigits) {
  const std::pair<std::string, std::string> cases[] = {
      {"'%2000000.3f', 1.25", "   1.250"},
      {"'%2000000s', 1.25", "    1.25"},
      {"'%2000000g', 1.25", "    1.25"},
  };
  for (const auto& [format, tail] : cases) {
    CacheStore store{64ull << 20};
    CacheStore other{64ull << 20};
    auto s = admin_session(store);
    auto o = admin_session(other);
    // No budget: the first look at the limits, when the padding has taken a megabyte, parks it.
    ScriptFiber fiber(0ms);
    SessionOutcome got;
    const std::string request = "EVAL \"return string.format(" + format + "):sub(-8)\" 0";
    ASSERT_FALSE(start_request(fiber, *s, request, got)) << format;
    EXPECT_EQ(o->handle(split("EVAL \"return string.format('%.3f %s %g', 9.75, 9.75, 9.75)\" 0")).reply.encoded(2),
              bulk("9.750 9.75 9.75"));
    std::thread([&] { fiber.finish(); }).join();
    EXPECT_EQ(got.reply.encoded(2), bulk(tail)) << format;
  }
}

// A script that outlasts its budget is parked holding the store lock, and once a thread other
// than the one that started it finishes it, every answer is the one it gives on one thread.
TEST(ScriptFiber, AScriptPastItsBudgetIsFinishedOnAnotherThread) {
  struct Case {
    std::string request;
    std::string reply;
    bool parks;
    int limit_ms = 5000;
  };
  const std::vector<Case> cases = {
      {"EVAL \"return 1\" 0", integer(1), false},
      {"EVAL \"return redis.call('SET', KEYS[1], 'v')\" 1 k", kOk, false},
      {kLongScript, kLongReply, true},
      // Its time limit counts from its start, wherever it ends.
      {"EVAL \"while true do end\" 0",
       err("ERR script stopped after 100 ms (lua-time-limit); its writes so far are kept"), true, 100},
      // Parked inside a protected call of a coroutine, where the interpreter cannot yield.
      {"EVAL \"return coroutine.wrap(function() pcall(function() local t = 0 for i = 1, 1e7 do t = t + i end end) "
       "return 'done' end)()\" 0",
       bulk("done"), true},
  };
  for (const auto& c : cases) {
    CacheStore store{64ull << 20};
    auto s = admin_session(store);
    EXPECT_EQ(s->handle(split("CONFIG SET lua-time-limit " + std::to_string(c.limit_ms))).reply.encoded(2), kOk);
    ScriptFiber fiber(kBudget);
    SessionOutcome got;
    const bool finished = start_request(fiber, *s, c.request, got);
    EXPECT_EQ(!finished, c.parks) << c.request;
    if (!finished) {
      EXPECT_TRUE(fiber.parked());
      EXPECT_TRUE(store.script_running()) << c.request;
      std::thread([&] { fiber.finish(); }).join();
    }
    EXPECT_FALSE(fiber.parked());
    EXPECT_FALSE(store.script_running());
    EXPECT_EQ(got.reply.encoded(2), c.reply) << c.request;
    // The lock went with the script's end, released by the thread that finished it.
    EXPECT_EQ(s->handle(split("PING")).reply.encoded(2), "+PONG\r\n");
  }
}

// A store with two sessions and one fiber, for a script parked while another session acts.
struct ParkedScript : ::testing::Test {
  CacheStore store{64ull << 20};
  std::unique_ptr<Session> s = admin_session(store);
  std::unique_ptr<Session> other = admin_session(store);
  ScriptFiber fiber{kBudget};
  SessionOutcome got;
};

// While parked the script keeps the store lock: a command of another thread waits for its end
// and sees all of its writes, none of them halfway.
TEST_F(ParkedScript, KeepsTheLock) {
  ASSERT_FALSE(start_request(fiber, *s, kLongScript, got));
  std::string seen;
  std::thread reader([&] { seen = other->handle(split("GET k")).reply.encoded(2); });
  std::this_thread::sleep_for(20ms);
  std::thread([&] { fiber.finish(); }).join();
  reader.join();
  EXPECT_EQ(got.reply.encoded(2), kLongReply);
  EXPECT_EQ(seen, bulk("100"));
}

// SCRIPT KILL reaches a parked script without its lock, and the script's answer is the kill's.
TEST_F(ParkedScript, IsStoppedByScriptKill) {
  ASSERT_FALSE(start_request(fiber, *s, "EVAL \"while true do end\" 0", got));
  EXPECT_EQ(other->handle(split("SCRIPT KILL")).reply.encoded(2), kOk);
  std::thread([&] { fiber.finish(); }).join();
  EXPECT_EQ(got.reply.encoded(2), err("ERR Script killed by user with SCRIPT KILL..."));
  EXPECT_EQ(other->handle(split("SCRIPT KILL")).reply.encoded(2), err("NOTBUSY No scripts in execution right now."));
  // One fiber serves request after request.
  EXPECT_TRUE(start_request(fiber, *s, "EVAL \"return 2\" 0", got));
  EXPECT_EQ(got.reply.encoded(2), integer(2));
}

// A fiber dropped while parked finishes its script first, so the store lock is not lost.
TEST(ScriptFiber, ADroppedFiberFinishesItsScript) {
  CacheStore store{64ull << 20};
  auto s = admin_session(store);
  SessionOutcome got;
  {
    ScriptFiber fiber(kBudget);
    ASSERT_FALSE(start_request(fiber, *s, kLongScript, got));
  }
  EXPECT_EQ(got.reply.encoded(2), kLongReply);
  EXPECT_EQ(s->handle(split("GET k")).reply.encoded(2), bulk("100"));
}

}  // namespace
}  // namespace tarvik::cache::testing
