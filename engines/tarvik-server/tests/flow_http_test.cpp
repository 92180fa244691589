// The SQL change feed, the flow's poll endpoint and the flow WebSocket against the real
// executable; the WebSocket through python3-websocket.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "kcat_client.hpp"
#include "revoked_websocket.hpp"
#include "tarvik_process.hpp"

namespace tarvik_test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa". The tests use it to count records by a member name that occurs once in each.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One server process serves all tests of the suite, so what one test writes is still there for the
// next. Each test therefore uses row ids of its own (10 and 11, 20, 30 and 31, and so on), and a
// new test must pick unused ones or its INSERT fails on the primary key.
class FlowHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new Server({}, {{"TARVIK_NO_HARDEN", "1"}});
    // An ASSERT here would not name the test that suffers. Leaving early keeps the output for
    // SetUp, which then fails each test with it.
    if (!server->started()) return;
    admin = server->admin_key();
    // The raw string needs its own delimiter, because the pattern contains a closing parenthesis
    // followed by a quote, which would end a plain raw string.
    shop_key = capture(call("POST", "/v1/databases", admin, R"({"name":"shop"})").body, R"re("key":"([^"]+)")re");
    // Made with the shop's own key, this one has the reader role and serves as the credential that
    // must be refused.
    reader_key = capture(call("POST", "/v1/db/shop/keys", shop_key, R"({"name":"r","role":"reader"})").body,
                         R"re("key":"([^"]+)")re");
    // These three statements also become entries of the stored change log, which the paging test
    // includes in its lowest expected count.
    for (const char* sql : {"CREATE TABLE notes (id int PRIMARY KEY, body text)",
                            "CREATE TABLE bulk (id int PRIMARY KEY, body text)", "CREATE TABLE marker (id int PRIMARY KEY)"})
      query(sql);
    // The first poll starts the flow's change reader, which begins at the log's end once it
    // has looked; writes from then on reach the flow.
    call("GET", "/v1/db/shop/flow", shop_key);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
  }
  static void TearDownTestSuite() {
    // The suite owns the process. Deleting a null pointer does nothing, so this also works if no
    // server was created.
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server->started()) << server->output();
    ASSERT_FALSE(shop_key.empty());
    ASSERT_FALSE(reader_key.empty());
  }
  static HttpResponse call(const std::string& method, const std::string& target, const std::string& credential,
                           const std::string& body = {}, Headers headers = {}) {
    return bearer_request(server->port(), method, target, credential, body, headers);
  }
  // The SQL is pasted into the JSON text without escaping, so it must not contain double quotes or
  // backslashes. SQL's single quotes are fine.
  static void query(const std::string& sql) {
    auto r = call("POST", "/v1/db/shop/query", shop_key, R"({"sql":")" + sql + R"("})");
    // This ASSERT leaves only this helper. The failure is recorded, but the calling test goes on
    // with its next line.
    ASSERT_EQ(r.status, 200) << sql << ": " << r.body;
  }
  // Polls the flow until its answer holds `what` (or gives up after ten seconds).
  static std::string poll_until(const std::string& target, const std::string& what) {
    // The last answer is returned even when the text never came, so that the caller's own checks
    // fail and print what was there instead.
    std::string body;
    for (int i = 0; i < 100; ++i) {
      body = call("GET", target, shop_key).body;
      if (body.find(what) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return body;
  }
  // `header_key`, when given, goes in the upgrade request's Authorization header.
  static std::string flow_ws(const std::string& mode, const std::string& target, const std::string& arg = {},
                             const std::string& header_key = {}) {
    // Quoting matters because targets hold "?" and "&" and the SQL holds quotes and semicolons,
    // which the shell would act on. Errors are merged into the output, so a client that crashes
    // shows up in the compared text.
    const std::string cmd = "FLOW_WS_HEADER_KEY=" + shell_quote(header_key) + " /usr/bin/python3 " +
                            TARVIK_SERVER_TEST_DIR + "/flow_ws_client.py " + std::to_string(server->port()) + " " +
                            shell_quote(shop_key) + " " + mode + " " + shell_quote(target) + " " + shell_quote(arg) +
                            " 2>&1";
    return shell(cmd).first;
  }

  // Static, because SetUpTestSuite runs before there is any fixture object, and each test gets a
  // new one.
  static Server* server;
  static std::string admin, shop_key, reader_key;
};
Server* FlowHttp::server = nullptr;
std::string FlowHttp::admin, FlowHttp::shop_key, FlowHttp::reader_key;

// Writes one change of each kind, checks how each is recorded, then walks through the feed's
// paging and its treatment of odd numbers.
TEST_F(FlowHttp, TheChangeFeedPagesThroughTheStoredLog) {
  query("INSERT INTO notes VALUES (10, 'ten'), (11, 'eleven')");
  query("UPDATE notes SET body = 'TEN' WHERE id = 10");
  query("DELETE FROM notes WHERE id = 11");
  auto all = call("GET", "/v1/db/shop/changes?limit=1000", shop_key).body;
  const std::string last = capture(all, R"("last":(\d+))");
  ASSERT_FALSE(last.empty()) << all;
  const std::uint64_t newest = std::stoull(last);
  // A lower bound and not an exact count, because other tests may have written to the same log
  // before.
  ASSERT_GE(newest, 7u) << all;  // three tables, two inserts, an update, a delete

  // The insert carries no "old", the delete no "new"; members sorted by name.
  EXPECT_NE(all.find(R"("commit":)"), std::string::npos);
  EXPECT_TRUE(std::regex_search(all, std::regex(R"re(\{"at":"[^"]+","commit":\d+,"new":\{"body":"ten","id":10\},"op":"insert","seq":\d+,"table":"notes"\})re"))) << all;
  EXPECT_TRUE(std::regex_search(all, std::regex(R"re(\{"at":"[^"]+","commit":\d+,"old":\{"body":"eleven","id":11\},"op":"delete","seq":\d+,"table":"notes"\})re"))) << all;
  EXPECT_TRUE(std::regex_search(all, std::regex(R"re("new":\{"body":"TEN","id":10\},"old":\{"body":"ten","id":10\},"op":"update")re"))) << all;

  // "since" is exclusive: with newest at 7 this is 5, and the page that follows holds 6 and 7.
  const std::string next = std::to_string(newest - 2);
  // Each case gives the query, the number of records and the "last" to continue from. Without a
  // limit a page holds 100, and a limit of 0 is raised to 1. "%2B2" decodes to "+2" and is
  // accepted, while "abc" and "-1" count as no "since". Past the end the page is empty and "last"
  // repeats the position asked for, so a client never jumps back.
  struct Case {
    std::string query;
    std::size_t records;
    std::string last;
  } cases[] = {
      {"", std::min<std::uint64_t>(newest, 100), std::to_string(std::min<std::uint64_t>(newest, 100))},
      {"?limit=0", 1, "1"},
      {"?limit=2&since=" + next, 2, std::to_string(newest)},
      {"?since=abc&limit=%2B2", 2, "2"},
      {"?since=-1&limit=1", 1, "1"},
      {"?since=" + last, 0, last},
      {"?since=99999999", 0, "99999999"},
  };
  for (const Case& c : cases) {
    auto r = call("GET", "/v1/db/shop/changes" + c.query, shop_key);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(count_of(r.body, R"("seq":)"), c.records) << c.query << ": " << r.body;
    // The closing brace is part of the text looked for, so an expected 2 can't be satisfied by 25.
    EXPECT_NE(r.body.find(R"("last":)" + c.last + "}"), std::string::npos) << c.query << ": " << r.body;
  }
  // A broken percent escape fails the request as a whole, unlike a well-formed value that is no
  // number, which is ignored.
  EXPECT_EQ(call("GET", "/v1/db/shop/changes?since=%zz", shop_key).status, 400);
}

// Runs the same refusals against both paths, so the feed and the flow can't drift apart in who may
// read them.
TEST_F(FlowHttp, FeedAndFlowAreForAdminsOfAnExistingWritableDatabase) {
  const std::string admin_only = error_body("42501", "this needs an admin key");
  for (const std::string path : {"/changes", "/flow"}) {
    // The rows fix the order of the checks as well as their results. An admin key with a run-as
    // header for a reader is judged as a reader, and even the server's admin key is refused on the
    // system database.
    struct Case {
      std::string target, credential;
      Headers headers;
      int status;
      std::string body;
    } cases[] = {
        {"/v1/db/shop" + path, "", {}, 401, ""},
        {"/v1/db/shop" + path, reader_key, {}, 403, admin_only},
        {"/v1/db/nowhere" + path, reader_key, {}, 403, admin_only},  // before the database is looked at
        {"/v1/db/shop" + path, shop_key, {{"x-tarvik-run-as", R"({"role":"reader"})"}}, 403, admin_only},
        {"/v1/db/system" + path, admin, {}, 403, error_body("42501", "the system database is read-only")},
        {"/v1/db/nowhere" + path, admin, {}, 404, R"("code":"3D000")"},
    };
    for (const Case& c : cases) {
      auto r = call("GET", c.target, c.credential, {}, c.headers);
      EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
      // An empty expected body is found in any text, so the 401 row checks the status alone.
      EXPECT_NE(r.body.find(c.body), std::string::npos) << c.target << ": " << r.body;
    }
  }
}

// Causes one event of each sort over HTTP, then checks how they appear in a poll and how "after"
// and "seconds" narrow it.
TEST_F(FlowHttp, ThePollShowsWritesRequestsAndObjectsAfterAnId) {
  auto before = call("GET", "/v1/db/shop/flow", shop_key).body;
  // The greedy ".*" runs to the last id in the answer. If there are no events yet, the capture is
  // empty, and the target below falls back to 0, which lies below any id given out.
  const std::string after = capture(before, R"(.*"id":(\d+))");  // the newest id so far
  query("INSERT INTO notes VALUES (20, 'twenty')");
  ASSERT_EQ(call("POST", "/v1/db/shop/buckets", shop_key, R"({"name":"photos"})").status, 201);
  ASSERT_EQ(call("PUT", "/v1/db/shop/objects/photos/cat.png", shop_key, "meow").status, 201);
  // A request that fails is published too, with "ok" false. Being the last one sent, it is also
  // the one worth waiting for.
  ASSERT_EQ(call("GET", "/v1/db/shop/objects/photos/dog.png", shop_key).status, 404);

  const std::string target = "/v1/db/shop/flow?after=" + (after.empty() ? "0" : after);
  // A request's event is published once it has been answered: the last one may come after
  // its answer reached this client.
  auto body = poll_until(target, R"("detail":"objects/photos/dog.png")");
  // Poll answers sort each event's members by name.
  EXPECT_TRUE(std::regex_search(body, std::regex(R"re(\{"atMs":\d+,"change":\d+,"from":"halvenrow","id":\d+,"kind":"write","ok":true,"op":"insert","row":"20","table":"notes","to":"table:notes"\})re"))) << body;
  // One insert gives two events: the write going from the engine to the table, and then the change
  // going from the table to the feed.
  EXPECT_TRUE(std::regex_search(body, std::regex(R"re(\{"atMs":\d+,"change":\d+,"from":"table:notes","id":\d+,"kind":"change","ok":true,"op":"insert","row":"20","table":"notes","to":"feed"\})re"))) << body;
  EXPECT_TRUE(std::regex_search(body, std::regex(R"re("detail":"query","from":"client:[^"]+","id":\d+,"kind":"request","ms":[0-9.e-]+,"ok":true,"to":"halvenrow")re"))) << body;
  EXPECT_TRUE(std::regex_search(body, std::regex(R"re("detail":"objects/photos/cat.png","from":"client:[^"]+","id":\d+,"kind":"request","ms":[0-9.e-]+,"ok":true,"to":"objects")re"))) << body;
  // "[^}]*" keeps the match inside one event, so the "ok":false can't be taken from a later one.
  EXPECT_TRUE(std::regex_search(body, std::regex(R"re("detail":"objects/photos/dog.png",[^}]*"ok":false,"to":"objects")re"))) << body;
  EXPECT_NE(body.find(R"("detail":"buckets")"), std::string::npos) << body;
  EXPECT_TRUE(std::regex_search(body, std::regex(R"re(\],"now":\d+\}$)re"))) << body;
  // "after" is exclusive, so the event it names must be absent. The comma ends the number, which
  // keeps 12 from matching 123.
  EXPECT_EQ(body.find(R"("id":)" + (after.empty() ? std::string("none") : after) + ","), std::string::npos);

  // Ids ascend; the window and the "after" bound cut; bad numbers are no errors.
  std::vector<std::uint64_t> ids;
  const std::regex id_member(R"("id":(\d+))");
  for (std::sregex_iterator it(body.begin(), body.end(), id_member), end; it != end; ++it)
    ids.push_back(std::stoull((*it)[1]));
  ASSERT_GE(ids.size(), 5u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // For "after" this id to give an empty list below, the polls themselves must not publish events.
  const std::string newest = std::to_string(ids.back());
  // A window of zero seconds holds nothing. In the last entry "abc" is ignored, but the "after"
  // beside it still cuts.
  for (const std::string& q : std::vector<std::string>{"seconds=0", "after=" + newest, "after=" + newest + "&seconds=abc"})
    EXPECT_TRUE(std::regex_match(call("GET", "/v1/db/shop/flow?" + q, shop_key).body,
                                 std::regex(R"(\{"events":\[\],"now":\d+\})")))
        << q;
  // None of these may hide the newest event: a window that is too large, negative, empty or signed
  // still shows it, and an unreadable "after" or an unknown parameter has no effect.
  for (const char* q : {"seconds=100000", "seconds=-5", "seconds=", "seconds=+60", "after=abc", "token=x"})
    EXPECT_NE(call("GET", std::string("/v1/db/shop/flow?") + q, shop_key).body.find(R"("id":)" + newest + ","), std::string::npos)
        << q;
}

// Each refusal has to arrive as a plain HTTP status, since after the upgrade there is no status
// left to send.
TEST_F(FlowHttp, TheWebSocketRefusesBeforeItUpgrades) {
  // Without the handshake's headers, with or without a credential.
  EXPECT_EQ(call("GET", "/v1/db/shop/flow/ws", shop_key).status, 426);
  // 426 asks for an upgrade. It comes with and without a key, so the handshake headers are looked
  // at before the credential.
  EXPECT_EQ(call("GET", "/v1/db/shop/flow/ws", "").status, 426);
  struct Case {
    std::string target;
    std::string out;
  } cases[] = {
      {"/v1/db/shop/flow/ws?token=" + reader_key, "status 403\n"},
      {"/v1/db/shop/flow/ws?token=nope", "status 401\n"},
      {"/v1/db/shop/flow/ws?token=" + shop_key + "%0A", "status 401\n"},  // a line feed is ignored: no credential
      {"/v1/db/system/flow/ws?token=" + admin, "status 403\n"},
      {"/v1/db/nowhere/flow/ws?token=" + admin, "status 404\n"},
  };
  // The client's whole output is compared, so any extra line fails the case as well.
  for (const Case& c : cases) EXPECT_EQ(flow_ws("close", c.target), c.out) << c.target;
  // The key travelled in the request's query string above, and the server must not repeat it in
  // what it prints.
  EXPECT_EQ(server->output().find(shop_key), std::string::npos);
}

// Follows a live session: what it starts with, the order and shape of its events, and which
// credential counts.
TEST_F(FlowHttp, TheWebSocketSendsWhatIsPublishedFromItsStartInOrder) {
  query("INSERT INTO notes VALUES (30, 'before')");
  // The argument holds three statements parted by ";;" for the client to run while it listens.
  auto out = flow_ws("follow", "/v1/db/shop/flow/ws?token=" + shop_key,
                     "INSERT INTO notes VALUES (31, 'one');;UPDATE notes SET body = 'uno' WHERE id = 31;;"
                     "INSERT INTO marker VALUES (1)");
  auto lines = lines_of(out);
  // Three statements give at least six lines, as each one brings a write event and a change event.
  // Their requests come on top of that.
  ASSERT_GE(lines.size(), 6u) << out;
  // No backlog: nothing of the write before the session; every event in the record's own
  // member order, ids ascending.
  EXPECT_EQ(out.find(R"("row":"30")"), std::string::npos) << out;
  std::uint64_t last_id = 0;
  for (const std::string& line : lines) {
    // Unlike the poll's answer, where "atMs" sorts first, a line here starts with "id".
    EXPECT_TRUE(std::regex_search(line, std::regex(R"re(^\{"id":\d+,"atMs":\d+,"kind":"[a-z]+","from":")re"))) << line;
    const std::uint64_t id = std::stoull(capture(line, R"("id":(\d+))"));
    EXPECT_GT(id, last_id) << out;
    last_id = id;
  }
  EXPECT_NE(out.find(R"("kind":"write","from":"halvenrow","to":"table:notes","table":"notes","op":"insert","row":"31","change":)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("op":"update","row":"31","change":)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(,"ok":true,"detail":"body"})"), std::string::npos) << out;  // the changed column
  // The statements reach the server as requests, so they show up as events beside the writes they
  // cause.
  EXPECT_NE(out.find(R"("kind":"request","from":"client:)"), std::string::npos) << out;

  // The admin key of the query wins over a reader key in the header; a Close is answered.
  EXPECT_EQ(flow_ws("close", "/v1/db/shop/flow/ws?token=" + shop_key, "", reader_key), "close answered 1000\n");
  // The same reader key without a token in the query is refused, which shows that the header is
  // read when nothing overrides it.
  EXPECT_EQ(flow_ws("close", "/v1/db/shop/flow/ws", "", reader_key), "status 403\n");
}

// A flow WebSocket opened with a key that is then revoked sends no event after the revocation,
// and closes whether or not an event comes after it.
TEST_F(FlowHttp, ARevokedKeyClosesTheFlowWebSocket) {
  // The first statement is written before the revocation and the second after it. An empty second
  // one covers a session that has no later event to make it notice.
  const std::pair<std::string, std::string> cases[] = {
      {"INSERT INTO marker VALUES (100)", "INSERT INTO marker VALUES (101)"},
      {"INSERT INTO marker VALUES (102)", ""},
  };
  for (const auto& [first, after] : cases) {
    SCOPED_TRACE(after);
    // The watching key is separate from the shop's key, which has to stay valid to write the rows
    // and revoke the other.
    auto made = call("POST", "/v1/db/shop/keys", shop_key, R"({"name":"watcher","role":"admin","admin":true})");
    ASSERT_EQ(made.status, 201) << made.body;
    // Revoking goes by the id, while connecting needs the key itself, so both are taken from the
    // reply.
    const std::string id = capture(made.body, R"re("id":"([^"]+)")re");
    const std::string watcher = capture(made.body, R"re("key":"([^"]+)")re");
    const std::string out = revoked_websocket(server->port(), shop_key, watcher, id,
                                              {"/v1/db/shop/flow/ws", first, "\"table\":\"marker\"", after,
                                               "\"row\":\"101\""});
    EXPECT_EQ(out, "after revocation closed, the change sent: False\n");
  }
}

// Over a real socket, checks that a slow reader gets a notice in place of the events it lost, and
// that the ids it does get still ascend.
TEST_F(FlowHttp, AClientThatFallsBehindIsToldWhatItMissed) {
  auto out = flow_ws("lag", "/v1/db/shop/flow/ws?token=" + shop_key, "20000");
  EXPECT_EQ(out, "notices yes ascending True accounted True\n") << out;
  // The session goes on serving others.
  auto again = flow_ws("follow", "/v1/db/shop/flow/ws?token=" + shop_key, "INSERT INTO marker VALUES (2)");
  EXPECT_NE(again.find(R"("table":"marker")"), std::string::npos) << again;
}

}  // namespace
}  // namespace tarvik_test
