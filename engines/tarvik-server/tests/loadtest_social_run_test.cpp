// The social workload against a real server: a short run to its transaction target ends with
// every one of its sixteen checks evaluated and passed and with figures that agree with the
// database; rows and policies changed behind a run's back fail exactly the checks that watch
// them; a stop without checks ends at once and saves nothing; a check that cannot run fails
// the report.

#include <gtest/gtest.h>

#include <chrono>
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

// Talks to one server over its HTTP API with the admin key. The readers give an empty value, empty
// text or zero when something is missing, so a lost field shows up as a failed expectation in the
// test instead of a crash in a helper. The server is held by reference and must outlive this
// object, which is why each test declares it first.
class SocialRunClient {
 public:
  explicit SocialRunClient(Server& s) : s_(s) {}

  HttpResponse call(const std::string& method, const std::string& path, const std::string& body = {}) {
    return bearer_request(s_.port(), method, path, s_.admin_key(), body,
                          body.empty()
                              ? std::vector<std::pair<std::string, std::string>>{}
                              : std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"}});
  }

  // A body that does not parse becomes a default JsonValue, whose state reads as empty text, so
  // the polling loops below take it as "not yet" and ask again.
  JsonValue status() {
    auto v = tarvik::parse_json_value(call("GET", "/v1/loadtest").body);
    return v ? *v : JsonValue();
  }

  static std::string text(const JsonValue* v) { return v && v->is_string() ? v->as_string() : std::string(); }
  // Zero stands for a missing field and for a value of another kind as well as for a real zero. An
  // expectation of 0 therefore does not show that the field is there.
  static std::uint64_t count(const JsonValue* v) { return v && v->kind() == JsonValue::Kind::U64 ? v->as_u64() : 0; }

  // A refused start is recorded as a fatal failure, but ASSERT_EQ leaves only this helper: the
  // calling test goes on to its next line.
  void start(const std::string& body) {
    const HttpResponse r = call("POST", "/v1/loadtest/start", body);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Gives back the last status seen whether the run stopped or the limit ran out, so the caller
  // has to look at the state itself.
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

  // Waits (bounded) until the live report shows at least `n` of a business counter.
  bool wait_counter(std::string_view name, std::uint64_t n, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const JsonValue st = status();
      // The live report sits under "commerce" in the status for the social workload too.
      const JsonValue* c = st.find("commerce");
      const JsonValue* b = c ? c->find("business") : nullptr;
      // The counter is looked at before the state, so a run that reached n and stopped between two
      // polls still gives true. Below n, a stopped run ends the wait early, since its counter will
      // not grow any more.
      if (b && count(b->find(name)) >= n) return true;
      if (text(st.find("state")) == "stopped") return false;
      std::this_thread::sleep_for(300ms);
    }
    return false;
  }

  std::string log_text() { return call("GET", "/v1/loadtest/log?after=0&limit=2000").body; }

  HttpResponse sql(const std::string& statement) {
    // Building the body through JsonObject lets the writer escape quotes and backslashes in the
    // statement.
    tarvik::JsonObject body;
    body.set("sql", statement);
    return call("POST", "/v1/db/loadtest/query", JsonValue(std::move(body)).dump());
  }

  // The first cell of the first row as text. A number goes through dump(), so a count of 12
  // becomes "12" and compares directly with std::to_string. No rows give empty text, and a failed
  // statement gives text starting with "error", which cannot equal a count.
  std::string scalar(const std::string& statement) {
    const HttpResponse r = sql(statement);
    auto v = tarvik::parse_json_value(r.body);
    if (r.status >= 400 || !v) return "error " + r.body;
    const JsonValue* rows = v->find("rows");
    if (!rows || !rows->is_array() || rows->as_array().empty()) return "";
    const JsonValue& cell = rows->as_array()[0].as_array()[0];
    return cell.is_string() ? cell.as_string() : cell.dump();
  }

  JsonValue report() {
    auto v = tarvik::parse_json_value(call("GET", "/v1/loadtest/report").body);
    return v ? *v : JsonValue();
  }

  // The pointer leads into the report passed in, so that report must be kept in a variable while
  // the rule is used. Null means that no rule has this name or that there is no rules list.
  static const JsonValue* rule(const JsonValue& report, std::string_view name) {
    if (const JsonValue* rules = report.find("rules"); rules && rules->is_array())
      for (const JsonValue& r : rules->as_array())
        if (text(r.find("name")) == name) return &r;
    return nullptr;
  }

 private:
  Server& s_;
};

TEST(SocialLoadRun, ARunToItsTargetPassesAllSixteenChecksAndMatchesTheDatabase) {
  Server server({}, {{"TARVIK_LOADTEST_HOST_PAUSE", "off"}});
  ASSERT_TRUE(server.started());
  SocialRunClient run(server);

  // The role shares add up to 100. Split as social::role_of does it, 70 and 20 make 0 to 69
  // members, 70 to 89 creators and 90 to 99 moderators.
  run.start(R"({"workload":"social","users":40,"rampSeconds":2,"transactions":600,"pace":"maximum",)"
            R"("members":70,"creators":20,"moderators":10})");
  const JsonValue st = run.wait_stopped(300s);
  ASSERT_EQ(SocialRunClient::text(st.find("state")), "stopped") << run.log_text();
  EXPECT_EQ(SocialRunClient::text(st.find("finishedBecause")), "reached 600 transactions") << run.log_text();

  const JsonValue report = run.report();
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(SocialRunClient::text(report.find("phase")), "finished");
  EXPECT_EQ(SocialRunClient::text(report.find("store")), "Social network #1");
  EXPECT_TRUE(report.find("finalChecks")->as_bool());
  const auto& rules = report.find("rules")->as_array();
  ASSERT_EQ(rules.size(), 16u);
  for (const JsonValue& r : rules) {
    const std::string name = SocialRunClient::text(r.find("name"));
    // Both expectations are needed: a check that was never evaluated has no failures either.
    EXPECT_GT(SocialRunClient::count(r.find("checks")), 0u) << name << " was never evaluated";
    EXPECT_EQ(SocialRunClient::count(r.find("failed")), 0u) << name << ": " << r.find("lastFailure")->dump();
  }
  EXPECT_TRUE(report.find("passed")->as_bool()) << run.log_text();

  // The figures are the database's.
  const JsonValue& business = *report.find("business");
  EXPECT_EQ(run.scalar("SELECT count(*) FROM s1_messages"),
            std::to_string(SocialRunClient::count(business.find("messages"))));
  // An unfollow takes a row away again, so 50 follows and 8 unfollows have to leave 42 rows.
  EXPECT_EQ(run.scalar("SELECT count(*) FROM s1_follows"),
            std::to_string(SocialRunClient::count(business.find("follows")) -
                           SocialRunClient::count(business.find("unfollows"))));
  const JsonValue& events = *report.find("events");
  EXPECT_EQ(run.scalar("SELECT count(*) FROM s1_notifications"),
            std::to_string(SocialRunClient::count(events.find("notifications"))));
  // "delivered" counts rows that became delivered, never a message handed out twice.
  EXPECT_EQ(run.scalar("SELECT count(*) FROM s1_notifications WHERE status = 'delivered'"),
            std::to_string(SocialRunClient::count(events.find("delivered"))));
  // With nothing queued, a notification that was not delivered has to have ended some other way,
  // such as dead-lettered.
  EXPECT_EQ(run.scalar("SELECT count(*) FROM s1_notifications WHERE status = 'queued'"), "0");
  EXPECT_GT(report.find("timeline")->as_array().size(), 0u);
  EXPECT_NE(run.log_text().find("Social network #1: 15 tables"), std::string::npos);
}

TEST(SocialLoadRun, RowsAndPoliciesChangedBehindARunFailTheirChecksAndAStopEndsAtOnce) {
  Server server({}, {{"TARVIK_LOADTEST_HOST_PAUSE", "off"}});
  ASSERT_TRUE(server.started());
  SocialRunClient run(server);

  // A first run, stopped without its checks: it ends at once and saves nothing.
  run.start(R"({"workload":"social","users":20,"rampSeconds":1,"transactions":0,"pace":"maximum"})");
  ASSERT_TRUE(run.wait_counter("posts", 3, 120s)) << run.log_text();
  ASSERT_EQ(run.call("POST", "/v1/loadtest/stop", R"({"check":false})").status, 200);
  JsonValue st = run.wait_stopped(30s);
  ASSERT_EQ(SocialRunClient::text(st.find("state")), "stopped");
  EXPECT_EQ(SocialRunClient::text(st.find("finishedBecause")), "stopped from the Wardhall");
  const JsonValue* quick = st.find("commerce");
  ASSERT_TRUE(quick && quick->is_object());
  EXPECT_FALSE(quick->find("finalChecks")->as_bool());
  // Null, not false: without the final checks the run has no verdict either way.
  EXPECT_TRUE(quick->find("passed")->is_null());
  EXPECT_FALSE(std::filesystem::exists(server.data_dir() / "loadtest" / "reports"));
  std::this_thread::sleep_for(2s);

  // The second run is run 2 and finds none of the first one's tables or streams.
  run.start(R"({"workload":"social","users":30,"rampSeconds":1,"transactions":0,"pace":"maximum"})");
  ASSERT_TRUE(run.wait_counter("messages", 5, 120s)) << run.log_text();
  // rfind with position 0 matches only at the start, so this asks whether scalar() reported an
  // error, as it does when the table is gone.
  EXPECT_NE(run.scalar("SELECT count(*) FROM s1_posts").rfind("error", 0), std::string::npos);
  const HttpResponse streams = run.call("GET", "/v1/db/loadtest/streams");
  // The opening quote ties the search to the start of a name. Finding the second run's stream next
  // shows that the listing was not simply empty.
  EXPECT_EQ(streams.body.find("\"s1-"), std::string::npos) << streams.body;
  EXPECT_NE(streams.body.find("\"s2-activity\""), std::string::npos) << streams.body;
  const HttpResponse buckets = run.call("GET", "/v1/db/loadtest/buckets");
  EXPECT_EQ(buckets.body.find("\"s1-photos\""), std::string::npos) << buckets.body;
  EXPECT_NE(buckets.body.find("\"s2-photos\""), std::string::npos) << buckets.body;
  const HttpResponse keys = run.call("POST", "/v1/db/loadtest/cache/command", R"({"args":["KEYS","s1_*"]})");
  EXPECT_EQ(keys.body, R"({"result":[]})") << keys.body;

  // Behind the run's back: a conversation numbered with a gap, and the read policy of the
  // messages gone (so that a sender no longer sees its own conversation).
  ASSERT_LT(run.sql("INSERT INTO s2_messages (thread, sender, recipient, seq, body) VALUES "
                    "('forged-thread', '1', '2', 3, 'planted')")
                .status,
            400);
  // Only the policy goes; the member role's SELECT grant is a separate statement. Under row-level
  // security a table without a policy for reading shows no rows, so a sender finds its
  // conversation empty.
  ASSERT_LT(run.sql("DROP POLICY s2_messages_mine ON s2_messages").status, 400);
  // Read after both changes, so the 40 further messages are counted from the altered state. With
  // one in five looking, the chance that none of 40 looks is 0.8^40, about 1 in 7500. The lambda
  // keeps the status alive while the pointers into it are followed.
  const std::uint64_t before = [&] {
    const JsonValue s = run.status();
    return SocialRunClient::count(s.find("commerce")->find("business")->find("messages"));
  }();
  // Enough messages after the change for one in five to look at its conversation.
  (void)run.wait_counter("messages", before + 40, 120s);
  ASSERT_EQ(run.call("POST", "/v1/loadtest/stop", R"({"check":true})").status, 200);
  st = run.wait_stopped(300s);
  ASSERT_EQ(SocialRunClient::text(st.find("state")), "stopped") << run.log_text();

  const JsonValue report = run.report();
  EXPECT_EQ(SocialRunClient::text(report.find("finishedBecause")), "stopped from the Wardhall");
  EXPECT_FALSE(report.find("passed")->as_bool());
  const JsonValue* ordered = SocialRunClient::rule(report, "messages-ordered");
  ASSERT_TRUE(ordered);
  // The planted row is a conversation of its own that starts at 3, so 1 and 2 are missing. The
  // failure text counts conversations, not rows.
  EXPECT_EQ(SocialRunClient::count(ordered->find("failed")), 1u);
  EXPECT_EQ(SocialRunClient::text(ordered->find("lastFailure")),
            "1 conversations with a gap or a repeat in their numbering");
  const JsonValue* privacy = SocialRunClient::rule(report, "messages-private");
  ASSERT_TRUE(privacy);
  // At least one, since the number of failures depends on how many senders happened to look after
  // the policy was dropped.
  EXPECT_GE(SocialRunClient::count(privacy->find("failed")), 1u);
  EXPECT_NE(SocialRunClient::text(privacy->find("lastFailure")).find("could not read its own conversation"),
            std::string::npos)
      << privacy->dump();
  // The checks that do not watch messages saw nothing wrong.
  for (const char* name :
       {"counts-match", "one-reaction-each", "friends-mutual", "followers-match", "posts-count", "groups-match",
        "notifications-complete", "deliveries-settle", "trending-matches", "privacy", "removed-hidden"}) {
    // A rule has to be listed here but need not have been evaluated, as only its failures are
    // compared.
    const JsonValue* r = SocialRunClient::rule(report, name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(SocialRunClient::count(r->find("failed")), 0u) << name << ": " << r->find("lastFailure")->dump();
  }
  // The first stop left this directory absent, so its presence now comes from the run that was
  // stopped with its checks.
  EXPECT_TRUE(std::filesystem::exists(server.data_dir() / "loadtest" / "reports"));
}

// A check that cannot run is no pass: with the groups table renamed away before the final
// checks, the group count check finds no table, and the report fails and names it.
TEST(SocialLoadRun, ACheckThatCouldNotRunFailsTheReportAndIsNamed) {
  Server server({}, {{"TARVIK_LOADTEST_HOST_PAUSE", "off"}});
  ASSERT_TRUE(server.started());
  SocialRunClient run(server);

  run.start(R"({"workload":"social","users":30,"rampSeconds":1,"transactions":0,"pace":"maximum"})");
  ASSERT_TRUE(run.wait_counter("posts", 5, 120s)) << run.log_text();
  // Renaming keeps the rows and takes away only the name, so the check meets an error and not a
  // wrong count.
  ASSERT_LT(run.sql("ALTER TABLE s1_groups RENAME TO s1_groups_moved").status, 400);
  ASSERT_EQ(run.call("POST", "/v1/loadtest/stop", R"({"check":true})").status, 200);
  const JsonValue st = run.wait_stopped(300s);
  ASSERT_EQ(SocialRunClient::text(st.find("state")), "stopped") << run.log_text();

  const JsonValue report = run.report();
  EXPECT_TRUE(report.find("finalChecks")->as_bool());
  // False here, unlike the null of a run stopped without checks: the checks were asked for and one
  // gave no answer.
  EXPECT_FALSE(report.find("passed")->as_bool()) << report.dump();
  const JsonValue* not_run = report.find("checksNotRun");
  ASSERT_TRUE(not_run && not_run->is_array()) << report.dump();
  EXPECT_NE(not_run->dump().find("\"groups-match\""), std::string::npos) << not_run->dump();
  const std::string checks = report.find("checks")->dump();
  // Compared as dumped text, so the match depends on the key order and on there being no spaces.
  EXPECT_NE(checks.find(R"({"name":"groups-match","outcome":"not run"})"), std::string::npos) << checks;
  // One check that cannot run must not keep the others from being evaluated and reported as
  // passed.
  for (const char* name : {"counts-match", "friends-mutual", "posts-count", "messages-ordered"})
    EXPECT_NE(checks.find(std::string(R"({"name":")") + name + R"(","outcome":"passed"})"), std::string::npos)
        << name << " " << checks;
}

}  // namespace
