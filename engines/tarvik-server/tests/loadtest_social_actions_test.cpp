// Social actions and workers against a stub of the server's API: the forged-message check
// passes only on the policy's own refusal, a channel sender counts and times only the rows
// its update changed, the interactive transaction rolls back on a stop and retries a
// serialization failure, a run without groups skips the group action, and a person raised
// again keeps a single turn.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "loadtest/load_text.hpp"
#include "loadtest/social/social_run.hpp"
#include "loadtest_stub.hpp"
#include "tarvik-json/reader.hpp"

namespace {

using namespace std::chrono_literals;
using tarvik::JsonValue;
using tarvik_test::StubAnswer;
using tarvik_test::StubRequest;
using tarvik_test::StubServer;
namespace social = tarvik::server::social;
using tarvik::server::EventCounter;

// Gives an empty string for a body that is not JSON or has no "sql" text, such as the start or
// commit of a transaction, so a stub can call it on any request.
std::string sql_of(const StubRequest& r) {
  auto v = tarvik::parse_json_value(r.body);
  const JsonValue* sql = v ? v->find("sql") : nullptr;
  return sql && sql->is_string() ? sql->as_string() : std::string();
}

// Builds a run with three members, ids 1 to 3, at generation 1. The prefix "s7_" is what the table
// and stream names expected below start with. The stub has to outlive whatever the run sends, so
// tests that start a worker join it before they return.
std::shared_ptr<social::SocialRun> stub_run(const StubServer& stub, std::vector<std::int64_t> groups = {1, 2}) {
  tarvik::server::LoadTestOptions o;
  o.workload = "social";
  auto board = std::make_shared<tarvik::server::Scoreboard>(o);
  auto load = std::make_shared<tarvik::server::LoadRun>(std::filesystem::temp_directory_path() / "tarvik-social-test",
                                                        nullptr, tarvik::server::Settings{});
  auto client = std::make_shared<tarvik::server::LoadClient>(stub.url(), "run-key", tarvik::server::AgentTrust{});
  auto run = std::make_shared<social::SocialRun>(client, "s7_", std::move(groups), load, board);
  for (std::int64_t id : {1, 2, 3}) run->profiles.push_back({id, social::Role::member, 1});
  // Must agree with the profiles added above: a person whose index is not below this count is
  // treated as lowered away.
  board->activeUsers = 3;
  return run;
}

TEST(SocialActions, AForgedMessagePassesOnlyWhenThePolicyRefusesIt) {
  // A refusal counts only as status 403 with the row-level security error. The 500 also keeps the
  // message out, but proves nothing about the policy, so it has to fail the check just as the
  // accepted insert does.
  const struct {
    int status;
    std::string body;
    bool passes;
  } cases[] = {
      {403,
       R"({"error":{"code":"42501","message":"new row violates row-level security policy for table \"s7_messages\""}})",
       true},
      {500, R"({"error":{"code":"XX000","message":"the engine failed"}})", false},
      {200, R"({"rowCount":1})", false},
  };
  for (const auto& c : cases) {
    std::atomic<int> forged{0};
    StubServer stub([&](const StubRequest& r) -> StubAnswer {
      // The token is "t" followed by the user id, which lets the stub tell from the authorization
      // header who is asking.
      if (r.target == "/v1/db/loadtest/tokens") {
        auto v = tarvik::parse_json_value(r.body);
        return {200, R"({"token":"t)" + v->find("userId")->as_string() + R"("})"};
      }
      const std::string sql = sql_of(r);
      // Profile 2 is the only friend, which leaves 3 as the outsider among the three profiles,
      // hence "profile 3 sent a message as 1" below.
      if (sql.starts_with("SELECT b FROM")) return {200, R"({"rows":[[2]]})"};
      // Profile 1 sees three messages and anyone else sees none, so the visibility part of the
      // same check passes and only the forged insert can decide its result.
      if (sql.starts_with("SELECT count(*)"))
        return {200, r.headers.at("authorization") == "Bearer t1" ? R"({"rows":[[3]]})" : R"({"rows":[[0]]})"};
      if (sql.find("'forged'") != std::string::npos) {
        ++forged;
        return {c.status, c.body};
      }
      return {200, R"({"rowCount":1})"};
    });
    auto run = stub_run(stub);
    // Sending a message need not bring a forged one with it, so the action is repeated until the
    // stub has seen one; the bound keeps a run that never forges from hanging.
    for (int i = 0; i < 400 && forged.load() == 0; ++i) social::social_message(*run, 1);
    ASSERT_GT(forged.load(), 0);
    const auto check = run->scoreboard->check("messages-private");
    EXPECT_EQ(check->failed == 0, c.passes) << c.body;
    if (!c.passes) EXPECT_EQ(check->lastFailure, "profile 3 sent a message as 1");
    // The forged insert's answer never makes the action fail.
    EXPECT_EQ(run->run->with_stats([](const auto& s) { return s.errors; }), 0u);
  }
}

