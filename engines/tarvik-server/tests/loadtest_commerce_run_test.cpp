// The commerce workload against a real server: a short run to its transaction target ends
// with every check evaluated and passed and with figures that agree with the database; a
// second run started after it finds none of the first one's leftovers and, with a stock row
// changed behind its back, fails exactly the check that watches stock; a stop without checks
// ends at once; a check that cannot run fails the report.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "loadtest/commerce/commerce_run.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik_process.hpp"

namespace {

using namespace std::chrono_literals;
using tarvik::JsonValue;
using tarvik_test::bearer_request;
using tarvik_test::HttpResponse;
using tarvik_test::Server;

class CommerceRun {
 public:
  explicit CommerceRun(Server& s) : s_(s) {}

  HttpResponse call(const std::string& method, const std::string& path, const std::string& body = {}) {
    return bearer_request(s_.port(), method, path, s_.admin_key(), body,
                          body.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                       : std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"}});
  }

  JsonValue status() {
    const HttpResponse r = call("GET", "/v1/loadtest");
    auto v = tarvik::parse_json_value(r.body);
    return v ? *v : JsonValue();
  }

  static std::string text(const JsonValue* v) { return v && v->is_string() ? v->as_string() : std::string(); }
  static std::uint64_t count(const JsonValue* v) { return v && v->kind() == JsonValue::Kind::U64 ? v->as_u64() : 0; }

  void start(const std::string& body) {
    const HttpResponse r = call("POST", "/v1/loadtest/start", body);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Waits (bounded) until the runner has finished; gives the last status.
  JsonValue wait_stopped(std::chrono::seconds limit) {
    JsonValue st;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      st = status();
      if (text(st.find("state")) == "stopped") break;
      std::this_thread::sleep_for(500ms);
    }
    return st;
  }

  // Waits (bounded) until the live report shows at least `n` orders.
  bool wait_orders(std::uint64_t n, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const JsonValue st = status();
      const JsonValue* c = st.find("commerce");
      if (c && count(c->find("business") ? c->find("business")->find("orders") : nullptr) >= n) return true;
      if (text(st.find("state")) == "stopped") return false;
      std::this_thread::sleep_for(300ms);
    }
    return false;
  }

  std::string log_text() { return call("GET", "/v1/loadtest/log?after=0&limit=2000").body; }

  // The first cell of a query's answer as text ("" when it failed).
  std::string scalar(const std::string& sql) {
    tarvik::JsonObject body;
    body.set("sql", sql);
    const HttpResponse r = call("POST", "/v1/db/loadtest/query", JsonValue(std::move(body)).dump());
    auto v = tarvik::parse_json_value(r.body);
    if (r.status >= 400 || !v) return "error " + r.body;
    const JsonValue* rows = v->find("rows");
    if (!rows || !rows->is_array() || rows->as_array().empty()) return "";
    const JsonValue& cell = rows->as_array()[0].as_array()[0];
    return cell.is_string() ? cell.as_string() : cell.dump();
  }

  static const JsonValue* rule(const JsonValue& report, std::string_view name) {
    if (const JsonValue* rules = report.find("rules"); rules && rules->is_array())
      for (const JsonValue& r : rules->as_array())
        if (text(r.find("name")) == name) return &r;
    return nullptr;
  }

