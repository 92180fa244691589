// The load-test endpoints on the real executable: who may call them, the refusals of the start
// body, the status, the log, the report, the AI settings and a short generic run.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <fstream>
#include <regex>
#include <thread>

#include <libpq-fe.h>

#include "loadtest/http_agent.hpp"
#include "loadtest_stub.hpp"
#include "tarvik_process.hpp"

namespace {

using namespace tarvik_test;

// One server process serves all the tests of this fixture, so its log, its databases and its saved
// files carry over from one test to the next. A test that leaves a report or a running load behind
// changes what later ones see.
class LoadTestEndpoints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new Server({}, {{"TARVIK_NO_HARDEN", "1"}, {"TARVIK_LOADTEST_HOST_PAUSE", "off"}});
    // A failure to start only leaves the keys empty here. SetUp then fails each test with the
    // server's output, before a request is sent.
    if (!server->started()) return;
    admin = server->admin_key();
    // This key administers the database "shop" alone. It stands for a caller who is known to the
    // server but has no rights over the server itself.
    shop_key = string_member(call("POST", "/v1/databases", admin, R"({"name":"shop"})").body, "key");
  }
  static void TearDownTestSuite() { delete server; }
  void SetUp() override { ASSERT_TRUE(server->started()) << server->output(); }
  static HttpResponse call(const std::string& method, const std::string& target, const std::string& credential,
                           const std::string& body = {}) {
    return bearer_request(server->port(), method, target, credential, body);
  }
  // Polls the status until the state is "stopped": at most 60 s.
  static std::string wait_stopped() {
    std::string body;
    for (int i = 0; i < 600; ++i) {
      body = call("GET", "/v1/loadtest", admin).body;
      if (body.find(R"("state":"stopped")") != std::string::npos) return body;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The failure does not end the test: the last body is still returned, so the caller's own
    // checks can show what the status said.
    ADD_FAILURE() << "the run did not stop: " << body;
    return body;
  }
  static Server* server;
  static std::string admin, shop_key;
};
Server* LoadTestEndpoints::server = nullptr;
std::string LoadTestEndpoints::admin, LoadTestEndpoints::shop_key;

TEST_F(LoadTestEndpoints, EveryEndpointIsForTheServerAdminAlone) {
  const std::pair<const char*, const char*> endpoints[] = {
      {"GET", "/v1/loadtest"},          {"POST", "/v1/loadtest/start"}, {"POST", "/v1/loadtest/stop"},
      {"POST", "/v1/loadtest/users"},   {"GET", "/v1/loadtest/log"},    {"GET", "/v1/loadtest/report"},
      {"PUT", "/v1/loadtest/ai"},       {"DELETE", "/v1/loadtest/ai"},
  };
  // With an empty key the third call in the loop would be just another anonymous one, and its 403
  // check would mislead.
  ASSERT_FALSE(shop_key.empty());
  // A missing or unknown credential gives 401, while a valid key without the right gives 403. The
  // third call carries a body that start would accept, so it is the caller's rights that have to
  // stop it.
  for (const auto& [method, path] : endpoints) {
    auto anonymous = call(method, path, "", "{}");
    EXPECT_EQ(anonymous.status, 401) << method << " " << path << " " << anonymous.body;
    auto bad = call(method, path, "not-a-key", "{}");
    EXPECT_EQ(bad.status, 401) << method << " " << path;
    auto database_admin = call(method, path, shop_key, R"({"workload":"simple"})");
    EXPECT_EQ(database_admin.status, 403) << method << " " << path;
    EXPECT_EQ(database_admin.body, error_body("42501", "this needs the server admin key or the console account"));
  }
  // Even the server admin gets 404 here, so it is the path that does not exist under a database,
  // not a right that is lacking.
  EXPECT_EQ(call("GET", "/v1/db/shop/loadtest", admin).status, 404) << "only under /v1";
}