TEST(SocialActions, ASenderCountsAndTimesOnlyTheRowsItsUpdateChanged) {
  std::atomic<int> reads{0}, updates{0};
  // Dating the activity five seconds back makes a wrongly timed sample easy to tell from a right
  // one.
  const std::string committed = std::to_string(tarvik::server::load_text::now_unix_ms() - 5000);
  StubServer stub([&](const StubRequest& r) -> StubAnswer {
    // Three reads with two copies each offer the same event up to six times, on two partitions.
    // Counting messages instead of changed rows would give more than one delivery.
    if (r.target.find("/groups/sender/next") != std::string::npos) {
      // The same message twice, as after a lost acknowledgement, for a few reads.
      if (++reads > 3) return {200, R"({"messages":[]})"};
      return {200, R"({"messages":[{"partition":0,"offset":4,"data":{"eventId":"a1","committedMs":)" + committed +
                       R"(}},{"partition":1,"offset":9,"data":{"eventId":"a1","committedMs":)" + committed + "}}]}"};
    }
    if (r.target.find("/nack") != std::string::npos) return {200, R"({"deadLettered":false})"};
    const std::string sql = sql_of(r);
    // RETURNING names the rows that really changed. Later updates get an empty list, as when a row
    // has already left the queued state, and must add neither a delivery nor a time.
    if (sql.starts_with("UPDATE")) {
      EXPECT_NE(sql.find("RETURNING event_id"), std::string::npos) << sql;
      // Only the first update finds the row still queued.
      return {200, ++updates == 1 ? R"({"rows":[["a1"]],"rowCount":1})" : R"({"rows":[],"rowCount":0})"};
    }
    return {200, "{}"};
  });
  auto run = stub_run(stub);
  // The lambda holds its own shared pointer, so the run lives as long as the thread does.
  std::thread sender([run] { social::social_sender(run, "push"); });
  // Waits at most about four seconds. A fourth read means that the three reads with messages were
  // answered before it.
  for (int i = 0; i < 200 && (reads.load() < 4 || updates.load() == 0); ++i) std::this_thread::sleep_for(20ms);
  // The flag has to be set before the join, since the sender works until it is told to stop.
  run->stop_workers = true;
  sender.join();
  ASSERT_GE(updates.load(), 1);
  EXPECT_EQ(run->scoreboard->get(EventCounter::delivered), 1u);
  const auto report = run->scoreboard->report_json();
  const JsonValue* p50 = report.find("events")->find("deliveryMs")->find("p50");
  ASSERT_TRUE(p50 && p50->is_number());
  EXPECT_GE(p50->number_as_double(), 4000.0);  // one sample, five seconds after the activity
}

