// The generic business workload against a real server: a short run that reaches every
// engine through the server's own API, stopped from outside, and a second run in the same
// "loadtest" database that must not trip over what the first one (or a crashed one) left.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "tarvik-json/reader.hpp"
#include "tarvik_process.hpp"

namespace {

using namespace std::chrono_literals;
using tarvik::JsonValue;
using tarvik_test::bearer_request;
using tarvik_test::HttpResponse;
using tarvik_test::Server;

class GenericRun {
 public:
  explicit GenericRun(Server& s) : s_(s) {}

  HttpResponse call(const std::string& method, const std::string& path, const std::string& body = {}) {
    return bearer_request(s_.port(), method, path, s_.admin_key(), body,
                          body.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                       : std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"}});
  }

  JsonValue status() {
    const HttpResponse r = call("GET", "/v1/loadtest");
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = tarvik::parse_json_value(r.body);
    return v ? *v : JsonValue();
  }

  static std::string text(const JsonValue& v, std::string_view key) {
    const JsonValue* m = v.find(key);
    return m && m->is_string() ? m->as_string() : std::string();
  }
  static std::uint64_t count(const JsonValue& v, std::string_view key) {
    const JsonValue* m = v.find(key);
    return m && m->kind() == JsonValue::Kind::U64 ? m->as_u64() : 0;
  }

  // The engines that have counted operations so far.
  std::set<std::string> engines_seen(const JsonValue& st) {
    std::set<std::string> seen;
    if (const JsonValue* e = st.find("engines"); e && e->is_array())
      for (const JsonValue& row : e->as_array())
        if (count(row, "ops") > 0) seen.insert(text(row, "engine"));
    return seen;
  }

  void start() {
    const HttpResponse r = call("POST", "/v1/loadtest/start", R"({"workload":"simple","intensity":"light"})");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Stops the run and waits (bounded) for the runner to finish; gives the final status.
  JsonValue stop() {
    EXPECT_EQ(call("POST", "/v1/loadtest/stop").status, 200);
    JsonValue st;
    for (int i = 0; i < 120; ++i) {
      st = status();
      if (text(st, "state") == "stopped") break;
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(text(st, "state"), "stopped");
    return st;
  }

  std::string log_text() { return call("GET", "/v1/loadtest/log?after=0&limit=2000").body; }

  HttpResponse sql(const std::string& statement) {
    tarvik::JsonObject body;
    body.set("sql", statement);
    return call("POST", "/v1/db/loadtest/query", JsonValue(std::move(body)).dump());
  }

 private:
  Server& s_;
};

TEST(GenericLoadRun, ShortRunsReachEveryEngineAndLeaveNothingInTheWay) {
  Server server({}, {{"TARVIK_LOADTEST_HOST_PAUSE", "off"}});
  ASSERT_TRUE(server.started());
  GenericRun run(server);

  // First run: until every engine has served operations (bounded), then stop it.
  run.start();
  const std::set<std::string> every = {"halvenrow", "skelmet", "orrindel", "cobbrenn", "miravell", "rls"};
  std::set<std::string> seen;
  JsonValue st;
  bool described = false;
  const auto limit = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < limit) {
    described = described || run.log_text().find("business #1: Peak Street Bike Repairs") != std::string::npos;
    st = run.status();
    seen = run.engines_seen(st);
    if (std::includes(seen.begin(), seen.end(), every.begin(), every.end()) && GenericRun::count(st, "checksPassed") > 0)
      break;
    ASSERT_NE(GenericRun::text(st, "state"), "stopped") << run.log_text();
    std::this_thread::sleep_for(500ms);
  }
  for (const std::string& e : every) EXPECT_TRUE(seen.count(e)) << e << " served nothing\n" << run.log_text();
  EXPECT_EQ(GenericRun::text(st, "scenario"), "Peak Street Bike Repairs");
  EXPECT_EQ(GenericRun::count(st, "scenarios"), 1u);
  EXPECT_GT(GenericRun::count(st, "rowsWritten"), 0u);

  st = run.stop();
  EXPECT_EQ(GenericRun::text(st, "finishedBecause"), "stopped from the Wardhall");
  EXPECT_EQ(GenericRun::count(st, "checksFailed"), 0u) << run.log_text();
  EXPECT_TRUE(described);
  const std::string first_log = run.log_text();
  EXPECT_NE(first_log.find("retired business #1"), std::string::npos) << first_log;
  // Retired at the end: its tables are gone.
  EXPECT_GE(run.sql("SELECT count(*) FROM s1_repair_jobs").status, 400);

  // A crashed run leaves its first business's tables and view behind; the next run's
  // business #1 has the same names.
  for (const char* ddl : {"CREATE TABLE s1_riders (id SERIAL PRIMARY KEY, tenant TEXT NOT NULL)",
                          "CREATE TABLE s1_repair_jobs (id SERIAL PRIMARY KEY, riders_id INT REFERENCES s1_riders(id))",
                          "CREATE VIEW s1_repair_jobs_summary AS SELECT id FROM s1_repair_jobs"}) {
    const HttpResponse r = run.sql(ddl);
    ASSERT_LT(r.status, 400) << ddl << ": " << r.body;
  }

  run.start();
  const auto second_limit = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < second_limit) {
    st = run.status();
    if (GenericRun::count(st, "checksPassed") > 0 && run.engines_seen(st).count("halvenrow")) break;
    ASSERT_NE(GenericRun::text(st, "state"), "stopped") << GenericRun::text(st, "finishedBecause");
    std::this_thread::sleep_for(500ms);
  }
  st = run.stop();
  EXPECT_EQ(GenericRun::text(st, "finishedBecause"), "stopped from the Wardhall");
  EXPECT_EQ(GenericRun::count(st, "checksFailed"), 0u) << run.log_text();
  EXPECT_EQ(run.log_text().find("could not create the business's tables"), std::string::npos);
}

}  // namespace
