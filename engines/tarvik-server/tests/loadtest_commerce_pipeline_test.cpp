// A commerce run's pipeline driven from the test against a real server, with its notifier
// never started: the orders are placed and relayed and analytics follows them, but no
// notification is ever written, and the final checks say so in the check that counts them
// while the shop's own books still agree.

#include <gtest/gtest.h>

#include <thread>

#include "loadtest/commerce/commerce_run.hpp"
#include "loadtest/commerce/store_setup.hpp"
#include "loadtest/load_text.hpp"
#include "loadtest_stub.hpp"
#include "tarvik_process.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarvik::server;
namespace commerce = tarvik::server::commerce;

TEST(CommercePipeline, WithTheNotifierStoppedTheEventsCheckFails) {
  tarvik_test::Server server({}, {{"TARVIK_LOADTEST_HOST_PAUSE", "off"}});
  ASSERT_TRUE(server.started());
  ASSERT_LT(make_loadtest_database(server), 400);
  LoadTestOptions o;
  o.workload = "commerce";
  o.realistic = false;
  o.rampSeconds = 0;
  o.users = 8;
  o.shoppers = 100;
  o.staff = 0;
  o.managers = 0;
  auto board = std::make_shared<Scoreboard>(o);
  auto load = std::make_shared<LoadRun>(server.data_dir() / "loadtest", nullptr, Settings{});
  auto client = std::make_shared<LoadClient>("http://127.0.0.1:" + std::to_string(server.port()), server.admin_key(),
                                             AgentTrust{});
  auto store = commerce::setup_commerce(*load, *client, 1, commerce::seed_catalogue());
  ASSERT_TRUE(store) << store.error();
  auto shared = std::make_shared<commerce::CommerceRun>(client, board, load, std::move(*store));
  auto& run = *shared;
  board->targetUsers = 8;
  commerce::ramp_commerce_users(run, commerce::Clock::now());
  ASSERT_EQ(run.users.size(), 8u);

  run.relay_start = commerce::read_feed_head(*client);
  std::vector<std::thread> workers;
  for (auto body : {commerce::run_order_relay, commerce::run_order_analytics, commerce::run_dead_letter_watch})
    workers.emplace_back([body, shared] { body(shared); });
  for (std::string_view channel : commerce::channels)
    workers.emplace_back([shared, c = std::string(channel)] { commerce::run_channel_sender(shared, c); });

  for (int round = 0; round < 3; ++round)
    for (std::size_t u = 0; u < run.users.size(); ++u)
      (void)commerce::shopper_checkout(run, u, run.users[u].region, run.users[u].customer);
  auto orders = client->query("SELECT count(*), COALESCE(sum(version), 0) FROM c1_orders");
  ASSERT_TRUE(orders) << orders.error();
  const std::int64_t placed = load_text::json_i64(load_text::json_cell(*orders, 0, 0));
  const std::int64_t changes = load_text::json_i64(load_text::json_cell(*orders, 0, 1));
  ASSERT_GT(placed, 0);
  // Analytics reads the same stream the notifier would have: wait (bounded) until it has all.
  for (int i = 0; i < 150; ++i) {
    std::int64_t seen = 0;
    {
      std::lock_guard lock(run.analytics_mu);
      for (const auto& [_, e] : run.analytics) seen += e.first;
    }
    if (seen == changes) break;
    std::this_thread::sleep_for(200ms);
  }
  commerce::run_final_checks(run);
  run.workers_stop = true;
  for (auto& t : workers) t.join();

  const auto events = board->check("events-complete");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->failed, 1u);
  EXPECT_EQ(events->lastFailure.value_or(""), std::to_string(changes) + " order changes, 0 notifications (0 distinct)");
  for (const char* name : {"analytics-matches", "stock-matches-movements", "reserved-matches-open-orders", "order-money",
                           "ledger-balances", "idempotency", "no-oversell"}) {
    const auto c = board->check(name);
    ASSERT_TRUE(c) << name;
    EXPECT_GT(c->checks, 0u) << name;
    EXPECT_EQ(c->failed, 0u) << name << ": " << c->lastFailure.value_or("");
  }
}

}  // namespace