TEST(SocialActions, AnInteractiveTransactionRollsBackOnAStopAndRetriesAConflict) {
  // The stub answers on other threads than the test's, so the list of calls is guarded, also when
  // it is compared at the end.
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<int> begins{0};
  StubServer stub([&](const StubRequest& r) -> StubAnswer {
    {
      std::lock_guard lock(mu);
      seen.push_back(r.target + " " + sql_of(r));
    }
    // The counter names the transactions tx_1 and tx_2 and also tells the query branch below which
    // attempt it is serving.
    if (r.target == "/v1/db/loadtest/tx") return {200, R"({"id":"tx_)" + std::to_string(++begins) + R"("})"};
    if (r.target.ends_with("/commit") || r.target.ends_with("/rollback")) return {200, "{}"};
    const std::string sql = sql_of(r);
    // The first attempt meets a concurrent writer; the second finds the request gone.
    if (begins.load() == 1) return {409, R"({"error":{"code":"40001","message":"could not serialize"}})"};
    // No row changed means that no pending request was left. That is an ordinary outcome,
    // "requestGone", so the action rolls back and does not try a third time.
    if (sql.starts_with("UPDATE")) return {200, R"({"rowCount":0})"};
    return {200, R"({"rows":[]})"};
  });
  auto run = stub_run(stub);
  const auto outcome = social::social_accept_friend_request(*run, 1, 2);
  EXPECT_EQ(outcome.kind, social::WriteOutcome::Kind::plain);
  EXPECT_EQ(outcome.text, "requestGone");
  EXPECT_EQ(begins.load(), 2);
  std::lock_guard lock(mu);
  // The order matters: the failed attempt is rolled back before a new transaction begins, and the
  // update is sent again in full. There is no commit, because neither attempt changed anything.
  // Entries that end in a space are calls without a statement.
  const std::vector<std::string> expected = {
      "/v1/db/loadtest/tx ",
      R"(/v1/tx/tx_1/query UPDATE "s7_friend_requests" SET status = 'accepted' WHERE from_id = 1 AND to_id = 2 AND status = 'pending')",
      "/v1/tx/tx_1/rollback ",
      "/v1/db/loadtest/tx ",
      R"(/v1/tx/tx_2/query UPDATE "s7_friend_requests" SET status = 'accepted' WHERE from_id = 1 AND to_id = 2 AND status = 'pending')",
      "/v1/tx/tx_2/rollback ",
  };
  EXPECT_EQ(seen, expected);
}

TEST(SocialActions, ARunWithoutGroupsSkipsTheGroupActionAndPostsOutsideAny) {
  std::mutex mu;
  std::vector<std::string> sqls;
  StubServer stub([&](const StubRequest& r) -> StubAnswer {
    std::lock_guard lock(mu);
    // The raw body is kept, not the result of sql_of, since a post travels as a batch of
    // statements and not under a single "sql" key.
    sqls.push_back(r.body);
    return {200, R"({"results":[{"rows":[[5]],"rowCount":1},{"rowCount":1}]})"};
  });
  auto run = stub_run(stub, {});
  // With no group to choose from, the action must return before it sends anything, yet it is still
  // recorded as an operation without errors.
  social::social_group(*run, 1);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(social::social_write_post(*run, 1, 0));
  const auto report = run->scoreboard->report_json();
  const auto& ops = report.find("operations")->as_array();
  // The fifty posts are called directly and add no operation of their own, so "group" is the only
  // entry.
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].find("op")->as_string(), "group");
  EXPECT_EQ(ops[0].find("errors")->as_u64(), 0u);
  std::lock_guard lock(mu);
  EXPECT_EQ(sqls.size(), 50u);  // the posts only: the group action sent nothing
  // The last value of the insert is the group, which must be NULL when the run has none.
  for (const std::string& b : sqls) EXPECT_NE(b.find(", NULL) RETURNING id"), std::string::npos) << b;
}

