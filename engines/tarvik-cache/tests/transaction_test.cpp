#include "cache_fixture.hpp"

namespace tarvik::cache::testing {
namespace {

class Transactions : public CacheFixture {
 protected:
  std::string exec(const std::vector<std::string>& lines, const std::vector<WatchedKey>& watched = {},
                   std::uint8_t protocol = 2) {
    std::vector<Argv> queued;
    for (const auto& l : lines) queued.push_back(split(l));
    ctx.now_ms = clock_ms;
    return store.exec_transaction(ctx, queued, watched).encoded(protocol);
  }
  std::vector<WatchedKey> watch(const std::string& key) { return store.watch({db_key(0, key)}, clock_ms); }
};

TEST_F(Transactions, RunsQueuedCommandsInOrder) {
  EXPECT_EQ(exec({}), arr({}));
  EXPECT_EQ(exec({"SET a 1", "INCR a", "GET a", "LPUSH a x", "CONFIG GET maxmemory"}),
            arr({kOk, integer(2), bulk("2"), kWrongType,
                 err("ERR This Redis command is not allowed from script: 'config'")}));
}

// EVAL and EVALSHA queued in a MULTI run at EXEC, in order with the other commands.
TEST_F(Transactions, ScriptsQueuedInAMultiRunAtExec) {
  EXPECT_EQ(exec({"SET a 1", "EVAL \"return redis.call('INCR', KEYS[1])\" 1 a", "GET a",
                  "EVALSHA 0000000000000000000000000000000000000000 0"}),
            arr({kOk, integer(2), bulk("2"), err("NOSCRIPT No matching script. Please use EVAL.")}));
}

TEST_F(Transactions, SelectInsideTheTransactionIsLocal) {
  EXPECT_EQ(exec({"SELECT 1", "SET k v", "SELECT 16", "SELECT x", "SET j w"}),
            arr({kOk, kOk, err("ERR DB index is out of range"), kNotInt, kOk}));
  EXPECT_EQ(run("EXISTS k"), integer(0));
  ctx.key_prefix = db_key(1, "");
  EXPECT_EQ(run("MGET k j"), arr({bulk("v"), bulk("w")}));
}

TEST_F(Transactions, BlockingCommandsDoNotWait) {
  ctx.may_block = true;
  // May-block is off inside EXEC, so the command answers its own timeout reply.
  EXPECT_EQ(exec({"BLPOP empty 0"}), arr({"*-1\r\n"}));
}

TEST_F(Transactions, WatchedKeyChangedAborts) {
  run("SET k 1");
  auto w = watch("k");
  run("SET k 2");  // another client
  EXPECT_EQ(exec({"SET k 3"}, w), "*-1\r\n");
  EXPECT_EQ(exec({"SET k 3"}), arr({kOk}));
  EXPECT_EQ(run("GET k"), bulk("3"));
}

TEST_F(Transactions, UntouchedWatchedKeyRuns) {
  run("SET k 1");
  auto w = watch("k");
  run("GET k");
  EXPECT_EQ(exec({"INCR k"}, w), arr({integer(2)}));
  EXPECT_TRUE(store.lock()->watched.empty());
}

TEST_F(Transactions, LazyExpiryCountsAsAChange) {
  run("SET k 1 PX 10");
  auto w = watch("k");
  clock_ms += 10;
  run("GET k");
  EXPECT_EQ(exec({"SET k 2"}, w), "*-1\r\n");
}

// A watched key whose time runs out before EXEC is a change even when nothing read it; one that
// was already past its time when watched is absent throughout and is not.
TEST_F(Transactions, ExpiryUnreadBeforeExecCountsAsAChange) {
  run("SET k 1 PX 10");
  auto w = watch("k");
  clock_ms += 10;
  EXPECT_EQ(exec({"GET k"}, w), "*-1\r\n");

  run("SET d 1 PX 10");
  clock_ms += 10;
  auto gone = watch("d");
  EXPECT_EQ(exec({"GET d"}, gone), arr({kNil}));
}

TEST_F(Transactions, TwoWatchersKeepTheirOwnRegistrations) {
  run("SET k 1");
  auto first = watch("k");
  auto second = watch("k");
  EXPECT_EQ(exec({"GET k"}, first), arr({bulk("1")}));
  run("SET k 2");
  EXPECT_EQ(exec({"GET k"}, second), "*-1\r\n");
}

}  // namespace
}  // namespace tarvik::cache::testing
