// A social run's pieces driven from the test against a real server: the people come and go
// with a single turn each however often the target moves, and with one channel's sender
// stopped the final checks find its notifications still queued while the rest of the
// pipeline agrees with the database.

#include <gtest/gtest.h>

#include <thread>

#include "loadtest/social/social_run.hpp"
#include "tarvik-json/reader.hpp"
#include "loadtest_stub.hpp"
#include "tarvik_process.hpp"

namespace {

using namespace std::chrono_literals;
namespace social = tarvik::server::social;
using tarvik_test::Server;

struct InProcessRun {
  explicit InProcessRun(Server& server) {
    EXPECT_LT(make_loadtest_database(server), 400);
    tarvik::server::LoadTestOptions o;
    o.workload = "social";
    o.realistic = false;
    o.rampSeconds = 0;
    o.users = 12;
    board = std::make_shared<tarvik::server::Scoreboard>(o);
    load =
        std::make_shared<tarvik::server::LoadRun>(server.data_dir() / "loadtest", nullptr, tarvik::server::Settings{});
    auto client = std::make_shared<tarvik::server::LoadClient>("http://127.0.0.1:" + std::to_string(server.port()),
                                                               server.admin_key(), tarvik::server::AgentTrust{});
    auto made = social::setup_social(server.data_dir() / "loadtest", load, board, client);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    if (made) run = *made;
  }

  // Turns in the schedule that would run, per person.
  std::map<std::uint64_t, int> current_turns() {
    std::vector<social::Turn> all;
    {
      std::lock_guard lock(run->schedule_mu);
      auto copy = run->schedule;
      for (; !copy.empty(); copy.pop()) all.push_back(copy.top());
    }
    std::map<std::uint64_t, int> out;
    for (const auto& t : all)
      if (social::turn_current(*run, t)) ++out[t.person];
    return out;
  }

  std::shared_ptr<tarvik::server::Scoreboard> board;
  std::shared_ptr<tarvik::server::LoadRun> load;
  std::shared_ptr<social::SocialRun> run;
};

TEST(SocialPipeline, PeopleLoweredAndRaisedAgainHaveOneTurnEach) {
  Server server({}, {{"TARVIK_LOADTEST_HOST_PAUSE", "off"}});
  ASSERT_TRUE(server.started());
  InProcessRun r(server);
  ASSERT_TRUE(r.run);
  const auto start = social::Clock::now();
  r.board->targetUsers = 12;
  social::adjust_people(*r.run, start);
  EXPECT_EQ(r.board->activeUsers.load(), 12u);
  EXPECT_EQ(r.run->profiles.size(), 12u);
  r.board->targetUsers = 5;
  social::adjust_people(*r.run, start);
  EXPECT_EQ(r.board->activeUsers.load(), 5u);
  r.board->targetUsers = 12;
  social::adjust_people(*r.run, start);
  // The profiles of people 5 to 11 are theirs again, not new ones, and each of the twelve
  // people has exactly one turn that would run, though the schedule still holds the old ones.
  EXPECT_EQ(r.run->profiles.size(), 12u);
  EXPECT_EQ(r.run->schedule.size(), 19u);
  const auto turns = r.current_turns();
  ASSERT_EQ(turns.size(), 12u);
  for (const auto& [person, n] : turns) EXPECT_EQ(n, 1) << "person " << person;
  r.run->stop_users = true;
}

TEST(SocialPipeline, WithOneSenderStoppedItsNotificationsStayQueued) {
  Server server({}, {{"TARVIK_LOADTEST_HOST_PAUSE", "off"}});
  ASSERT_TRUE(server.started());
  InProcessRun r(server);
  ASSERT_TRUE(r.run);
  auto& run = *r.run;
  r.board->targetUsers = 12;
  social::adjust_people(run, social::Clock::now());
  ASSERT_EQ(run.profiles.size(), 12u);

  run.relay_start = social::feed_head_position(*run.client);
  std::vector<std::thread> workers;
  for (auto body :
       {social::social_relay, social::social_notifier, social::social_trending, social::social_dead_letters})
    workers.emplace_back([body, shared = r.run] { body(shared); });
  // The push sender is not started: nothing of its channel is ever delivered.
  for (std::string channel : {"email", "sms"})
    workers.emplace_back([channel, shared = r.run] { social::social_sender(shared, channel); });

  // Every person posts; then everyone follows and reacts to everyone else's posts.
  for (const auto& p : run.profiles) ASSERT_TRUE(social::social_write_post(run, p.id, 0));
  for (int round = 0; round < 3; ++round)
    for (const auto& p : run.profiles) {
      (void)social::social_react(run, p.id);
      (void)social::social_follow_profile(run, p.id, run.profiles[(&p - run.profiles.data() + 1 + round) % 12].id);
    }
  social::run_social_final_checks(run, "test", {30s, 8s});
  run.stop_workers = true;
  for (auto& t : workers) t.join();

  const auto settle = r.board->check("deliveries-settle");
  ASSERT_TRUE(settle);
  EXPECT_EQ(settle->checks, 1u);
  EXPECT_EQ(settle->failed, 1u);
  EXPECT_NE(settle->lastFailure.value_or("").find("notifications still queued after the pipeline drained"),
            std::string::npos);
  // Everything else the pipeline keeps still agrees with the rows.
  for (const char* name : {"notifications-complete", "trending-matches", "counts-match", "followers-match",
                           "posts-count", "events-ordered"}) {
    const auto c = r.board->check(name);
    ASSERT_TRUE(c) << name;
    EXPECT_GT(c->checks, 0u) << name;
    EXPECT_EQ(c->failed, 0u) << name << ": " << c->lastFailure.value_or("");
  }
}

}  // namespace