TEST(SocialActions, APersonRaisedAgainKeepsASingleTurn) {
  StubServer stub([](const StubRequest&) { return StubAnswer{200, "{}"}; });
  auto run = stub_run(stub);
  // Person 2 was active (generation 1) with a turn queued, was lowered away, and is raised
  // again before that turn came up: the raise gives it generation 2 and a new turn.
  const social::Turn old_turn{social::Clock::now(), 2, 1};
  // Two active people are those at index 0 and 1, so the turn for index 2 is no longer current,
  // although its generation still matches.
  run->scoreboard->activeUsers = 2;
  EXPECT_FALSE(social::turn_current(*run, old_turn));  // lowered: not put back
  run->profiles[2].generation = 2;
  run->scoreboard->activeUsers = 3;
  EXPECT_FALSE(social::turn_current(*run, old_turn));  // raised again: the old turn is stale
  // A turn is current only if its person is active and the generations agree; without the second
  // condition a raised person would hold two turns in the queue.
  EXPECT_TRUE(social::turn_current(*run, {social::Clock::now(), 2, 2}));
}

TEST(SocialActions, TheNotifierWritesPublishesAndChecksTheOrderOfABatch) {
  std::mutex mu;
  std::vector<StubRequest> seen;
  std::atomic<int> reads{0};
  StubServer stub([&](const StubRequest& r) -> StubAnswer {
    {
      std::lock_guard lock(mu);
      seen.push_back(r);
    }
    if (r.target.find("/groups/notifier/next") != std::string::npos) {
      if (++reads > 1) return {200, R"({"messages":[]})"};
      // Profile 8 gets change 40 and then 35, the one break in order. The third event has the same
      // actor and target and leaves out the post and the time, so it is checked and consumed but
      // notifies nobody.
      return {200, R"({"messages":[)"
                   R"({"partition":0,"offset":10,"data":{"eventId":"a31","kind":"like","actor":5,"target":8,"post":12,"committedMs":650,"seq":40}},)"
                   R"({"partition":0,"offset":11,"data":{"eventId":"a'32","kind":"friend","actor":9,"target":8,"post":null,"committedMs":700,"seq":35}},)"
                   R"({"partition":2,"offset":4,"data":{"eventId":"a33","kind":"follow","actor":6,"target":6,"seq":41}}]})"};
    }
    return {200, R"({"results":[{},{}]})"};
  });
  auto run = stub_run(stub);
  std::thread notifier([run] { social::social_notifier(run); });
  for (int i = 0; i < 200 && reads.load() < 2; ++i) std::this_thread::sleep_for(20ms);
  run->stop_workers = true;
  notifier.join();

  const auto order = run->scoreboard->check("events-ordered");
  // Order is checked for the self-follow too, so the count is three although only two
  // notifications are written.
  EXPECT_EQ(order->checks, 3u);
  EXPECT_EQ(order->failed, 1u);
  EXPECT_EQ(order->lastFailure, "profile 8: the event of change 35 arrived after change 40");
  EXPECT_EQ(run->scoreboard->get(EventCounter::consumed), 3u);
  EXPECT_EQ(run->scoreboard->get(EventCounter::notifications), 2u);  // none for one's own follow
  std::lock_guard lock(mu);
  // The last body sent to a target wins. A target that was never called gives an empty body, which
  // fails to parse and stops the test at the assertion below.
  std::map<std::string, std::string> bodies;
  for (const StubRequest& r : seen) bodies[r.target] = r.body;
  const auto tx = tarvik::parse_json_value(bodies["/v1/db/loadtest/transaction"]);
  ASSERT_TRUE(tx);
  const auto& statements = tx->find("statements")->as_array();
  ASSERT_EQ(statements.size(), 2u);
  // The conflict clause makes a second delivery of the same event harmless: its row already exists
  // and is left as it is.
  EXPECT_EQ(statements[0].find("sql")->as_string(),
            "INSERT INTO \"s7_notifications\" (event_id, profile_id, kind, actor_id, post_id, channel, status, "
            "committed_ms) VALUES ('a31', 8, 'like', 5, 12, 'push', 'queued', 650) ON CONFLICT (event_id) DO NOTHING");
  // The quote in the event id is doubled for SQL and the JSON null becomes NULL; the stream record
  // below carries the same id with its quote unchanged.
  EXPECT_NE(statements[1].find("sql")->as_string().find("VALUES ('a''32', 8, 'friend', 9, NULL, 'push'"),
            std::string::npos);
  EXPECT_EQ(bodies["/v1/db/loadtest/streams/s7-notify-push"],
            R"({"records":[{"data":{"committedMs":650,"eventId":"a31"},"key":"p8"},)"
            R"({"data":{"committedMs":700,"eventId":"a'32"},"key":"p8"}]})");
  // One acknowledgement covers the batch with the highest offset per partition: 10 and 11 on
  // partition 0 become 11. The self-follow at offset 4 of partition 2 is included, or it would be
  // delivered again.
  EXPECT_EQ(bodies["/v1/db/loadtest/streams/s7-activity/groups/notifier/ack"], R"({"offsets":{"0":11,"2":4}})");
}

TEST(SocialActions, AVerifyingFeedReadTestsEveryPostOfOthersWithItsGraceTimes) {
  StubServer stub([](const StubRequest& r) -> StubAnswer {
    // The stub accepts the write but gives back a different value on GET, so the read-back
    // comparison must fail.
    if (r.target == "/v1/db/loadtest/cache/command") {
      auto v = tarvik::parse_json_value(r.body);
      const std::string word = v->find("args")->as_array()[0].as_string();
      return {200, word == "GET" ? R"({"result":"10,11,x"})" : R"({"result":"OK"})"};
    }
    const std::string sql = sql_of(r);
    // Profile 5 is the reader's only friend. The rows that follow hold post id, author, visibility
    // and whether the post is removed, so post 11 is allowed while post 12, friends-only by 6, is
    // not.
    if (sql.starts_with("SELECT b FROM")) return {200, R"({"rows":[[5]]})"};
    return {200, R"({"rows":[[10,1,"private",false],[11,5,"friends",false],[12,6,"friends",false],)"
                 R"([13,7,"friends",false],[14,8,"private",false],[15,9,"public",true],[16,9,"public",false],)"
                 R"([17,9,"public",false]]})"};
  });
  auto run = stub_run(stub);
  const auto now = social::Clock::now();
  run->recent_unfriends[{1, 7}] = now - 10s;  // being ended: its friends-only post may still show
  run->recent_unfriends[{1, 8}] = now - 10s;  // a private post shows for nobody else, ever
  // The two times lie on either side of the grace for removals: a post may still show after 20 s,
  // but not after 31 s. Post 15 needs no such entry, as its own row says it is removed.
  run->recent_removals[16] = now - 31s;
  run->recent_removals[17] = now - 20s;
  ASSERT_TRUE(social::social_read_feed(*run, 1, true));

  const auto privacy = run->scoreboard->check("privacy");
  EXPECT_EQ(privacy->checks, 7u);  // the reader's own post is not tested
  EXPECT_EQ(privacy->failed, 2u);  // posts 12 and 14
  // Only the latest failure is kept, so post 14 is named here and not post 12, and post 16 rather
  // than 15 further down.
  EXPECT_EQ(privacy->lastFailure, "profile 1's feed showed post 14 (private) by 8, who is not a friend");
  const auto removed = run->scoreboard->check("removed-hidden");
  EXPECT_EQ(removed->checks, 7u);
  EXPECT_EQ(removed->failed, 2u);  // post 15 (removed) and 16 (removed 31 s ago)
  EXPECT_EQ(removed->lastFailure, "profile 1's feed showed removed post 16");
  const auto cached = run->scoreboard->check("cache-consistency");
  EXPECT_EQ(cached->checks, 1u);
  EXPECT_EQ(cached->lastFailure, "feed 1 read back as 10,11,x");
  // A verifying read goes past the cache: it counts neither a hit nor a miss.
  EXPECT_EQ(run->scoreboard->get(tarvik::server::CacheCounter::hits), 0u);
  EXPECT_EQ(run->scoreboard->get(tarvik::server::CacheCounter::misses), 0u);
}

}  // namespace