TEST_F(LoadTestEndpoints, StartRefusalsWordForWord) {
  struct Case {
    const char* body;
    int status;
    std::string error;
  };
  // An empty error stands for text that is no JSON, where just the code 08P01 is checked. With
  // both intensity and workload wrong, intensity is reported, which fixes the order of the checks.
  // 0 and 20001 lie just outside the allowed range of users. A share given alone is refused
  // because the three no longer add up to 100.
  const Case cases[] = {
      {"not json", 400, ""},
      {R"({"intensity":"Heavy"})", 400, error_body("22023", "intensity is light, medium or heavy")},
      {R"({"intensity":"extreme","workload":"other"})", 400, error_body("22023", "intensity is light, medium or heavy")},
      {R"({"workload":"other"})", 400, error_body("22023", "workload is commerce, social or simple")},
      {R"({"users":0})", 400, error_body("22023", "users is 1 to 20000")},
      {R"({"workload":"social","users":20001})", 400, error_body("22023", "users is 1 to 20000")},
      {R"({"shoppers":50})", 400, error_body("22023", "shoppers, staff and managers add up to 100 (percent)")},
      {R"({"workload":"social","members":90})", 400,
       error_body("22023", "members, creators and moderators add up to 100 (percent)")},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/v1/loadtest/start", admin, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (!c.error.empty()) EXPECT_EQ(r.body, c.error) << c.body;
    else EXPECT_NE(r.body.find("\"08P01\""), std::string::npos) << r.body;
  }
  // These bodies are valid JSON with a value of the wrong type, so they get the code for a bad
  // value, 22023, and not the one for unreadable input. The wording of the message is left open.
  for (const char* body : {R"({"intensity":3})", R"({"budgetUsd":"2"})", R"({"workload":true})"}) {
    auto r = call("POST", "/v1/loadtest/start", admin, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_NE(r.body.find("\"22023\""), std::string::npos) << r.body;
  }
  EXPECT_NE(call("GET", "/v1/loadtest", admin).body.find(R"("state":"stopped")"), std::string::npos)
      << "no refusal starts anything";
}

TEST_F(LoadTestEndpoints, StatusLogAndReportWhileNothingRuns) {
  auto status = call("GET", "/v1/loadtest", admin);
  ASSERT_EQ(status.status, 200);
  for (const char* part : {R"("state":"stopped")", R"("maxUsers":20000)", R"("database":"loadtest")",
                           R"("diskBudgetMb":2048)"})
    EXPECT_NE(status.body.find(part), std::string::npos) << part << " in " << status.body;

  // The number of the newest log line is kept, so that the comparison after the stop shows whether
  // a line was added. Comparing with a fixed number would depend on which tests ran before.
  const std::string last_before = capture(call("GET", "/v1/loadtest/log", admin).body, R"("last":(\d+))");
  auto stop = call("POST", "/v1/loadtest/stop", admin, R"({"check":true})");
  EXPECT_EQ(stop.status, 200);
  EXPECT_NE(stop.body.find(R"("state":"stopped")"), std::string::npos);
  EXPECT_EQ(capture(call("GET", "/v1/loadtest/log", admin).body, R"("last":(\d+))"), last_before)
      << "a stop while nothing runs logs nothing";
  // A malformed body is refused even though a stop has nothing to do at this point.
  EXPECT_EQ(call("POST", "/v1/loadtest/stop", admin, "{").status, 400);

  EXPECT_EQ(call("POST", "/v1/loadtest/users", admin, R"({"users":5})").body,
            error_body("22023", "no e-commerce or social network load test is running"));
  // The range is checked before the run is looked for: 0 gets the message about the range,
  // although the previous request shows that no run would be found either.
  EXPECT_EQ(call("POST", "/v1/loadtest/users", admin, R"({"users":0})").body, error_body("22023", "users is 1 to 20000"));
  // This endpoint needs a body, whereas a stop is also accepted without one, as the generic run
  // below does.
  EXPECT_EQ(call("POST", "/v1/loadtest/users", admin, "").status, 400);

  // Unusable or out-of-range query values are no error: each of these still gets 200 and a
  // complete answer. The pattern pins only the shape, since the lines themselves depend on the
  // tests before.
  for (const char* query : {"", "?after=abc", "?after=&limit=", "?limit=0", "?after=+0&limit=99999"}) {
    auto log = call("GET", std::string("/v1/loadtest/log") + query, admin);
    EXPECT_EQ(log.status, 200) << query;
    EXPECT_TRUE(std::regex_match(log.body, std::regex(R"(\{"lines":\[.*\],"last":\d+\})"))) << query << log.body;
  }
  // This holds only while no report is saved in the data directory, which is why the next test
  // removes the reports it plants.
  EXPECT_EQ(call("GET", "/v1/loadtest/report", admin).body,
            error_body("22023", "no e-commerce or social network load test has finished yet"));
}

TEST_F(LoadTestEndpoints, ASavedReportIsServedAfterARestartOfTheState) {
  // A report file left by an earlier server: the newest by name is served.
  const auto reports = server->data_dir() / "loadtest" / "reports";
  std::filesystem::create_directories(reports);
  // The time stamps in the names have a fixed width, so sorting by name is sorting by time. The
  // third file would be the newest, but its .tmp ending marks it as an unfinished write, and so
  // the second is the one expected.
  std::ofstream(reports / "report-2026-01-01T00-00-00-000000Z.json") << R"({"passed":false,"n":1})";
  std::ofstream(reports / "report-2026-01-02T00-00-00-000000Z.json") << R"({"passed":true,"n":2})";
  std::ofstream(reports / "report-2026-01-03T00-00-00-000000Z.json.tmp") << R"({"half":)";
  auto r = call("GET", "/v1/loadtest/report", admin);
  EXPECT_EQ(r.status, 200);
  // The keys come back in alphabetical order although the file has "passed" first: the report is
  // parsed and written anew, not copied byte for byte.
  EXPECT_EQ(r.body, R"({"n":2,"passed":true})");
  // The server is shared, so a report left here would be served to later tests too.
  std::filesystem::remove_all(reports);
}

TEST_F(LoadTestEndpoints, AiSettingsAreCheckedSavedAndRemoved) {
  struct Case {
    const char* body;
    std::string error;
  };
  // Each body holds one bad setting and nothing else, so every message can come from one check
  // alone.
  const Case cases[] = {
      {R"({"url":"http://ai.example.com"})", error_body("22023", "the AI address must start with https://")},
      {R"({"model":"two words"})", error_body("22023", "that is not a model name")},
      {R"({"key":"too-short"})", error_body("22023", "that does not look like an API key")},
  };
  for (const auto& c : cases) EXPECT_EQ(call("PUT", "/v1/loadtest/ai", admin, c.body).body, c.error) << c.body;
  // An address of the wrong type and a body that is no object are both refused with 400.
  EXPECT_EQ(call("PUT", "/v1/loadtest/ai", admin, R"({"url":5})").status, 400);
  EXPECT_EQ(call("PUT", "/v1/loadtest/ai", admin, "[]").status, 400);

  // Both values are tidied before they are saved: the address loses its final slash and the model
  // name the spaces around it. Without a key the settings are stored but do not count as
  // configured.
  auto saved = call("PUT", "/v1/loadtest/ai", admin, R"({"url":"https://ai.example.com/v1/","model":" m-1 "})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_NE(saved.body.find(R"("url":"https://ai.example.com/v1")"), std::string::npos) << saved.body;
  EXPECT_NE(saved.body.find(R"("model":"m-1")"), std::string::npos);
  EXPECT_NE(saved.body.find(R"("configured":false)"), std::string::npos);
  const auto file = server->data_dir() / "loadtest" / "settings.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  // No temporary file may stay beside the settings once they are saved.
  EXPECT_FALSE(std::filesystem::exists(server->data_dir() / "loadtest" / "settings.json.tmp"));

  // A service that cannot be reached refuses the key.
  auto unreachable = call("PUT", "/v1/loadtest/ai", admin, R"({"url":"https://127.0.0.1:1","key":"sk-0123456789abcdef"})");
  // A new key is tried against the address sent with it before anything is saved. Nothing is
  // expected to listen on port 1, so the attempt fails, and the address from the same request is
  // dropped together with the key.
  EXPECT_EQ(unreachable.status, 400);
  EXPECT_NE(unreachable.body.find("the provider refused the key: "), std::string::npos) << unreachable.body;
  EXPECT_NE(call("GET", "/v1/loadtest", admin).body.find(R"("url":"https://ai.example.com/v1")"), std::string::npos)
      << "a refusal changes nothing";

  // Only the key goes: the model name is still there afterwards, and the hint of the key is empty.
  auto removed = call("DELETE", "/v1/loadtest/ai", admin);
  ASSERT_EQ(removed.status, 200);
  EXPECT_NE(removed.body.find(R"("model":"m-1")"), std::string::npos);
  EXPECT_NE(removed.body.find(R"("keyHint":"")"), std::string::npos);
  // The two newest lines are enough, because the removal has just been logged.
  auto log = call("GET", "/v1/loadtest/log?limit=2", admin).body;
  EXPECT_NE(log.find("AI key removed; built-in businesses will be used"), std::string::npos) << log;
}

TEST_F(LoadTestEndpoints, AGenericRunPreparesItsDatabaseAndRevokesItsKeyAtTheEnd) {
  // The second round meets a database that already exists and must reuse it. It also shows that a
  // run can start again after one has been stopped.
  for (int round = 0; round < 2; ++round) {
    // A count of 0 users is accepted for this workload, while the same count without a workload is
    // refused above.
    auto started = call("POST", "/v1/loadtest/start", admin, R"({"workload":"simple","users":0,"intensity":"medium"})");
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_NE(started.body.find(R"("workload":"simple")"), std::string::npos);
    EXPECT_NE(started.body.find(R"("intensity":"medium")"), std::string::npos);
    // A generic run has no users to change, so the answer is the same as when nothing runs at all.
    EXPECT_EQ(call("POST", "/v1/loadtest/users", admin, R"({"users":5})").body,
              error_body("22023", "no e-commerce or social network load test is running"));
    // The stop comes right after the start, so it may find the run still preparing. Its answer
    // does not mean that the run has ended, hence the wait before the next round.
    auto stop = call("POST", "/v1/loadtest/stop", admin);
    EXPECT_EQ(stop.status, 200);
    const std::string status = wait_stopped();
    // The opening quote after the colon matters: it shows that a reason was given, where null
    // would mean there is none.
    EXPECT_NE(status.find(R"("finishedBecause":")"), std::string::npos) << status;
    EXPECT_EQ(status.find("could not start"), std::string::npos) << status;
    EXPECT_NE(status.find(R"("seconds":null)"), std::string::npos) << status;
  }
  const std::string log = call("GET", "/v1/loadtest/log?limit=2000", admin).body;
  // Counts how often a text occurs in the log, moving on by one character after each find.
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  // One creation for two runs shows that the second used the database of the first. This relies on
  // no earlier test of the fixture having started a run.
  EXPECT_EQ(count("created the loadtest database"), 1u) << log;
  EXPECT_EQ(count("load test stopped: "), 2u) << log;

  // Every runner key is revoked once its run has ended.
  auto keys = call("GET", "/v1/db/loadtest/keys", admin);
  ASSERT_EQ(keys.status, 200) << keys.body;
  std::size_t runner_keys = 0;
  // The pattern allows no braces inside a match, so it covers exactly one flat key object, and the
  // revokedAt found in it belongs to that key and not to its neighbour.
  const std::regex key_re(R"(\{[^{}]*"name":"loadtest-runner"[^{}]*\})");
  for (auto it = std::sregex_iterator(keys.body.begin(), keys.body.end(), key_re); it != std::sregex_iterator(); ++it) {
    ++runner_keys;
    EXPECT_EQ(it->str().find(R"("revokedAt":null)"), std::string::npos) << it->str();
  }
  // Each round makes a key of its own. The count also guards the loop above, which would pass
  // without checking anything if no key matched.
  EXPECT_EQ(runner_keys, 2u) << keys.body;
}

// Over TLS the run's clients reach the server through its own certificate, which they trust on
// loopback without its name; the run serves operations and stops as asked.
TEST(LoadTestOverTls, AGenericRunReachesItsServerThroughTheServersOwnCertificate) {
  // Declared before the server, so the directory with the certificate is destroyed after it.
  TempDir dir;
  const auto cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  // The files have to exist before the server starts, since it is given their paths on its command
  // line.
  write_stub_certificate(cert, key);
  Server server({"--tls-cert", cert.string(), "--tls-key", key.string()}, {{"TARVIK_NO_HARDEN", "1"}, {"TARVIK_LOADTEST_HOST_PAUSE", "off"}});
  ASSERT_TRUE(server.started()) << server.output();
  // The test's own requests also have to trust this certificate, so they go through an agent set
  // up with it.
  tarvik::server::HttpAgent agent(std::chrono::seconds(30), {cert, true});
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  // A request that fails is recorded and gives an empty body, so the polling loops below simply
  // try again, but the test still fails in the end.
  auto call = [&](const char* method, const std::string& path, const std::string& body = {}) {
    auto r = agent.send(method, base + path,
                        {{"Authorization", "Bearer " + server.admin_key()}, {"Content-Type", "application/json"}},
                        body, 1 << 20);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? r->body : std::string();
  };
  ASSERT_NE(call("POST", "/v1/loadtest/start", R"({"workload":"simple"})").find(R"("workload":"simple")"), std::string::npos);
  std::string status;
  // Waits up to about 60 s for the engine's name to appear in the status. A run that has already
  // stopped ends the wait early, and the check below then prints the log to show what went wrong.
  for (int i = 0; i < 300; ++i) {
    status = call("GET", "/v1/loadtest");
    if (status.find(R"("engine":"halvenrow")") != std::string::npos || status.find(R"("state":"stopped")") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(status.find(R"("engine":"halvenrow")"), std::string::npos) << status << call("GET", "/v1/loadtest/log");
  call("POST", "/v1/loadtest/stop");
  // This goes on from the last status read, so no time is lost if the run had stopped by then.
  for (int i = 0; i < 300 && status.find(R"("state":"stopped")") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    status = call("GET", "/v1/loadtest");
  }
  // The reason shows that the run ended because it was asked to: one that had failed beforehand
  // would give another.
  EXPECT_NE(status.find(R"("finishedBecause":"stopped from the Wardhall")"), std::string::npos) << status;
}

// A server SIGKILLed in the middle of a run cannot revoke the run's key; its next start does,
// before anyone can use it, since no run outlives the process that ran it.
TEST(LoadTestKilled, ARunKeyLeftByAKilledServerIsRevokedAtTheNextStart) {
  const std::map<std::string, std::string> env{{"TARVIK_NO_HARDEN", "1"}, {"TARVIK_LOADTEST_HOST_PAUSE", "off"}};
  auto first = std::make_unique<Server>(std::vector<std::string>{}, env);
  ASSERT_TRUE(first->started()) << first->output();
  // Copied because the same key is used again with the second server, which runs on the same data
  // directory.
  const std::string admin = first->admin_key();
  // The port is a parameter because the same question is put to both servers, first before the
  // kill and then after the restart.
  auto runner_keys = [&](unsigned short port) {
    const std::string body = bearer_request(port, "GET", "/v1/db/loadtest/keys", admin).body;
    std::vector<std::string> found;
    const std::regex key_re(R"(\{[^{}]*"name":"loadtest-runner"[^{}]*\})");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), key_re); it != std::sregex_iterator(); ++it)
      found.push_back(it->str());
    return found;
  };
  ASSERT_EQ(bearer_request(first->port(), "POST", "/v1/loadtest/start", admin, R"({"workload":"simple"})").status, 200);
  std::string status;
  // The status is empty at first, so at least one request is made. The kill has to hit a run that
  // is under way, hence the wait for the engine's name.
  for (int i = 0; i < 300 && status.find(R"("engine":"halvenrow")") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = bearer_request(first->port(), "GET", "/v1/loadtest", admin).body;
  }
  ASSERT_NE(status.find(R"("engine":"halvenrow")"), std::string::npos) << status;
  const auto live = runner_keys(first->port());
  // The key must be shown to exist and to be valid before the kill; otherwise finding it revoked
  // later would prove nothing about the restart.
  ASSERT_EQ(live.size(), 1u);
  EXPECT_NE(live[0].find(R"("revokedAt":null)"), std::string::npos) << live[0];
  // SIGKILL cannot be caught, so the process has no chance to clean up after itself.
  first->stop(SIGKILL);

  // Without init the new server takes over the existing data directory with its databases and
  // keys. The first object stays alive because it supplies the path.
  Server second(ServeOptions{.env = env, .data_dir = first->data_dir(), .init = false});
  ASSERT_TRUE(second.started()) << second.output();
  const auto after = runner_keys(second.port());
  // Still exactly one key: the restart revokes the old one, neither deleting it nor adding
  // another.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].find(R"("revokedAt":null)"), std::string::npos) << after[0];
}

// A SIGTERM in the middle of a run stops the run before the process ends: its threads, left
// running, met the process's libraries torn down by its exit and crashed it (status 139).
TEST(LoadTestStopped, ASigtermDuringARunEndsTheRunAndThenTheProcess) {
  const std::map<std::string, std::string> env{{"TARVIK_NO_HARDEN", "1"}, {"TARVIK_LOADTEST_HOST_PAUSE", "off"}};
  // Each workload gets a fresh server, because the SIGTERM at the end of the round finishes the
  // process.
  for (const char* workload : {"simple", "commerce"}) {
    Server s(std::vector<std::string>{}, env);
    ASSERT_TRUE(s.started()) << s.output();
    auto started = bearer_request(s.port(), "POST", "/v1/loadtest/start", s.admin_key(),
                                  std::string(R"({"workload":")") + workload + R"("})");
    ASSERT_EQ(started.status, 200) << workload << ": " << started.body;
    std::string status;
    // Matches a count of operations that does not begin with 0, so at least one operation must
    // have been served.
    const std::regex busy(R"("ops":[1-9])");
    for (int i = 0; i < 600 && !std::regex_search(status, busy); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      status = bearer_request(s.port(), "GET", "/v1/loadtest", s.admin_key()).body;
    }
    ASSERT_TRUE(std::regex_search(status, busy)) << workload << ": " << status;
    // The run goes on for two more seconds, so the signal arrives while work is in progress and
    // not at its first operation.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The exit status has to be 0 within 40 s, which rules out both a crash and a run that keeps
    // the process from ending.
    EXPECT_EQ(s.stop(SIGTERM, std::chrono::seconds(40)), 0) << workload << ": " << s.output();
  }
}

// A run that the server's stop ended says so, as other work the stop ends does, rather than
// that someone stopped it from the console. A PostgreSQL statement still running holds the stop
// for its patience, during which the HTTP API still answers the status.
TEST(LoadTestStopped, ARunTheServerStopEndedSaysWhy) {
  const std::map<std::string, std::string> env{{"TARVIK_NO_HARDEN", "1"}, {"TARVIK_LOADTEST_HOST_PAUSE", "off"}};
  // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
  // test then has to learn the number from the server's output.
  Server s(std::vector<std::string>{"--pg-listen", "127.0.0.1:0"}, env);
  ASSERT_TRUE(s.started()) << s.output();
  // The search stays within one line of output. If the line never appears, the port comes out
  // empty and the assertion below ends the test with the output.
  const std::string pg_port = capture(s.wait_for_output("Postgres protocol listening").value_or(""),
                                      "Postgres protocol listening[^\\n]*addr=127[.]0[.]0[.]1:([0-9]+)");
  ASSERT_FALSE(pg_port.empty()) << s.output();
  ASSERT_EQ(bearer_request(s.port(), "POST", "/v1/loadtest/start", s.admin_key(), R"({"workload":"simple"})").status, 200);
  std::string status;
  const std::regex busy(R"("ops":[1-9])");
  for (int i = 0; i < 600 && !std::regex_search(status, busy); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = bearer_request(s.port(), "GET", "/v1/loadtest", s.admin_key()).body;
  }
  ASSERT_TRUE(std::regex_search(status, busy)) << status;

  // The server admin key serves as the password here, and the connection goes to the database that
  // the run has prepared, so it can be opened only once the run is going.
  PGconn* held = PQconnectdb(("host=127.0.0.1 port=" + pg_port + " user=tester dbname=loadtest sslmode=disable connect_timeout=10 password=" +
                              s.admin_key()).c_str());
  ASSERT_EQ(PQstatus(held), CONNECTION_OK) << PQerrorMessage(held);
  // PQsendQuery returns without waiting for a result, so the test can go on while the statement
  // runs. Joining 40000 rows with 40000 gives 1.6 billion pairs, all of which pass the condition,
  // so the statement is still busy when the signal arrives.
  ASSERT_EQ(PQsendQuery(held, "SELECT count(*) FROM generate_series(1, 40000) a, generate_series(1, 40000) b WHERE a + b > 0"), 1);
  // Gives the server time to begin the statement, since one that has not started could not hold up
  // the stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(s.pid(), SIGTERM);
  // The body read before the signal is dropped, so that only answers given during the shutdown
  // count.
  status.clear();
  // The status must turn to stopped within about 8 s of polling, while the server is already
  // shutting down.
  for (int i = 0; i < 80 && status.find(R"("state":"stopped")") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = bearer_request(s.port(), "GET", "/v1/loadtest", s.admin_key()).body;
  }
  // This is PostgreSQL's own wording for a session ended by a shutdown. A stop requested through
  // the API gives a different reason, as the TLS test shows.
  EXPECT_NE(status.find(R"("finishedBecause":"terminating connection due to administrator command")"), std::string::npos)
      << status;
  // The SIGTERM has been sent already. Signal 0 delivers nothing to a process, so what remains is
  // to wait for the exit status.
  EXPECT_EQ(s.stop(0, std::chrono::seconds(40)), 0) << s.output();
  // The connection stays open until the process has ended, because closing it earlier could end
  // the statement that holds up the stop.
  PQfinish(held);
}

}  // namespace
