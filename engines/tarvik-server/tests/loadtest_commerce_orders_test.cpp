// Order placement and checkout against a stub of the server's API: which refusals count as
// blocked duplicates, that a refused order is rolled back, and how the checkout takes and
// gives back its lock on a scarce product.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "loadtest/commerce/commerce_run.hpp"
#include "loadtest_stub.hpp"
#include "tarvik-json/reader.hpp"

namespace {

using tarvik::JsonValue;
using tarvik_test::StubAnswer;
using tarvik_test::StubRequest;
using tarvik_test::StubServer;
namespace commerce = tarvik::server::commerce;
using tarvik::server::BusinessCounter;

std::string sql_of(const StubRequest& r) {
  auto v = tarvik::parse_json_value(r.body);
  const JsonValue* sql = v ? v->find("sql") : nullptr;
  return sql && sql->is_string() ? sql->as_string() : std::string();
}

std::string cache_word(const StubRequest& r, std::size_t i) {
  auto v = tarvik::parse_json_value(r.body);
  const JsonValue* args = v ? v->find("args") : nullptr;
  if (!args || !args->is_array() || i >= args->as_array().size()) return {};
  return args->as_array()[i].as_string();
}

// A shop of one region and one scarce product, its client aimed at the stub.
std::shared_ptr<commerce::CommerceRun> stub_run(const StubServer& stub) {
  tarvik::server::LoadTestOptions o;
  auto board = std::make_shared<tarvik::server::Scoreboard>(o);
  auto load = std::make_shared<tarvik::server::LoadRun>(std::filesystem::temp_directory_path() / "tarvik-orders-test",
                                                        nullptr, tarvik::server::Settings{});
  auto client = std::make_shared<tarvik::server::LoadClient>(stub.url(), "run-key", tarvik::server::AgentTrust{});
  commerce::StoreData store;
  store.prefix = "c1_";
  store.regions = {"north"};
  store.products = {{"Skillet", 5, 1000, 500, true}};
  store.region_products = {{0}};
  store.region_warehouses = {{1}};
  store.region_suppliers = {{2}};
  store.region_coupons = {{}};
  store.carriers = {"Courier"};
  auto run = std::make_shared<commerce::CommerceRun>(client, board, load, store);
  run->users.push_back({0, 7, 0, commerce::Role::shopper, 1});
  return run;
}

// Answers as the server would for an order whose stock query finds `stock` and whose order
// insert answers `insert_error` (none: the insert succeeds).
struct ShopStub {
  bool in_stock = true;
  std::optional<std::string> insert_error;
  std::string lock_answer = R"({"result":"OK"})";

  StubAnswer operator()(const StubRequest& r) const {
    if (r.target == "/v1/db/loadtest/tx") return {200, R"({"id":"t1"})"};
    if (r.target.ends_with("/rollback") || r.target.ends_with("/commit")) return {200, "{}"};
    if (r.target == "/v1/db/loadtest/cache/command") {
      if (cache_word(r, 0) == "SET" && cache_word(r, 3) == "NX") return {200, lock_answer};
      return {200, R"({"result":1})"};
    }
    const std::string sql = sql_of(r);
    if (sql.starts_with("SELECT count(*)")) return {200, R"({"rows":[[1]]})"};
    if (sql.starts_with("SELECT warehouse_id")) return {200, in_stock ? R"({"rows":[[1]]})" : R"({"rows":[]})"};
    if (sql.starts_with("UPDATE c1_stock")) return {200, R"({"rowCount":1})"};
    if (sql.starts_with("INSERT INTO c1_orders")) {
      if (insert_error) return {409, R"({"error":{"code":")" + *insert_error + R"(","message":"refused"}})"};
      return {200, R"({"rows":[[42]]})"};
    }
    return {200, R"({"rowCount":1})"};
  }
};

TEST(CommerceOrders, OnlyTheKeysOwnRefusalCountsAsABlockedDuplicate) {
  struct Case {
    bool in_stock;
    std::optional<std::string> insert_error;
    std::uint64_t blocked;
    bool fails;
  };
  const Case cases[] = {
      {true, "23505", 1, false},       // the key was used: blocked
      {false, std::nullopt, 0, false},  // out of stock proves nothing about the key
      {true, "XX000", 0, true},         // any other error is the action's failure
  };
  for (const Case& c : cases) {
    ShopStub shop{c.in_stock, c.insert_error};
    StubServer stub([shop](const StubRequest& r) { return shop(r); });
    auto run = stub_run(stub);
    run->recent_keys.push_back({"u0-c0-1", 0, 7});
    const commerce::Outcome outcome = commerce::resubmit_order(*run);
    EXPECT_EQ(!outcome.has_value(), c.fails) << (outcome ? "" : outcome.error());
    EXPECT_EQ(run->scoreboard->get(BusinessCounter::duplicatesBlocked), c.blocked);
    const auto check = run->scoreboard->check("idempotency");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->failed, 0u);
    EXPECT_EQ(check->checks, 1u);
    // A refused or failed attempt is rolled back, never committed.
    bool rolled_back = false, committed = false;
    for (const auto& r : stub.requests()) {
      rolled_back = rolled_back || r.target.ends_with("/rollback");
      committed = committed || r.target.ends_with("/commit");
    }
    EXPECT_TRUE(rolled_back);
    EXPECT_FALSE(committed);
  }
}

TEST(CommerceOrders, ACheckoutGivesItsLockBackInOneCompareAndDelete) {
  {
    // A lock another shopper holds: no order is tried, nothing is counted or released.
    ShopStub shop;
    shop.lock_answer = R"({"result":null})";
    StubServer stub([shop](const StubRequest& r) { return shop(r); });
    auto run = stub_run(stub);
    ASSERT_TRUE(commerce::shopper_checkout(*run, 0, 0, 7).has_value());
    for (const auto& r : stub.requests()) EXPECT_NE(r.target, "/v1/db/loadtest/tx");
    EXPECT_EQ(run->scoreboard->get(BusinessCounter::outOfStock), 0u);
  }
  ShopStub shop;
  shop.in_stock = false;
  StubServer stub([shop](const StubRequest& r) { return shop(r); });
  auto run = stub_run(stub);
  ASSERT_TRUE(commerce::shopper_checkout(*run, 0, 0, 7).has_value());
  EXPECT_EQ(run->scoreboard->get(BusinessCounter::outOfStock), 1u);
  std::vector<std::string> lock_commands;
  std::string token;
  for (const auto& r : stub.requests())
    if (r.target == "/v1/db/loadtest/cache/command" && cache_word(r, 1).starts_with("c1_lock:")) {
      lock_commands.push_back(cache_word(r, 0));
      if (cache_word(r, 0) == "SET") token = cache_word(r, 2);
    }
  ASSERT_EQ(lock_commands, (std::vector<std::string>{"SET"}));
  bool released = false;
  for (const auto& r : stub.requests())
    if (cache_word(r, 0) == "EVAL") {
      EXPECT_EQ(cache_word(r, 1), commerce::release_lock_script);
      EXPECT_EQ(cache_word(r, 3), "c1_lock:5");
      EXPECT_EQ(cache_word(r, 4), token);
      released = true;
    }
  EXPECT_TRUE(released);
  EXPECT_TRUE(run->held_locks.empty());
  // The grant was the only holder: the lock check passed.
  EXPECT_EQ(run->scoreboard->check("cache-consistency")->checks, 1u);
  EXPECT_EQ(run->scoreboard->check("cache-consistency")->failed, 0u);
}

}  // namespace