 private:
  Server& s_;
};

TEST(CommerceLoadRun, ARunToItsTargetPassesEveryCheckAndMatchesTheDatabase) {
  Server server({}, {{"TARVIK_LOADTEST_HOST_PAUSE", "off"}});
  ASSERT_TRUE(server.started());
  CommerceRun run(server);

  run.start(R"({"workload":"commerce","users":80,"rampSeconds":2,"transactions":150,"realistic":false,)"
            R"("shoppers":70,"staff":20,"managers":10})");
  const JsonValue st = run.wait_stopped(240s);
  ASSERT_EQ(CommerceRun::text(st.find("state")), "stopped") << run.log_text();
  EXPECT_EQ(CommerceRun::text(st.find("finishedBecause")), "reached 150 transactions") << run.log_text();

  const HttpResponse saved = run.call("GET", "/v1/loadtest/report");
  ASSERT_EQ(saved.status, 200);
  const JsonValue report = *tarvik::parse_json_value(saved.body);
  EXPECT_EQ(CommerceRun::text(report.find("phase")), "finished");
  EXPECT_TRUE(report.find("finalChecks")->as_bool());
  const auto& rules = report.find("rules")->as_array();
  ASSERT_EQ(rules.size(), 14u);
  for (const JsonValue& r : rules) {
    const std::string name = CommerceRun::text(r.find("name"));
    EXPECT_GT(CommerceRun::count(r.find("checks")), 0u) << name << " was never evaluated";
    EXPECT_EQ(CommerceRun::count(r.find("failed")), 0u) << name << ": " << r.find("lastFailure")->dump();
  }
  EXPECT_TRUE(report.find("passed")->as_bool()) << saved.body;

  // The report's figures are the database's.
  const JsonValue& business = *report.find("business");
  EXPECT_GE(CommerceRun::count(report.find("transactions")), 150u);
  EXPECT_EQ(run.scalar("SELECT count(*) FROM c1_orders"), std::to_string(CommerceRun::count(business.find("orders"))));
  EXPECT_EQ(run.scalar("SELECT count(*) FROM c1_orders WHERE status = 'cancelled'"),
            std::to_string(CommerceRun::count(business.find("cancelled"))));
  EXPECT_EQ(run.scalar("SELECT count(*) FROM c1_shipments"), std::to_string(CommerceRun::count(business.find("shipped"))));
  EXPECT_EQ(run.scalar("SELECT count(*) FROM c1_purchase_orders"),
            std::to_string(CommerceRun::count(business.find("received"))));
  EXPECT_DOUBLE_EQ(std::stod(run.scalar("SELECT sum(debit) - sum(credit) FROM c1_ledger")), 0.0);
  EXPECT_EQ(run.scalar("SELECT count(*) FROM c1_stock WHERE reserved > on_hand OR on_hand < 0"), "0");
  const JsonValue& events = *report.find("events");
  EXPECT_EQ(run.scalar("SELECT count(*) FROM c1_notifications"),
            std::to_string(CommerceRun::count(events.find("notifications"))));
  EXPECT_EQ(run.scalar("SELECT count(*) FROM c1_notifications WHERE status = 'queued'"), "0");
  // A notification row is delivered once however often its message came.
  EXPECT_LE(std::stoull(run.scalar("SELECT count(*) FROM c1_notifications WHERE status = 'delivered'")),
            CommerceRun::count(events.find("delivered")));
  EXPECT_GT(report.find("timeline")->as_array().size(), 0u);
  EXPECT_NE(run.log_text().find("store #1: Brightfield Home & Outdoor"), std::string::npos);
}

TEST(CommerceLoadRun, AStockRowChangedBehindTheRunFailsItsCheckAndAStopEndsAtOnce) {
  Server server({}, {{"TARVIK_LOADTEST_HOST_PAUSE", "off"}});
  ASSERT_TRUE(server.started());
  CommerceRun run(server);

  // A first run, stopped without its checks: it ends at once and saves nothing.
  run.start(R"({"workload":"commerce","users":20,"rampSeconds":1,"transactions":0,"realistic":false})");
  ASSERT_TRUE(run.wait_orders(3, 120s)) << run.log_text();
  ASSERT_EQ(run.call("POST", "/v1/loadtest/stop", R"({"check":false})").status, 200);
  JsonValue st = run.wait_stopped(30s);
  ASSERT_EQ(CommerceRun::text(st.find("state")), "stopped");
  EXPECT_EQ(CommerceRun::text(st.find("finishedBecause")), "stopped from the Wardhall");
  const JsonValue* quick = st.find("commerce");
  ASSERT_TRUE(quick && quick->is_object());
  EXPECT_FALSE(quick->find("finalChecks")->as_bool());
  EXPECT_TRUE(quick->find("passed")->is_null());
  EXPECT_FALSE(std::filesystem::exists(server.data_dir() / "loadtest" / "reports"));
  // Let the first run's threads notice the stop before its tables go.
  std::this_thread::sleep_for(2s);

  // The second run removes the first one's tables, streams and cache keys, then runs as run 2.
  run.start(R"({"workload":"commerce","users":20,"rampSeconds":1,"transactions":0,"realistic":false})");
  ASSERT_TRUE(run.wait_orders(3, 120s)) << run.log_text();
  EXPECT_NE(run.scalar("SELECT count(*) FROM c1_orders").rfind("error", 0), std::string::npos);
  const HttpResponse streams = run.call("GET", "/v1/db/loadtest/streams");
  EXPECT_EQ(streams.body.find("\"c1-"), std::string::npos) << streams.body;
  EXPECT_NE(streams.body.find("\"c2-orders\""), std::string::npos) << streams.body;
  const HttpResponse buckets = run.call("GET", "/v1/db/loadtest/buckets");
  EXPECT_EQ(buckets.body.find("\"c1-invoices\""), std::string::npos) << buckets.body;
  const HttpResponse keys = run.call("POST", "/v1/db/loadtest/cache/command", R"({"args":["KEYS","c1_*"]})");
  EXPECT_EQ(keys.body, R"({"result":[]})") << keys.body;

  // Behind the run's back: one stock row gains a unit no movement accounts for.
  tarvik::JsonObject plant;
  plant.set("sql", "UPDATE c2_stock SET on_hand = on_hand + 1 WHERE product_id = (SELECT max(product_id) FROM c2_stock)");
  ASSERT_LT(run.call("POST", "/v1/db/loadtest/query", JsonValue(std::move(plant)).dump()).status, 400);
  ASSERT_EQ(run.call("POST", "/v1/loadtest/stop", R"({"check":true})").status, 200);
  st = run.wait_stopped(240s);
  ASSERT_EQ(CommerceRun::text(st.find("state")), "stopped") << run.log_text();

  const JsonValue report = *tarvik::parse_json_value(run.call("GET", "/v1/loadtest/report").body);
  EXPECT_EQ(CommerceRun::text(report.find("finishedBecause")), "stopped from the Wardhall");
  EXPECT_FALSE(report.find("passed")->as_bool());
  const JsonValue* stock = CommerceRun::rule(report, "stock-matches-movements");
  ASSERT_TRUE(stock);
  EXPECT_GE(CommerceRun::count(stock->find("failed")), 1u);
  EXPECT_NE(CommerceRun::text(stock->find("lastFailure")).find("stock rows differ from their movements"), std::string::npos);
  // Only that check (and none of the others) saw the planted change.
  for (const char* name : {"no-oversell", "ledger-balances", "order-money", "coupons", "loyalty", "idempotency",
                           "events-complete", "analytics-matches", "tenant-isolation"}) {
    const JsonValue* r = CommerceRun::rule(report, name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(CommerceRun::count(r->find("failed")), 0u) << name << ": " << r->find("lastFailure")->dump();
  }
  EXPECT_TRUE(std::filesystem::exists(server.data_dir() / "loadtest" / "reports"));
}

// A check that cannot run is no pass: with the coupons table renamed away before the final
// checks, their coupon check finds no table, and the report fails and names it.
TEST(CommerceLoadRun, ACheckThatCouldNotRunFailsTheReportAndIsNamed) {
  Server server({}, {{"TARVIK_LOADTEST_HOST_PAUSE", "off"}});
  ASSERT_TRUE(server.started());
  CommerceRun run(server);

  run.start(R"({"workload":"commerce","users":40,"rampSeconds":1,"transactions":0,"realistic":false})");
  ASSERT_TRUE(run.wait_orders(5, 120s)) << run.log_text();
  tarvik::JsonObject rename;
  rename.set("sql", "ALTER TABLE c1_coupons RENAME TO c1_coupons_moved");
  ASSERT_LT(run.call("POST", "/v1/db/loadtest/query", JsonValue(std::move(rename)).dump()).status, 400);
  ASSERT_EQ(run.call("POST", "/v1/loadtest/stop", R"({"check":true})").status, 200);
  const JsonValue st = run.wait_stopped(240s);
  ASSERT_EQ(CommerceRun::text(st.find("state")), "stopped") << run.log_text();

  const JsonValue report = *tarvik::parse_json_value(run.call("GET", "/v1/loadtest/report").body);
  EXPECT_TRUE(report.find("finalChecks")->as_bool());
  EXPECT_FALSE(report.find("passed")->as_bool()) << report.dump();
  const JsonValue* not_run = report.find("checksNotRun");
  ASSERT_TRUE(not_run && not_run->is_array()) << report.dump();
  EXPECT_NE(not_run->dump().find("\"coupons\""), std::string::npos) << not_run->dump();
  EXPECT_NE(report.find("checks")->dump().find(R"({"name":"coupons","outcome":"not run"})"), std::string::npos)
      << report.find("checks")->dump();
  // The rules whose tables stayed were evaluated at the end and passed.
  for (const char* name : {"stock-matches-movements", "order-money", "loyalty", "idempotency"})
    EXPECT_NE(report.find("checks")->dump().find(std::string(R"({"name":")") + name + R"(","outcome":"passed"})"),
              std::string::npos)
        << name;
}

// A stop without checks that comes while the run waits for its pipeline ends it then: with
// the notifications table renamed away, the notifier cannot write its rows and the pipeline
// never drains; the run must not sit out the drain's limits (90 s without progress) first.
TEST(CommerceLoadRun, AStopWithoutChecksEndsTheDrain) {
  Server server({}, {{"TARVIK_LOADTEST_HOST_PAUSE", "off"}});
  ASSERT_TRUE(server.started());
  CommerceRun run(server);

  run.start(R"({"workload":"commerce","users":20,"rampSeconds":1,"transactions":0,"realistic":false})");
  ASSERT_TRUE(run.wait_orders(3, 120s)) << run.log_text();
  tarvik::JsonObject rename;
  rename.set("sql", "ALTER TABLE c1_notifications RENAME TO c1_notifications_moved");
  ASSERT_LT(run.call("POST", "/v1/db/loadtest/query", JsonValue(std::move(rename)).dump()).status, 400);
  // Order changes made from here on reach no notification.
  const std::uint64_t placed = CommerceRun::count(run.status().find("commerce")->find("business")->find("orders"));
  ASSERT_TRUE(run.wait_orders(placed + 2, 60s)) << run.log_text();
  ASSERT_EQ(run.call("POST", "/v1/loadtest/stop", R"({"check":true})").status, 200);
  bool draining = false;
  for (int i = 0; i < 300 && !draining; ++i) {
    const JsonValue st = run.status();
    const JsonValue* c = st.find("commerce");
    draining = c && CommerceRun::text(c->find("phase")) == "final checks";
    if (!draining) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(draining) << run.log_text();
  ASSERT_EQ(run.call("POST", "/v1/loadtest/stop", R"({"check":false})").status, 200);
  const JsonValue st = run.wait_stopped(45s);
  ASSERT_EQ(CommerceRun::text(st.find("state")), "stopped") << run.log_text();
  const JsonValue* report = st.find("commerce");
  ASSERT_TRUE(report && report->is_object());
  EXPECT_EQ(CommerceRun::text(report->find("phase")), "finished");
  EXPECT_FALSE(report->find("finalChecks")->as_bool());
  EXPECT_TRUE(report->find("passed")->is_null());
  EXPECT_FALSE(std::filesystem::exists(server.data_dir() / "loadtest" / "reports"));
}

TEST(CommerceLoadRun, CacheScriptsFreeOnlyTheHoldersLockAndKeepTheNewerCard) {
  Server server({}, {{"TARVIK_LOADTEST_HOST_PAUSE", "off"}});
  ASSERT_TRUE(server.started());
  CommerceRun run(server);
  auto command = [&](std::vector<std::string> words) {
    tarvik::JsonValue::Array args;
    for (auto& w : words) args.emplace_back(w);
    tarvik::JsonObject body;
    body.set("args", JsonValue(std::move(args)));
    return run.call("POST", "/v1/db/loadtest/cache/command", JsonValue(std::move(body)).dump()).body;
  };
  ASSERT_LT(run.call("POST", "/v1/databases", R"({"name":"loadtest"})").status, 400);
  const std::string script(tarvik::server::commerce::release_lock_script);
  // The first holder's lease ran out and another shopper holds the lock now.
  ASSERT_NE(command({"SET", "c1_lock:17", "b2", "NX", "PX", "15000"}).find("OK"), std::string::npos);
  EXPECT_EQ(command({"EVAL", script, "1", "c1_lock:17", "a1"}), R"({"result":0})");
  EXPECT_EQ(command({"GET", "c1_lock:17"}), R"({"result":"b2"})");
  EXPECT_EQ(command({"EVAL", script, "1", "c1_lock:17", "b2"}), R"({"result":1})");
  EXPECT_EQ(command({"GET", "c1_lock:17"}), R"({"result":null})");

  // A product card is written through only over an older version: the later of two price
  // changes that reach the cache out of order stays.
  const std::string card(tarvik::server::commerce::write_newer_card_script);
  EXPECT_EQ(command({"EVAL", card, "1", "c1_card:5", R"({"id":5,"price":"9.50","version":2})", "2", "120"}),
            R"({"result":1})");
  EXPECT_EQ(command({"EVAL", card, "1", "c1_card:5", R"({"id":5,"price":"10.00","version":1})", "1", "120"}),
            R"({"result":0})");
  EXPECT_EQ(command({"EVAL", card, "1", "c1_card:5", R"({"id":5,"price":"9.00","version":3})", "3", "120"}),
            R"({"result":1})");
  EXPECT_NE(command({"GET", "c1_card:5"}).find(R"(\"version\":3)"), std::string::npos);
}

}  // namespace
