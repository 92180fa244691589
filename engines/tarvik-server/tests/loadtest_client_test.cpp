/*
 * Runs the load test's HTTP clients and helpers against a StubServer, which answers each request
 * through a lambda and records it. The tests that use a stub point a WorkloadContext or a
 * LoadClient at its URL, make calls one after another, then index the recorded requests in that
 * order, so both the result handed back and the request as it arrived are checked. Busy retries
 * and base URLs are checked as plain functions with no server. Tests that need counters or a log
 * take a run from load_ai_settings over a temporary directory.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "loadtest/ai_settings.hpp"
#include "loadtest/final_checks.hpp"
#include "loadtest/http_agent.hpp"
#include "loadtest/load_client.hpp"
#include "loadtest/load_run.hpp"
#include "loadtest/prepare_run.hpp"
#include "loadtest/workload_context.hpp"
#include "loadtest_stub.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik_process.hpp"

namespace {

using namespace tarvik::server;
using tarvik::json::JsonValue;
using tarvik_test::StubAnswer;
using tarvik_test::StubRequest;
using tarvik_test::StubServer;
using tarvik_test::TempDir;

TEST(LoadClientRetry, BusyErrorsAreRetriedWithDoublingPausesUpToALimit) {
  struct Case {
    std::vector<std::string> answers;  // "" is a success; the last one repeats
    std::size_t calls;
    long long paused_ms;
    bool ok;
  };
  // The pauses start at 100 ms and double up to a cap of 2000. Two conflicts cost 100 + 200 = 300;
  // an error that stays busy costs 100 + 200 + 400 + 800 + 1600 = 3100, then 15 pauses of 2000, so
  // 33100 over 20 pauses and 21 calls. "55P0" is one character short of a busy code and gets no
  // second try.
  const Case cases[] = {
      {{"40001 conflict", "40001 conflict", ""}, 3, 300, true},
      {{"55P03 busy"}, 21, 33100, false},
      {{"42P01 no such table"}, 1, 0, false},
      {{"55P0"}, 1, 0, false},
      {{"Connection refused"}, 1, 0, false},
      {{""}, 1, 0, true},
  };
  for (const auto& c : cases) {
    std::size_t calls = 0;
    long long paused = 0;
    std::vector<long long> pauses;
    auto outcome = retry_busy(
        [&]() -> ClientResult {
          // calls++ both counts the attempt and picks its answer; the min holds the index on the
          // last entry, so a one-entry list answers the same way however often it is asked.
          const std::string& a = c.answers[std::min(calls++, c.answers.size() - 1)];
          if (a.empty()) return JsonValue(true);
          return std::unexpected(a);
        },
        [&](std::chrono::milliseconds ms) {
          // The pause is only added up, not slept, so the 33 seconds of the longest case take no
          // real time.
          paused += ms.count();
          pauses.push_back(ms.count());
        });
    EXPECT_EQ(calls, c.calls) << c.answers.front();
    EXPECT_EQ(paused, c.paused_ms) << c.answers.front();
    EXPECT_EQ(outcome.has_value(), c.ok) << c.answers.front();
    // Only the case that runs out of tries has enough pauses to show the cap: the sixth would be
    // 3200 by doubling but is 2000. The last busy error is what the caller gets back.
    if (c.calls == 21) {
      EXPECT_EQ(pauses.size(), 20u);
      EXPECT_EQ(std::vector<long long>(pauses.begin(), pauses.begin() + 6),
                (std::vector<long long>{100, 200, 400, 800, 1600, 2000}));
      EXPECT_EQ(outcome.error(), "55P03 busy");
    }
  }
}

TEST(LoadClientAnswers, BodiesAndErrorTextsReadAsTheServerWroteThem) {
  struct Case {
    long status;
    std::string body;
    std::string want;  // the value's JSON, or the error text
  };
  // An error object with a code and a message reads as "code message". Any other failure reads as
  // the status and the body's JSON, so plain text gains quotes, an empty body becomes null, and an
  // "error" that is a bare string leaves the whole body in the text. On success, text that isn't
  // JSON comes back as a string, and bytes that aren't valid UTF-8 come back as null.
  const Case cases[] = {
      {400, R"({"error":{"code":"42P01","message":"relation \"x\" does not exist"}})", "42P01 relation \"x\" does not exist"},
      {500, "oops", "500 \"oops\""},
      {404, "", "404 null"},
      {409, R"({"error":"taken"})", R"(409 {"error":"taken"})"},
      {200, "", "null"},
      {200, "ok", "\"ok\""},
      {200, R"({"rows":[]})", R"({"rows":[]})"},
      {200, "\xff\xfe", "null"},
  };
  StubServer stub([&](const StubRequest& r) -> StubAnswer {
    // The number after the last slash selects the case, so "/case/3" is answered from cases[3];
    // the loop below must keep the index at the end of the path.
    const auto& c = cases[std::stoul(r.target.substr(r.target.rfind('/') + 1))];
    return {static_cast<int>(c.status), c.body};
  });
  WorkloadContext ctx(stub.url(), "run-key", {});
  auto agent = ctx.new_agent();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto got = ctx.request(*agent, "run-key", "GET", "/case/" + std::to_string(i), std::nullopt);
    EXPECT_EQ(got ? got->dump() : got.error(), cases[i].want) << i;
  }
}

TEST(LoadClientAnswers, MethodsBodiesAndCredentialsGoAsTheRulesSay) {
  StubServer stub([](const StubRequest&) -> StubAnswer { return {200, "{}"}; });
  WorkloadContext ctx(stub.url(), "run-key", {});
  auto agent = ctx.new_agent();
  const JsonValue body = sql_body("select 1");
  (void)ctx.request(*agent, "run-key", "PATCH", "/a", body);
  (void)ctx.request(*agent, "run-key", "PUT", "/b", std::nullopt);
  (void)ctx.request(*agent, "tenant-token", "DELETE", "/c", body);
  (void)ctx.tx_query(*agent, "tx-9", "select 2");
  (void)ctx.transaction(*agent, {"insert 1", "insert 2"});
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 5u);
  // Both PATCH and PUT arrive as POST, and the body given with PATCH is not sent. DELETE keeps its
  // method but also loses its body.
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[2].method, "DELETE");
  EXPECT_EQ(seen[2].body, "");
  // request() sends the credential passed to that call, here a tenant's, and not the key the
  // context was built with. tx_query takes no credential, so its request below carries the
  // context's own key.
  EXPECT_EQ(seen[2].headers["authorization"], "Bearer tenant-token");
  EXPECT_EQ(seen[3].target, "/v1/tx/tx-9/query");
  EXPECT_EQ(seen[3].body, R"({"sql":"select 2"})");
  EXPECT_EQ(seen[3].headers["authorization"], "Bearer run-key");
  EXPECT_EQ(seen[4].target, "/v1/db/loadtest/transaction");
  EXPECT_EQ(seen[4].body, R"({"statements":[{"sql":"insert 1"},{"sql":"insert 2"}]})");
}

TEST(LoadClientDocuments, AWriteIsCountedUnderTheObjectEngine) {
  StubServer stub([](const StubRequest& r) -> StubAnswer {
    return {r.target.ends_with("/missing") ? 404 : 200, "{}"};
  });
  TempDir dir;
  auto run = load_ai_settings(dir.path(), "secret");
  WorkloadContext ctx(stub.url(), "run-key", {});
  auto agent = ctx.new_agent();
  EXPECT_TRUE(ctx.put_document(*agent, *run, "s1/doc-1.json", R"({"a":1})").has_value());
  auto refused = ctx.put_document(*agent, *run, "missing", "{}");
  ASSERT_FALSE(refused.has_value());
  // put_document reports only the status, unlike request(), whose error text would also include
  // the body.
  EXPECT_EQ(refused.error(), "HTTP 404");
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/v1/db/loadtest/objects/loadtest-docs/s1/doc-1.json");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  run->with_stats([](RunStats& s) {
    // The refused write is in both numbers: two writes attempted, one of them an error.
    EXPECT_EQ(s.engines["cobbrenn"].count, 2u);
    EXPECT_EQ(s.engines["cobbrenn"].errors, 1u);
  });
}

TEST(LoadClientLogShipping, EntriesGoOnceAndAgainAfterAFailure) {
  // Atomic because the stub's handler reads the flag while the test body changes it between sends.
  std::atomic<bool> refuse{true};
  StubServer stub([&](const StubRequest&) -> StubAnswer { return {refuse.load() ? 503 : 200, "{}"}; });
  TempDir dir;
  auto run = load_ai_settings(dir.path(), "secret");
  WorkloadContext ctx(stub.url(), "run-key", {});
  auto agent = ctx.new_agent();
  // The caller owns the position. ship_run_log moves it past the entries once they are accepted,
  // from 0 to 2 here, so the same variable has to be passed on every call.
  std::uint64_t position = 0;
  ship_run_log(*run, ctx, *agent, position);
  EXPECT_TRUE(stub.requests().empty()) << "nothing to send: no request";
  run->log("info", "server", "one");
  run->log("warn", "ai", "two");
  ship_run_log(*run, ctx, *agent, position);
  EXPECT_EQ(position, 0u) << "a refused send keeps the position";
  refuse = false;
  ship_run_log(*run, ctx, *agent, position);
  EXPECT_EQ(position, 2u);
  ship_run_log(*run, ctx, *agent, position);
  auto seen = stub.requests();
  // Four calls make two requests: the first had no entries, the second was refused with 503, the
  // third was accepted, and the fourth found nothing after position 2. seen[1] is therefore the
  // repeat, and it must still carry both entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/v1/db/loadtest/streams/loadtest-log");
  auto body = tarvik::json::parse_json_value(seen[1].body);
  ASSERT_TRUE(body.has_value());
  const auto& records = body->find("records")->as_array();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].find("key")->as_string(), "ai");
  EXPECT_EQ(records[1].find("data")->find("msg")->as_string(), "two");
}

TEST(LoadClientOwnServer, BaseUrlFromTheListenAddress) {
  using boost::asio::ip::make_address;
  // A wildcard address can be listened on but is no use as a destination, so both the IPv4 and the
  // IPv6 one become 127.0.0.1. Other addresses are kept, IPv6 in brackets, and the port is written
  // even when it is the scheme's default, as with 80.
  EXPECT_EQ(own_base_url(make_address("0.0.0.0"), 7900, false), "http://127.0.0.1:7900");
  EXPECT_EQ(own_base_url(make_address("::"), 7900, false), "http://127.0.0.1:7900");
  EXPECT_EQ(own_base_url(make_address("::1"), 8443, true), "https://[::1]:8443");
  EXPECT_EQ(own_base_url(make_address("10.1.2.3"), 80, false), "http://10.1.2.3:80");
  for (const char* url : {"https://127.0.0.1:1", "http://[::1]:2/x", "https://localhost/", "http://127.9.0.1"})
    EXPECT_TRUE(loopback_url(url)) << url;
  for (const char* url : {"https://10.0.0.1:1", "https://127.example.com/", "http://[::2]:1", "nonsense"})
    EXPECT_FALSE(loopback_url(url)) << url;
}

// The run's clients trust the server's own certificate and nothing else: a stub with another
// certificate is refused.
TEST(LoadClientOwnServer, TheCertificateIsVerifiedAgainstTheTrustGiven) {
  TempDir dir;
  const auto cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  const auto other = dir.path() / "other.pem", other_key = dir.path() / "other-key.pem";
  tarvik_test::write_stub_certificate(cert, key);
  tarvik_test::write_stub_certificate(other, other_key);
  StubServer stub([](const StubRequest&) -> StubAnswer { return {200, "{}"}; }, cert, key);
  {
    WorkloadContext trusted(stub.url(), "k", AgentTrust{cert, true});
    auto agent = trusted.new_agent();
    auto got = trusted.request(*agent, "k", "GET", "/", std::nullopt);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(got.has_value()) << got.error();
  }
  // Trust in a different certificate and the default trust must both fail, so a client given no
  // settings doesn't accept the stub either.
  for (const AgentTrust& trust : {AgentTrust{other, false}, AgentTrust{}}) {
    WorkloadContext ctx(stub.url(), "k", trust);
    auto agent = ctx.new_agent();
    EXPECT_FALSE(ctx.request(*agent, "k", "GET", "/", std::nullopt).has_value());
  }
}

TEST(LoadClientRetry, TheCommerceClientTriesABusyAnswerThreeMoreTimes) {
  StubServer stub([](const StubRequest& r) -> StubAnswer {
    if (r.body.find("busy") != std::string::npos)
      return {503, R"({"error":{"code":"55P03","message":"the database is busy"}})"};
    return {400, R"({"error":{"code":1,"message":"odd"}})"};
  });
  LoadClient client(stub.url(), "run-key", {});
  auto busy = client.query("select busy");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), "55P03 the database is busy");
  // One first try and three more make 4 requests, far fewer than the 21 calls retry_busy allows.
  EXPECT_EQ(stub.requests().size(), 4u);
  auto odd = client.tx_query("t-1", "select 1");
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error(), " odd") << "a code that is not a text is left empty";
  // The total rises by one, from 4 to 5: an error that isn't busy is not tried again.
  EXPECT_EQ(stub.requests().size(), 5u);
  EXPECT_EQ(stub.requests().back().target, "/v1/tx/t-1/query");
  EXPECT_EQ(stub.requests().back().headers["authorization"], "Bearer run-key");
}

// A final-check query that fails gives no rows (the check is then not run) and is logged.
TEST(LoadClientFinalChecks, AFailedCheckQueryGivesNoRowsAndIsLogged) {
  StubServer stub([](const StubRequest& r) -> StubAnswer {
    if (r.body.find("broken") != std::string::npos)
      return {400, R"({"error":{"code":"42P01","message":"relation \"gone\" does not exist"}})"};
    // A success without a "rows" member must give an empty list, not a missing result, because a
    // missing result means that the query failed.
    if (r.body.find("no rows") != std::string::npos) return {200, R"({"command":"SELECT"})"};
    return {200, R"({"rows":[[0]]})"};
  });
  TempDir dir;
  auto run = load_ai_settings(dir.path(), "secret");
  LoadClient client(stub.url(), "run-key", {});
  auto good = run_final_check_query(client, *run, "select count(*) from ok");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->size(), 1u);
  auto empty = run_final_check_query(client, *run, "select no rows");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto broken = run_final_check_query(client, *run, "select broken");
  EXPECT_FALSE(broken.has_value());
  // log_after(0) returns the entries from the start of the log; the failed query came last, so its
  // message is at the back.
  EXPECT_EQ(run->log_after(0).back().msg, "final check query failed: 42P01 relation \"gone\" does not exist");
  EXPECT_EQ(stub.requests().at(0).target, "/v1/db/loadtest/query");

}

}  // namespace
