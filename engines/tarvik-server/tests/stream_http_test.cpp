// Streams over HTTP and WebSocket against the real executable: publish bodies and their
// read-back, topic administration, consumer groups through rebalances, delivery with dead
// letters, kcat on the same streams, and the stream and change WebSockets.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "kafka_raw_client.hpp"
#include "kcat_client.hpp"
#include "revoked_websocket.hpp"
#include "tarvik_process.hpp"

namespace tarvik_test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A record JSON with its time members made fixed, so that answers compare whole.
std::string steady(std::string json) {
  // Both patterns rewrite wherever they match in the text, also inside a record's own data.
  // "timestamp":1712 becomes "timestamp":0, while a negative time is left alone because \d+ takes
  // no sign. Key names stay, so a missing time member still shows in a comparison.
  json = std::regex_replace(json, std::regex(R"re("at":"[^"]*")re"), R"("at":"T")");
  return std::regex_replace(json, std::regex(R"re("timestamp":\d+)re"), R"("timestamp":0)");
}

// One server process and one "shop" database serve the whole suite, so streams, groups and tables
// outlive the test that made them. A new test needs names of its own, or it meets another test's
// offsets and generations. MixedGroup inherits the static set-up, and gtest runs it once more for
// that suite, which therefore gets a fresh server.
class StreamHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Port 0 lets the system pick a free Kafka port, so parallel runs do not collide. The number
    // picked is known only from the server's output, which is read further down.
    server = new Server({"--kafka-listen", "127.0.0.1:0"}, {{"TARVIK_NO_HARDEN", "1"}});
    // A failed start returns early but leaves the pointer set, so that SetUp can report the
    // failure with the server's output in each test.
    if (!server->started()) return;
    admin = server->admin_key();
    shop_key = capture(call("POST", "/v1/databases", admin, R"({"name":"shop"})").body, R"re("key":"([^"]+)")re");
    // The listening line has to be in the output before the port is searched for; reading at once
    // could miss it.
    auto out = server->wait_for_output("Kafka protocol");
    if (out) {
      auto p = capture(server->output(), R"(Kafka protocol \(\w+\) listening addr=127\.0\.0\.1:(\d+))");
      if (!p.empty()) kafka_port = static_cast<unsigned short>(std::stoi(p));
    }
  }
  static void TearDownTestSuite() {
    delete server;
    // The pointer is cleared because a derived suite's set-up assigns the same static again, and
    // nothing should reach the deleted server in between.
    server = nullptr;
  }
  void SetUp() override {
    // A fatal failure here keeps gtest from running the test body, so the tests can use the server
    // and the key without checking them again. The order matters too: the key means something only
    // once the server has started.
    ASSERT_TRUE(server->started()) << server->output();
    ASSERT_FALSE(shop_key.empty());
  }
  // The request helpers are static, so lambdas that run on other threads can call them without
  // capturing the fixture.
  static HttpResponse call(const std::string& method, const std::string& target, const std::string& credential,
                           const std::string& body = {}) {
    return bearer_request(server->port(), method, target, credential, body);
  }
  // The path is given from the database on: shop("GET", "/streams/two") asks for
  // /v1/db/shop/streams/two with the database's own key rather than the server's admin key.
  static HttpResponse shop(const std::string& method, const std::string& path, const std::string& body = {}) {
    return call(method, "/v1/db/shop" + path, shop_key, body);
  }

 public:
  // These two accessors are public because the WebSocket client functions below are free functions
  // and cannot reach the protected statics.
  static unsigned short port() { return server->port(); }
  static const std::string& key() { return shop_key; }

 protected:
  static Server* server;
  static std::string admin, shop_key;
  static unsigned short kafka_port;
};
Server* StreamHttp::server = nullptr;
std::string StreamHttp::admin, StreamHttp::shop_key;
// Zero means that no Kafka listener was found; the tests that cannot do without one assert that it
// is not zero.
unsigned short StreamHttp::kafka_port = 0;

// A body is published to a stream of its own, read back and compared as text. The expected text
// therefore also fixes the order of the members, which is alphabetical from "at" to "value".
TEST_F(StreamHttp, PublishBodiesAndTheirReadBack) {
  struct Case {
    std::string body;
    std::string messages;  // the read-back "messages", times made fixed
  };
  // The part that precedes "data" in the expected records. The control member is null in all of
  // them.
  const std::string head = R"({"at":"T","control":null,)";
  // A record reads back with its content in "data" when it was published as data or its value
  // parses as JSON, and in "value" when it is other text. Beside a single "data" the "value" is
  // ignored, whereas inside a record a present "value" wins, even when it is null. Keys and header
  // values become strings: 7 reads back as "7" and 2 as "2". The timestamp 5 is accepted, but its
  // read-back is not compared, since it is made 0 first.
  const Case cases[] = {
      {R"({"data":{"a":1}})", head + R"("data":{"a":1},"headers":{},"key":null,"offset":0,"partition":0,"timestamp":0,"value":null})"},
      {R"({"data":"hi","key":"k","value":"unused","timestamp":5})",
       head + R"("data":"hi","headers":{},"key":"k","offset":0,"partition":0,"timestamp":0,"value":null})"},
      {R"({"records":[{"value":"plain"}]})", head + R"("data":null,"headers":{},"key":null,"offset":0,"partition":0,"timestamp":0,"value":"plain"})"},
      {R"({"records":["a",5,{"x":1}]})",
       head + R"("data":"a","headers":{},"key":null,"offset":0,"partition":0,"timestamp":0,"value":null},)" + head +
           R"("data":5,"headers":{},"key":null,"offset":1,"partition":0,"timestamp":0,"value":null},)" + head +
           R"("data":{"x":1},"headers":{},"key":null,"offset":2,"partition":0,"timestamp":0,"value":null})"},
      {R"({"records":[{"value":null}]})", head + R"("data":null,"headers":{},"key":null,"offset":0,"partition":0,"timestamp":0,"value":null})"},
      {R"({"records":[{"value":null,"data":1}]})", head + R"("data":null,"headers":{},"key":null,"offset":0,"partition":0,"timestamp":0,"value":null})"},
      {R"({"messages":[{"key":7,"headers":{"b":2,"a":"x"}}]})",
       head + R"("data":null,"headers":{"a":"x","b":"2"},"key":"7","offset":0,"partition":0,"timestamp":0,"value":null})"},
      {R"({"records":[{"key":"","value":""}]})", head + R"("data":null,"headers":{},"key":"","offset":0,"partition":0,"timestamp":0,"value":""})"},
      // JSON whose numbers a float would change is answered as its text; a float's own digits
      // and integers within 64 bits stay JSON.
      {R"({"records":[{"value":"12345678901234567890123"},{"value":"{\"id\":123456789012345678901}"},)"
       R"({"value":"[18446744073709551615,0.25]"}]})",
       head + R"("data":null,"headers":{},"key":null,"offset":0,"partition":0,"timestamp":0,"value":"12345678901234567890123"},)" +
           head + R"("data":null,"headers":{},"key":null,"offset":1,"partition":0,"timestamp":0,"value":"{\"id\":123456789012345678901}"},)" +
           head + R"("data":[18446744073709551615,0.25],"headers":{},"key":null,"offset":2,"partition":0,"timestamp":0,"value":null})"},
  };
  // The counter names the streams by the position of the case, pub0 for the first. The kcat check
  // after the loop reads pub5, the sixth case, so a case put in before that one shifts the name it
  // needs.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string stream = "pub" + std::to_string(n++);
    auto p = shop("POST", "/streams/" + stream, c.body);
    ASSERT_EQ(p.status, 201) << p.body;
    auto r = shop("GET", "/streams/" + stream);
    ASSERT_EQ(r.status, 200) << r.body;
    // The greedy match runs to the last "]" that is directly followed by the answer's own
    // "partition", so brackets within a record, as in [18446744073709551615,0.25], do not end it
    // early.
    const std::string messages = capture(steady(r.body), R"re("messages":\[(.*)\],"partition")re");
    EXPECT_EQ(messages, c.messages) << r.body;
  }
  // "value": null beside "data" publishes the four letters null, which read back as JSON null.
  auto stored = run_kcat(kafka_port, shop_key, {"-C", "-t", "pub5", "-o", "beginning", "-e", "-q"});
  // kcat prints the stored bytes and a line end, which shows what was written rather than how HTTP
  // presents it. The run above is made in any case, but its output is judged only where kcat is
  // installed.
  if (kcat_available()) EXPECT_EQ(stored.out, "null\n");
}

TEST_F(StreamHttp, PublishAnswersAndRefusals) {
  ASSERT_EQ(shop("POST", "/streams", R"({"name":"two","partitions":2})").status, 201);
  // Offsets count within a partition, and the answer lists the records in the order they were
  // sent: "a" is 0 in partition 1, "b" is 0 in partition 0 and "c" is 1 in partition 1.
  auto p = shop("POST", "/streams/two", R"({"records":[{"value":"a","partition":1},{"value":"b","partition":0},{"value":"c","partition":1}]})");
  EXPECT_EQ(p.status, 201);
  EXPECT_EQ(p.body, R"({"first":0,"last":1,"records":[{"offset":0,"partition":1},{"offset":0,"partition":0},{"offset":1,"partition":1}]})");

  // The backslashes are part of this raw string, because the message is compared in the escaped
  // form it has inside the JSON answer.
  const std::string usage = R"(send {\"data\": …}, {\"messages\": [...]} or {\"records\": [{\"key\", \"value\", \"headers\"}]})";
  struct Case {
    std::string path, body;
    int status;
    std::string answer;
  };
  // The cases sent to x1 must all fail before the stream comes into being, which is checked after
  // the loop. The pair "a" and partition -1 shows that one bad record refuses the whole request.
  // The case for fresh3 differs: partition 3 is looked up only after the stream has been made. The
  // long number is above 18446744073709551615, the largest unsigned 64-bit integer, so only a
  // rounded float could hold it.
  const Case cases[] = {
      {"/streams/x1", "[1]", 400, error_body("22023", usage)},
      {"/streams/x1", R"({"records":5})", 400, error_body("22023", usage)},
      {"/streams/x1", "", 400, ""},
      {"/streams/x1", R"({"records":[]})", 400, error_body("22023", "publish at least one record")},
      {"/streams/x1", R"({"records":[{"value":"a"},{"value":"b","partition":-1}]})", 400,
       error_body("22023", "partition must be a number")},
      {"/streams/x1", R"({"records":[{"value":"b","partition":"1"}]})", 400, error_body("22023", "partition must be a number")},
      {"/streams/..", R"({"data":1})", 400,
       error_body("22023", "invalid topic name: '..': 1–249 letters, digits, '.', '_' or '-'")},
      {"/streams/fresh3", R"({"records":[{"value":"a","partition":3}]})", 400,
       error_body("42704", "unknown topic or partition: fresh3/3")},
      {"/streams/x1", R"({"data":{"n":98765432109876543210}})", 400,
       error_body("22023", "the number 98765432109876543210 would be published as 9.876543210987654e+19, the 64-bit "
                           "float nearest to it: send the value as a string")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = shop("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // An empty expectation stands for an answer whose text is not compared here; for the empty
    // body only the status is checked in the loop and the error code after it.
    if (!c.answer.empty()) EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_NE(shop("POST", "/streams/x1", "").body.find("\"08P01\""), std::string::npos);
  // Refused before the engine: nothing was made; the stream of the unknown partition was.
  EXPECT_EQ(shop("GET", "/streams/x1").body, error_body("42704", "unknown topic or partition: x1"));
  // The refused partition left the stream behind, so reading its default partition succeeds.
  EXPECT_EQ(shop("GET", "/streams/fresh3").status, 200);

  // Reads: limits, clamps and a partition that never held a record.
  std::string many = R"({"records":[)";
  // The comma goes before all records but the first, giving v0 to v29; the closing brackets are
  // added when the body is sent.
  for (int i = 0; i < 30; ++i) many += std::string(i ? "," : "") + "{\"value\":\"v" + std::to_string(i) + "\"}";
  ASSERT_EQ(shop("POST", "/streams/many", many + "]}").status, 201);
  // Counts the records of an answer by their "offset" members. This works because the members
  // around the list, such as "highWatermark" and "logStart", do not contain that name.
  auto count = [](const std::string& body) {
    static const std::regex offset("\"offset\":");
    return std::distance(std::sregex_iterator(body.begin(), body.end(), offset), std::sregex_iterator());
  };
  // A limit of 0 is raised to 1 instead of giving an empty page.
  EXPECT_EQ(count(shop("GET", "/streams/many?limit=0").body), 1);
  // %2B is an encoded plus sign, so the server sees +5 and reads it as 5.
  EXPECT_EQ(count(shop("GET", "/streams/many?limit=%2B5").body), 5);
  // A value that is no number falls back to the default, which is large enough for all 30 records.
  EXPECT_EQ(count(shop("GET", "/streams/many?limit=x").body), 30);
  // A start of -5 lies before the log and is moved to its first record, so offset 0 is in the
  // page.
  auto tail = shop("GET", "/streams/many?from=-5&limit=2");
  EXPECT_NE(tail.body.find(R"("offset":0,)"), std::string::npos) << tail.body;
  // A start past the end is no error: the page is empty, and "last" is 29, one less than the high
  // watermark of 30.
  auto beyond = shop("GET", "/streams/many?from=99");
  EXPECT_EQ(beyond.body, R"({"highWatermark":30,"last":29,"lastStable":30,"logStart":0,"messages":[],"partition":0})");
  EXPECT_EQ(shop("GET", "/streams/two?partition=7").body, error_body("42704", "unknown topic or partition: two/7"));

  // Rights: only an admin credential of the database, never the system database.
  auto token = capture(shop("POST", "/tokens", R"({"role":"reader"})").body, R"re("token":"([^"]+)")re");
  ASSERT_FALSE(token.empty());
  // The token is valid but is only a reader's, so it is refused for its rights, while the missing
  // credential after it is refused with 401.
  EXPECT_EQ(call("GET", "/v1/streams", token).body, error_body("42501", "this needs an admin key"));
  EXPECT_EQ(call("GET", "/v1/streams", "").status, 401);
  // The server's admin key belongs to no single database, so a path without one is ambiguous. The
  // same short path works with the shop key at the end of this test, because that key names its
  // database.
  EXPECT_EQ(call("GET", "/v1/streams", admin).body, error_body("22023", "name the database: /v1/db/<name>/…"));
  EXPECT_EQ(call("GET", "/v1/db/system/streams", admin).body, error_body("42501", "the system database is read-only"));
  EXPECT_EQ(call("GET", "/v1/db/other/streams", shop_key).body,
            error_body("42501", R"(this key belongs to database \"shop\")"));
  EXPECT_EQ(call("GET", "/v1/streams/two?partition=1", shop_key).status, 200);
}

TEST_F(StreamHttp, TopicsAreDescribedCreatedChangedAndTrimmed) {
  // The policy is sent with a blank after the comma and comes back without it. segmentBytes has no
  // member of its own in the answer and appears under "other" by its dotted name, with its value
  // as a string.
  auto made = shop("POST", "/streams", R"({"name":"t1","config":{"retentionMs":60000,"cleanupPolicy":"compact, delete","segmentBytes":100}})");
  ASSERT_EQ(made.status, 201) << made.body;
  // The creation time and the id differ from run to run and are replaced before the whole answer
  // is compared. The id pattern also requires exactly 32 hexadecimal digits, so another form would
  // stay in the text and fail.
  std::string fixed = std::regex_replace(made.body, std::regex(R"re("createdAt":"[^"]+")re"), R"("createdAt":"T")");
  fixed = std::regex_replace(fixed, std::regex(R"re("id":"[0-9a-f]{32}")re"), R"("id":"I")");
  // Settings that were not sent show their defaults. An empty stream has "first" 0 and "last" -1,
  // so that last - first + 1 gives its 0 messages.
  EXPECT_EQ(fixed,
            R"({"config":{"cleanupPolicy":"compact,delete","deleteRetentionMs":86400000,"maxMessageBytes":1048576,)"
            R"("messageTimestampType":"CreateTime","other":{"segment.bytes":"100"},"retentionBytes":-1,)"
            R"("retentionMs":60000},"createdAt":"T","first":0,"groups":[],"id":"I","last":-1,"messages":0,"name":"t1",)"
            R"("partitionDetails":[{"bytes":0,"end":0,"lastStable":0,"partition":0,"start":0}],"partitions":1})");

  struct Case {
    std::string method, path, body;
    std::string answer;  // a part of the answer
  };
  // The order of the cases matters, since they work on what earlier ones left. t1 exists from the
  // request above, has one partition when a new count of 1 is refused, and then grows to 3. It
  // keeps its compact policy, which is why the trim to offset 0 is refused while compaction is
  // allowed.
  const Case cases[] = {
      {"POST", "/streams", R"({"name":"t0","partitions":0})", error_body("22023", "a topic has 1–1024 partitions")},
      {"POST", "/streams", R"({"name":"t1"})", error_body("42710", "topic 't1' already exists")},
      {"POST", "/streams", R"({"partitions":2})", error_body("22023", R"(send {\"name\": …, \"partitions\": n, \"config\": {…}})")},
      {"POST", "/streams", R"({"name":"tf","config":{"retentionMs":1.5}})", error_body("22023", "invalid config: retention.ms: '1.5'")},
      {"POST", "/streams", R"({"name":"wrap","partitions":4294967297})", R"("partitions":1})"},
      {"PATCH", "/streams/t1", R"({"config":{"retention.ms":"1000","retentionMs":"5"}})", R"("other":{"retentionMs":"5","segment.bytes":"100"},"retentionBytes":-1,"retentionMs":1000})"},
      {"PATCH", "/streams/t1", R"({"partitions":1})", error_body("22023", "topic 't1' already has 1 partitions; the new count must be greater")},
      {"PATCH", "/streams/t1", R"({"partitions":3})", R"("partitions":3})"},
      {"PATCH", "/streams/none", "[]", error_body("42704", "unknown topic or partition: none")},
      {"GET", "/streams/t1/offsets?partition=7", "", error_body("42704", "unknown topic or partition: t1/7")},
      // Beyond 32 bits: no partition of any stream, not the one its low bits name.
      {"GET", "/streams/t1/offsets?partition=4294967296", "",
       error_body("42704", "unknown topic or partition: t1/4294967296")},
      {"GET", "/streams/t1/offsets?timestamp=-3", "", R"({"byTimestamp":null,"earliest":0,"lastStable":0,"latest":0,"partition":0})"},
      {"POST", "/streams/t1/trim", R"({"partition":1})", error_body("22023", R"(send {\"offset\": n, \"partition\": p}: records before the offset go)")},
      {"POST", "/streams/t1/trim", R"({"offset":0})", error_body("22023", "DeleteRecords is not allowed on a topic with cleanup.policy compact")},
      {"POST", "/streams/t1/compact", "", R"({"removed":0})"},
      {"POST", "/streams/none/compact", "", error_body("42704", "unknown topic or partition: none")},
      {"DELETE", "/streams/none", "", error_body("42704", "unknown topic or partition: none")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto r = shop(c.method, c.path, c.body);
    // Only a part of the answer has to match, so a case can name the one member it is about. The
    // trace line above tells the cases apart when one fails.
    EXPECT_NE(r.body.find(c.answer), std::string::npos) << r.body;
  }

  // Trim and offsets on a delete-policy stream.
  ASSERT_EQ(shop("POST", "/streams/trimmed", R"({"records":["a","b","c"]})").status, 201);
  // The log ends at 3, and a trim may go up to that end but not past it, so 4 is the first offset
  // refused.
  EXPECT_EQ(shop("POST", "/streams/trimmed/trim", R"({"offset":4})").body,
            error_body("22023", "offset 4 is out of range for trimmed/0 (the log holds 0..3)"));
  // The offset given is the first one kept: trimming to 1 drops only record 0.
  EXPECT_EQ(shop("POST", "/streams/trimmed/trim", R"({"offset":1})").body, R"({"logStart":1})");
  // Timestamp -1 asks for the end of the log, offset 3. "earliest" is already 1 because of the
  // trim just made.
  EXPECT_EQ(shop("GET", "/streams/trimmed/offsets?timestamp=-1").body,
            R"({"byTimestamp":{"offset":3,"timestamp":-1},"earliest":1,"lastStable":3,"latest":3,"partition":0})");
  // Offset -1 means everything up to the end. It comes last among the trims because it leaves the
  // log empty, with start and end both 3.
  EXPECT_EQ(shop("POST", "/streams/trimmed/trim", R"({"offset":-1})").body, R"({"logStart":3})");
  EXPECT_EQ(shop("DELETE", "/streams/trimmed").body, R"({"deleted":true})");
  auto listed = shop("GET", "/streams");
  EXPECT_EQ(listed.body.find("\"name\":\"trimmed\""), std::string::npos);
  // Positions in the text stand for positions in the list: t1 must be listed before wrap.
  EXPECT_LT(listed.body.find("\"name\":\"t1\""), listed.body.find("\"name\":\"wrap\""));
}

// Follows one group from a single member to two and back: the first member holds all partitions,
// learns from a heartbeat that it must rejoin, and then shares them. The steps depend on one
// another through the member ids and the generation number, which goes from 1 to 2.
TEST_F(StreamHttp, TwoMembersThroughARebalance) {
  ASSERT_EQ(shop("POST", "/streams", R"({"name":"orders","partitions":3})").status, 201);
  auto a = shop("POST", "/groups/pair/join", R"({"topics":["orders"]})");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string a_id = capture(a.body, R"re("memberId":"([^"]+)")re");
  EXPECT_EQ(a.body, R"({"assignment":{"orders":[0,1,2]},"generation":1,"leader":true,"memberId":")" + a_id + "\"}");

  // The second join is answered only once the first member has joined again, so it needs a thread
  // of its own; made here directly, it would block the very request it waits for.
  auto b_join = std::async(std::launch::async, [] { return shop("POST", "/groups/pair/join", R"({"topics":["orders"]})"); });
  HttpResponse beat;
  // Up to 50 heartbeats 100 ms apart, about five seconds, give the other thread time to reach the
  // server. The first ones may still be answered as normal.
  for (int i = 0; i < 50; ++i) {
    beat = shop("POST", "/groups/pair/heartbeat", R"({"memberId":")" + a_id + R"(","generation":1})");
    if (beat.status == 409) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(beat.status, 409);
  EXPECT_EQ(beat.body, R"({"error":{"code":"REBALANCE_IN_PROGRESS","message":"the group is rebalancing","rejoin":true}})");
  // Rejoining under the old id completes the round and must come before the wait on the other
  // join. Without the id the server would take it for a third member.
  auto again = shop("POST", "/groups/pair/join", R"({"topics":["orders"],"memberId":")" + a_id + "\"}");
  auto b = b_join.get();
  ASSERT_EQ(b.status, 200) << b.body;
  const std::string b_id = capture(b.body, R"re("memberId":"([^"]+)")re");
  EXPECT_NE(a_id, b_id);
  // Three partitions between two members do not divide evenly: the first member, still the leader,
  // gets 0 and 1, and the new one gets 2.
  EXPECT_EQ(again.body, R"({"assignment":{"orders":[0,1]},"generation":2,"leader":true,"memberId":")" + a_id + "\"}");
  EXPECT_EQ(b.body, R"({"assignment":{"orders":[2]},"generation":2,"leader":false,"memberId":")" + b_id + "\"}");

  // Generation 1 ended with the rebalance, so even a current member is refused when it still names
  // it.
  EXPECT_EQ(shop("POST", "/groups/pair/heartbeat", R"({"memberId":")" + b_id + R"(","generation":1})").body,
            error_body("22023", "the group generation is not current"));
  // This commit names no member while the group has some, so it is refused and offset 5 is not
  // stored.
  EXPECT_EQ(shop("POST", "/groups/pair/commit", R"({"offsets":[{"topic":"orders","offset":5}]})").body,
            error_body("22023", "unknown member id"));
  EXPECT_EQ(shop("POST", "/groups/pair/commit",
                 R"({"memberId":")" + b_id + R"(","generation":2,"offsets":[{"stream":"orders","partition":2,"offset":7}]})")
                .body,
            R"({"committed":true})");
  EXPECT_EQ(shop("DELETE", "/groups/pair").body, error_body("22023", "group 'pair' still has members"));
  // The offset that this member committed outlives it: the group's description below still holds 7
  // for partition 2.
  EXPECT_EQ(shop("POST", "/groups/pair/leave", R"({"memberId":")" + b_id + "\"}").body, R"({"left":true})");
  EXPECT_EQ(shop("POST", "/groups/nobody/leave", R"({"memberId":"x"})").body, error_body("22023", "unknown member id"));
  auto described = shop("GET", "/groups/pair");
  EXPECT_NE(described.body.find(R"("offsets":[{"metadata":"","offset":7,"partition":2,"stream":"orders"}])"),
            std::string::npos)
      << described.body;
  // Describing a group that was never made is no error but gives an empty one. A test that wants
  // to prove a group exists has to look at more than the status.
  EXPECT_EQ(shop("GET", "/groups/unknown").body,
            R"({"generation":0,"id":"unknown","members":[],"offsets":[],"protocol":"","state":"Empty"})");
}

// A join that waits for its group's round with a key that is then revoked is answered as a
// request with that key is, and the group goes on without its member; a revocation of another
// key leaves it waiting.
TEST_F(StreamHttp, ARevokedKeyEndsItsWaitingJoin) {
  // No stream of this name is made first, yet the member is assigned partition 0 of it further
  // down.
  auto kept = shop("POST", "/groups/revoked-join/join", R"({"topics":["revoked-join"]})");
  ASSERT_EQ(kept.status, 200) << kept.body;
  const std::string kept_id = capture(kept.body, R"re("memberId":"([^"]+)")re");
  // Returns the key's id, by which it is deleted, and then its secret. The status is checked with
  // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  auto make_key = [](const std::string& name) {
    auto made = shop("POST", "/keys", R"({"name":")" + name + R"(","role":"admin","admin":true})");
    EXPECT_EQ(made.status, 201) << made.body;
    return std::pair{capture(made.body, R"re("id":"([^"]+)")re"), capture(made.body, R"re("key":"([^"]+)")re")};
  };
  const std::string other_id = make_key("bystander").first;
  const auto [joiner_id, joiner] = make_key("joiner");
  // Its round waits for the kept member for as long as the join allows, 20 s.
  auto join = std::async(std::launch::async, [joiner] {
    return call("POST", "/v1/db/shop/groups/revoked-join/join", joiner,
                R"({"topics":["revoked-join"],"rebalanceTimeoutMs":20000})");
  });
  std::string described;
  // Waits up to five seconds for the group to begin its rebalance, which shows that the join has
  // arrived and is waiting. Revoking the key earlier would only test a request refused at the
  // door.
  for (int i = 0; i < 50 && described.find(R"("state":"PreparingRebalance")") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    described = shop("GET", "/groups/revoked-join").body;
  }
  ASSERT_NE(described.find(R"("state":"PreparingRebalance")"), std::string::npos) << described;
  // A key that has nothing to do with the join goes first; the pause after it gives a wrong
  // wake-up time to show before the joiner's own key is revoked.
  EXPECT_EQ(shop("DELETE", "/keys/" + other_id).status, 200);
  // Long enough for the wake of that revocation and a once-a-second look to pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(shop("DELETE", "/keys/" + joiner_id).status, 200);
  auto answer = join.get();
  // The status tells the two endings apart: a join that had completed its round would have been
  // answered with an assignment.
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body, error_body("28000", "missing, invalid or revoked API key or token"));

  auto again =
      shop("POST", "/groups/revoked-join/join", R"({"topics":["revoked-join"],"memberId":")" + kept_id + "\"}");
  // The kept member can finish the round by itself and gets the only partition back.
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_NE(again.body.find(R"("assignment":{"revoked-join":[0]})"), std::string::npos) << again.body;
  // The kept member alone.
  described = shop("GET", "/groups/revoked-join").body;
  // The closing bracket straight after the first entry is what proves that no second member is
  // left in the list.
  const std::string alone = R"("members":[{"clientHost":"http","clientId":"http","groupInstanceId":null,"id":")" +
                            kept_id + R"(","partitions":{"revoked-join":[0]}}])";
  EXPECT_NE(described.find(alone), std::string::npos) << described;
}

// In a group a Kafka member leads, an HTTP join that waits for the leader's shares with a key
// that is then revoked is answered as a request with that key is, and its member leaves: the
// leader's SyncGroup is told to rejoin, and it rejoins alone. Raw Kafka requests after the
// login: JoinGroup v1, SyncGroup v0, Heartbeat v0.
TEST_F(StreamHttp, ARevokedKeyEndsItsJoinWaitingForAKafkaLeader) {
  ASSERT_NE(kafka_port, 0);
  auto made = shop("POST", "/keys", R"({"name":"synced","role":"admin","admin":true})");
  ASSERT_EQ(made.status, 201) << made.body;
  // The script appends to a raw Kafka client that supplies the login and encoding helpers. The
  // Kafka member joins alone, hands itself partition 0 and starts the HTTP join in a thread. It
  // beats until it is told of the rebalance and rejoins, making generation 2 with two members. It
  // then withholds its SyncGroup, so the HTTP join keeps waiting while its key is deleted. Only
  // after that join has been answered does the leader send its shares.
  static const char* script = R"py(
import socket, struct, sys, threading, time, urllib.request, urllib.error
http_port, kafka_port, admin, joiner, joiner_id = sys.argv[1:6]
group = b'revoked-sync'
def http(method, path, key, body=None):
    req = urllib.request.Request("http://127.0.0.1:%s/v1/db/shop%s" % (http_port, path), method=method,
                                 data=body.encode() if body else None,
                                 headers={"authorization": "Bearer " + key, "content-type": "application/json"})
    try:
        with urllib.request.urlopen(req) as r: return r.status, r.read().decode()
    except urllib.error.HTTPError as e: return e.code, e.read().decode()
port = int(kafka_port)
s = logged_in(admin)
s.settimeout(10)
def join(member=b''):
    send(s, 11, 1, text(group) + struct.pack('>ii', 30000, 20000) + text(member) + text(b'consumer') +
         struct.pack('>i', 1) + text(b'range') + blob(struct.pack('>hi', 0, 1) + text(b'revoked-sync') + blob(b'')))
    return joined(answer(s))
def sync(generation, member, shares):
    send(s, 14, 0, text(group) + struct.pack('>i', generation) + text(member) + struct.pack('>i', len(shares)) +
         b''.join(text(m) + blob(a) for m, a in shares))
    return struct.unpack('>h', answer(s)[:2])[0]
share = struct.pack('>hi', 0, 1) + text(b'revoked-sync') + struct.pack('>ii', 1, 0) + blob(b'')
error, generation, me, _ = join()
assert (error, generation) == (0, 1), (error, generation)
assert sync(1, me, [(me, share)]) == 0
got = {}
def http_join():
    got['answer'] = http("POST", "/groups/revoked-sync/join", joiner,
                         '{"topics":["revoked-sync"],"rebalanceTimeoutMs":20000}')
t = threading.Thread(target=http_join)
t.start()
for _ in range(100):
    send(s, 12, 0, text(group) + struct.pack('>i', 1) + text(me))
    if answer(s)[:2] == struct.pack('>h', 27): break
    time.sleep(0.05)
error, generation, _, members = join(me)
assert (error, generation, len(members)) == (0, 2, 2), (error, generation, members)
other = [m for m in members if m != me][0]
# The HTTP member now waits for this leader's shares, which do not come.
time.sleep(0.5)
assert t.is_alive(), got
http("DELETE", "/keys/" + joiner_id, admin)
t.join(10)
print(got.get('answer', 'still waiting'))
print('sync', sync(2, me, [(me, share), (other, share)]))
error, generation, _, members = join(me)
print('rejoined', error, generation, members == [me])
)py";
  // The arguments follow the order the script unpacks: HTTP port, Kafka port, the shop key as
  // admin, then the joiner's key and its id. The timeout ends a script that hangs, and the joined
  // error output puts a Python traceback into the comparison below.
  const std::string cmd = "timeout 60 /usr/bin/python3 -c " + shell_quote(std::string(kafka_raw_client_py) + script) +
                          " " + std::to_string(port()) +
                          " " + std::to_string(kafka_port) + " " + shell_quote(key()) + " " +
                          shell_quote(capture(made.body, R"re("key":"([^"]+)")re")) + " " +
                          shell_quote(capture(made.body, R"re("id":"([^"]+)")re")) + " 2>&1";
  // 27 is Kafka's code for a rebalance in progress, here the answer to shares sent for generation
  // 2. The rejoin then succeeds with error 0 in generation 3, and True says that the leader is the
  // only member.
  EXPECT_EQ(shell(cmd).first, "(401, '" + error_body("28000", "missing, invalid or revoked API key or token") +
                                  "')\nsync 27\nrejoined 0 3 True\n");
}

// Eight members join at once, each as a client does: join, then heartbeat, and join again
// with its id whenever the group rebalances. Every first join is answered with its own member,
// and once the group has settled their assignments split the partitions between them.
TEST_F(StreamHttp, ConcurrentFirstJoinsGetTheirOwnMembers) {
  ASSERT_EQ(shop("POST", "/streams", R"({"name":"wide","partitions":10})").status, 201);
  // What one joining thread brings back: its first answer, its latest one and the id that it kept
  // through all rejoins.
  struct Member {
    HttpResponse first, last;
    std::string id;
  };
  // The group holds all eight members, stable in the generation the caller last joined.
  auto settled = [](const std::string& generation) {
    const std::string d = shop("GET", "/groups/eight").body;
    std::size_t members = 0;
    // The description has one "clientHost" for each member, so counting that name counts the
    // members; starting at + 1 keeps the search from finding the same place again.
    for (std::size_t at = d.find("\"clientHost\""); at != std::string::npos; at = d.find("\"clientHost\"", at + 1)) ++members;
    // The generation has to match as well: a group can be stable in a newer round than the one
    // this member last joined, and the assignment it holds would then be out of date.
    return members == 8 && d.find(R"("state":"Stable")") != std::string::npos &&
           capture(d, R"re("generation":(\d+))re") == generation;
  };
  // The life of one client, run on eight threads at once. It makes no assertion itself but returns
  // its answers, so that the test's own thread judges them.
  auto member = [settled] {
    Member m;
    m.first = m.last = shop("POST", "/groups/eight/join", R"({"topics":["wide"]})");
    // Without a first answer there is no id to go on with; the caller sees the failed status.
    if (m.first.status != 200) return m;
    m.id = capture(m.first.body, R"re("memberId":"([^"]+)")re");
    // A limit of 60 seconds ends the loop even if the group never settles. The member then returns
    // its latest assignment, and the comparison of all partitions at the end decides.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      // Read again on each turn, since a rejoin changes it and a heartbeat with an old generation
      // would be refused.
      const std::string generation = capture(m.last.body, R"re("generation":(\d+))re");
      auto beat = shop("POST", "/groups/eight/heartbeat", R"({"memberId":")" + m.id + R"(","generation":)" + generation + "}");
      if (beat.status == 409) {
        m.last = shop("POST", "/groups/eight/join", R"({"topics":["wide"],"memberId":")" + m.id + "\"}");
        if (m.last.status != 200) break;
      } else if (beat.status != 200 || settled(generation)) {
        // Leaves both on an unexpected heartbeat answer and when the group has settled. In either
        // case the last join answer is what counts.
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    return m;
  };
  // All eight are started before the first one is waited for. Collecting each right after starting
  // it would make the joins follow one another instead of colliding.
  std::vector<std::future<Member>> joins;
  for (int i = 0; i < 8; ++i) joins.push_back(std::async(std::launch::async, member));
  // The ids go into a set, where two members with the same id leave fewer than eight. The
  // partitions go into a multiset, where one that was handed out twice stays twice and spoils the
  // comparison.
  std::set<std::string> ids;
  std::multiset<int> partitions;
  for (auto& j : joins) {
    Member m = j.get();
    ASSERT_EQ(m.first.status, 200) << m.first.body;
    ASSERT_EQ(m.last.status, 200) << m.last.body;
    ids.insert(m.id);
    std::string list = capture(m.last.body, R"re("wide":\[([0-9,]*)\])re");
    // Ten partitions are enough for eight members, so nobody may go without one.
    EXPECT_FALSE(list.empty()) << m.last.body;
    static const std::regex number(R"(\d+)");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), number); it != std::sregex_iterator(); ++it)
      partitions.insert(std::stoi(it->str()));
  }
  EXPECT_EQ(ids.size(), 8u);
  // Equal to 0 to 9 once each, so nothing was lost and nothing given twice.
  EXPECT_EQ(partitions, (std::multiset<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// The upkeep passes once a second, so a silent member goes within a second or two after its
// session (and the coordinator's second of grace) has run out, and not before.
TEST_F(StreamHttp, ASilentMemberIsExpiredByTheUpkeep) {
  // Taken before the join is sent, so the session starts at this moment or later. At five seconds
  // from here the six-second session cannot have run out yet.
  const auto joined_at = std::chrono::steady_clock::now();
  auto joined = shop("POST", "/groups/brief/join", R"({"topics":["briefly"],"sessionTimeoutMs":6000})");
  ASSERT_EQ(joined.status, 200) << joined.body;
  // 5999 ms is just below the shortest session allowed. The refused join leaves no trace in the
  // group, whose generation is still 1 in the final description.
  EXPECT_EQ(shop("POST", "/groups/brief/join", R"({"topics":["briefly"],"sessionTimeoutMs":5999})").body,
            error_body("22023", "the session timeout must be between 6 s and 30 min"));
  std::this_thread::sleep_until(joined_at + std::chrono::seconds(5));
  // No heartbeat was sent, but the session is still running and the member must be there.
  EXPECT_NE(shop("GET", "/groups/brief").body.find(R"("clientHost":"http")"), std::string::npos);
  const std::string gone = R"({"generation":1,"id":"brief","members":[],"offsets":[],"protocol":"","state":"Empty"})";
  std::string described;
  // Looks again every 200 ms until 20 seconds after the join, which leaves room for a slow
  // machine. Describing the group does not keep its member alive.
  while (std::chrono::steady_clock::now() < joined_at + std::chrono::seconds(20)) {
    described = shop("GET", "/groups/brief").body;
    if (described == gone) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(described, gone);
}

TEST_F(StreamHttp, AcknowledgementsMoveThePositionForwardOnly) {
  struct Case {
    std::string group, body, answer;
  };
  // An acknowledgement names the last offset handled and the position stored is the one after it,
  // so 5 gives 6. A later 3 would give 4, which is behind 6 and changes nothing; the two a1 cases
  // therefore need their order. In the expected answers "cursor" belongs to the first partition
  // listed, and the keys sort as text: "10" comes before "2", which gives 3 + 1 = 4. Offset -1
  // says that nothing was handled and gives 0.
  const Case cases[] = {
      {"a1", R"({"offset":5})", R"({"cursor":6,"offsets":{"0":6}})"},
      {"a1", R"({"offset":3})", R"({"cursor":6,"offsets":{"0":6}})"},
      {"a2", R"({"offsets":{"2":10,"10":3}})", R"({"cursor":4,"offsets":{"10":4,"2":11}})"},
      {"a3", R"({"offset":4,"partition":1,"offsets":{"0":9}})", R"({"cursor":10,"offsets":{"0":10,"1":5}})"},
      {"a4", R"({"offset":-1})", R"({"cursor":0,"offsets":{"0":0}})"},
      {"a5", R"({"offsets":{"x1":1}})", error_body("22023", "partition keys are numbers")},
      {"a5", R"({"offsets":{"1":1.5}})", error_body("22023", "offsets are numbers")},
      {"a5", R"({"offset":"3"})", error_body("22023", R"(send {\"offset\": n} (partition 0) or {\"offsets\": {\"0\": n, …}}: the last offset handled)")},
  };
  ASSERT_EQ(shop("POST", "/streams", R"({"name":"acked"})").status, 201);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(shop("POST", "/streams/acked/groups/" + c.group + "/ack", c.body).body, c.answer);
  }
  // The stream is empty while the position is 6, and the lag is answered as 0, not as a negative
  // number.
  EXPECT_EQ(shop("GET", "/streams/acked/groups/a1").body,
            R"({"group":"a1","lag":0,"partitions":[{"committed":6,"lag":0,"partition":0}],"stream":"acked"})");
}

// An acknowledgement shows in the flow feed once its pair is committed: a refused pair leaves
// no event, while the pair before it in the same request stays committed and has its event.
TEST_F(StreamHttp, AckFlowEventsFollowTheirCommits) {
  ASSERT_EQ(shop("POST", "/streams", R"({"name":"flowed","partitions":3})").status, 201);
  EXPECT_EQ(shop("POST", "/streams/flowed/groups/g1/ack", R"({"offsets":{"0":1}})").body,
            R"({"cursor":2,"offsets":{"0":2}})");
  // Partition 1 is committed first. The offset for partition 2 is the largest signed 64-bit
  // number, so there is no next position to store, and the request fails after its first half has
  // taken effect.
  auto refused = shop("POST", "/streams/flowed/groups/g1/ack", R"({"offsets":{"1":4,"2":9223372036854775807}})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  auto feed = shop("GET", "/flow");
  ASSERT_EQ(feed.status, 200) << feed.body;
  // Matches one flat event object; excluding braces inside keeps a match from running over into
  // the next event.
  static const std::regex event(R"(\{[^{}]*"kind":"ack"[^{}]*\})");
  // The feed belongs to the shared database and also holds acknowledgements of other tests, so
  // only those of this stream are kept.
  std::vector<std::string> acks;
  for (auto it = std::sregex_iterator(feed.body.begin(), feed.body.end(), event); it != std::sregex_iterator(); ++it)
    if (it->str().find(R"("stream":"flowed")") != std::string::npos) acks.push_back(it->str());
  // One event from the first request and one from the accepted half of the second.
  ASSERT_EQ(acks.size(), 2u) << feed.body;
  // The events come in the order of the commits, and their offset is the one acknowledged, not the
  // position after it: 1 here, where the answer above said 2.
  for (const auto& [ack, partition, offset] :
       {std::tuple{acks[0], "0", "1"}, std::tuple{acks[1], "1", "4"}}) {
    EXPECT_NE(ack.find(std::string(R"("partition":)") + partition + ","), std::string::npos) << ack;
    // The comma that ends the pattern keeps offset 1 from being found in a number such as 10.
    EXPECT_NE(ack.find(std::string(R"("offset":)") + offset + ","), std::string::npos) << ack;
    EXPECT_NE(ack.find(R"("from":"group:flowed/g1")"), std::string::npos) << ack;
    EXPECT_NE(ack.find(R"("to":"delivered:flowed/g1")"), std::string::npos) << ack;
  }
  EXPECT_EQ(feed.body.find(R"("offset":9223372036854775807)"), std::string::npos) << feed.body;
}

TEST_F(StreamHttp, RefusedRecordsGoToTheDeadLetterStream) {
  ASSERT_EQ(shop("POST", "/streams/jobs", R"({"records":[{"key":"k","value":"job","headers":{"h":"1"}},{"value":"next"}]})").status, 201);
  // A group without a stored position starts at the beginning, so its cursor is 0.
  auto first = shop("POST", "/streams/jobs/groups/workers/next?limit=%2B5");
  EXPECT_NE(first.body.find(R"("cursor":0,)"), std::string::npos) << first.body;
  // Fetching does not move the position: without an acknowledgement the same records are delivered
  // again, byte for byte.
  EXPECT_EQ(shop("POST", "/streams/jobs/groups/workers/next").body, first.body);
  // The first four refusals only count up. With no maxAttempts in the request the limit is five,
  // so the next one moves the record to the dead letters.
  for (int i = 1; i <= 4; ++i)
    EXPECT_EQ(shop("POST", "/streams/jobs/groups/workers/nack", R"({"offset":0,"reason":"boom"})").body,
              R"({"attempts":)" + std::to_string(i) + R"(,"deadLettered":false})");
  EXPECT_EQ(shop("POST", "/streams/jobs/groups/workers/nack", R"({"offset":0,"reason":"boom"})").body,
            R"({"attempts":5,"deadLetter":{"offset":0,"partition":0,"topic":"jobs.dlq"},"deadLettered":true})");
  auto letter = steady(shop("GET", "/streams/jobs.dlq").body);
  // The letter keeps the key and the value of the record, and its headers tell where it came from,
  // which group refused it, how often and why. The pattern runs from the opening brace to the key,
  // so these six headers are the whole set.
  EXPECT_NE(letter.find(R"("headers":{"tarvik-dlq-attempts":"5","tarvik-dlq-group":"workers","tarvik-dlq-offset":"0",)"
                        R"("tarvik-dlq-partition":"0","tarvik-dlq-reason":"boom","tarvik-dlq-topic":"jobs"},"key":"k",)"),
            std::string::npos)
      << letter;
  EXPECT_NE(letter.find(R"("value":"job")"), std::string::npos);
  // The dead letter counts as handled: the group moves on to offset 1 and is no longer held up by
  // the bad record.
  EXPECT_NE(shop("POST", "/streams/jobs/groups/workers/next").body.find(R"({"cursor":1,)"), std::string::npos);

  // A refusal at the limit below what was acknowledged keeps the position.
  ASSERT_EQ(shop("POST", "/streams/pos", R"({"records":["a","b","c"]})").status, 201);
  EXPECT_EQ(shop("POST", "/streams/pos/groups/g/ack", R"({"offset":2})").body, R"({"cursor":3,"offsets":{"0":3}})");
  // With a limit of 0 the first refusal already reaches it, so the answer says one attempt and the
  // record goes straight to pos.dlq.
  EXPECT_EQ(shop("POST", "/streams/pos/groups/g/nack", R"({"offset":0,"maxAttempts":0})").body,
            R"({"attempts":1,"deadLetter":{"offset":0,"partition":0,"topic":"pos.dlq"},"deadLettered":true})");
  // Dead-lettering offset 0 would put the position at 1, but it stays at the 3 already
  // acknowledged.
  EXPECT_NE(shop("GET", "/streams/pos/groups/g").body.find(R"("committed":3,)"), std::string::npos);
  // The stream has no record at offset 9, so there is nothing to copy and "deadLetter" is null,
  // although the refusal itself is accepted.
  EXPECT_EQ(shop("POST", "/streams/pos/groups/g/nack", R"({"offset":9,"maxAttempts":1})").body,
            R"({"attempts":1,"deadLetter":null,"deadLettered":true})");
  EXPECT_EQ(shop("POST", "/streams/pos/groups/g/nack", R"({"partition":1})").body,
            error_body("22023", R"(send {\"offset\": n, \"partition\": p, \"reason\": …, \"maxAttempts\": k})"));
  // The reset forgets the stored position, and the next fetch starts at 0 again.
  EXPECT_EQ(shop("DELETE", "/streams/pos/groups/g").body, R"({"reset":true})");
  EXPECT_NE(shop("POST", "/streams/pos/groups/g/next").body.find(R"({"cursor":0,)"), std::string::npos);
}

TEST_F(StreamHttp, KcatAndHttpShareStreams) {
  if (!kcat_available()) GTEST_SKIP() << "kcat is not installed (scripts/install-deps)";
  ASSERT_NE(kafka_port, 0);
  ASSERT_EQ(shop("POST", "/streams/bridge", R"({"records":[{"key":"k1","value":"from http"}]})").status, 201);
  auto c = run_kcat(kafka_port, shop_key, {"-C", "-t", "bridge", "-o", "beginning", "-e", "-q", "-f", "%k=%s\n"});
  EXPECT_EQ(c.out, "k1=from http\n") << c.err;
  // The -K option splits at the first colon only, so the key is k2 and the colon inside the JSON
  // stays in the value.
  auto p = run_kcat(kafka_port, shop_key, {"-P", "-t", "bridge", "-K:"}, "k2:{\"n\":2}\n");
  ASSERT_EQ(p.status, 0) << p.err;
  // Starting at 1 skips the record sent over HTTP. The value from kcat is JSON, so it comes back
  // under "data" as an object rather than as text.
  auto r = steady(shop("GET", "/streams/bridge?from=1").body);
  EXPECT_NE(r.find(R"("data":{"n":2},"headers":{},"key":"k2","offset":1,)"), std::string::npos) << r;
}

// Group names in paths are percent-decoded: "%2F" and "%20" are the group's own slash and blank.
TEST_F(StreamHttp, GroupNamesInPathsArePercentDecoded) {
  // A plus sign in a path is not a blank, unlike in form data; the name that results is "team
  // a/b+c".
  auto joined = shop("POST", "/groups/team%20a%2Fb+c/join", R"({"topics":["decoded"]})");
  ASSERT_EQ(joined.status, 200) << joined.body;
  auto listed = shop("GET", "/groups");
  EXPECT_NE(listed.body.find(R"("id":"team a/b+c")"), std::string::npos) << listed.body;
  // The same name spelled differently, with a small %2f and an encoded plus, must lead to the same
  // group. The state proves it: an unknown group would be described under the requested id too,
  // but as Empty and not Stable.
  auto described = shop("GET", "/groups/team%20a%2fb%2Bc");
  EXPECT_NE(described.body.find(R"("id":"team a/b+c")"), std::string::npos) << described.body;
  EXPECT_NE(described.body.find(R"("state":"Stable")"), std::string::npos) << described.body;
}

// One consumer group with an HTTP member and a kcat (librdkafka) member: whoever comes first,
// each ends with a share it can read, and together they hold every partition once.
class MixedGroup : public StreamHttp {
 protected:
  // The base set-up comes first because the Kafka port and the key are checked there. A skip at
  // this point also leaves out the test body.
  void SetUp() override {
    StreamHttp::SetUp();
    if (!kcat_available()) GTEST_SKIP() << "kcat is not installed (scripts/install-deps)";
    ASSERT_NE(kafka_port, 0);
  }
  void make_stream(const std::string& name) {
    auto made = shop("POST", "/streams", R"({"name":")" + name + R"(","partitions":2})");
    ASSERT_EQ(made.status, 201) << made.body;
  }
  // An empty member id stands for a first join; with an id the member returns to its place in the
  // next generation.
  static HttpResponse join(const std::string& group, const std::string& stream, const std::string& member) {
    return shop("POST", "/groups/" + group + "/join",
                R"({"topics":[")" + stream + R"("],"sessionTimeoutMs":10000,"memberId":")" + member + "\"}");
  }
  // The partitions of the stream in a join answer.
  static std::set<int> held(const std::string& answer, const std::string& stream) {
    std::set<int> out;
    // The name is quoted in the pattern, so only the list of exactly this stream is read. For
    // "mixed-a":[0,1] the list is "0,1" and the result is 0 and 1.
    std::string list = capture(answer, "\"" + stream + R"re(":\[([0-9,]*)\])re");
    static const std::regex number(R"(\d+)");
    for (std::sregex_iterator it(list.begin(), list.end(), number), end; it != end; ++it)
      out.insert(std::stoi(it->str()));
    return out;
  }
  static std::vector<std::string> kcat_member(const std::string& group, const std::string& stream) {
    // The short heartbeat interval makes kcat notice a rebalance within a fraction of a second.
    // Reading from the earliest offset keeps records that arrive during its join from being
    // missed, and the format prints lines such as "0 shared".
    return {"-G", group, "-X", "session.timeout.ms=10000", "-X", "heartbeat.interval.ms=300",
            "-X", "auto.offset.reset=earliest", "-q", "-u", "-f", "%p %s\n", stream};
  }
  // Publishes "{tag}" to both partitions; the partitions of them that the kcat member prints.
  static std::set<int> kcat_reads(KcatProcess& member, const std::string& stream, const std::string& tag) {
    // Names the partition explicitly, so that both get a record whatever the partitioner would
    // choose.
    for (const char* p : {"0", "1"})
      EXPECT_EQ(run_kcat(kafka_port, shop_key, {"-P", "-t", stream, "-p", p}, tag + "\n").status, 0);
    std::set<int> seen;
    // Reads for the full six seconds and does not stop at the first hit, because a record from a
    // partition that kcat should not hold has to have time to show up. Lines with another tag,
    // left from an earlier round, are ignored.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
         std::chrono::steady_clock::now() < deadline;)
      for (auto& line : member.lines(std::chrono::milliseconds(200)))
        if (line == "0 " + tag || line == "1 " + tag) seen.insert(line[0] - '0');
    return seen;
  }
};

// The HTTP member made the group, so the server assigns: kcat reads its share in the consumer
// protocol's binary form.
TEST_F(MixedGroup, KcatJoinsAGroupAnHttpMemberMade) {
  make_stream("mixed-a");
  auto first = join("mixed-a", "mixed-a", "");
  ASSERT_EQ(first.status, 200) << first.body;
  // The only member holds both partitions until kcat arrives.
  EXPECT_EQ(held(first.body, "mixed-a"), (std::set<int>{0, 1}));
  const std::string member = string_member(first.body, "memberId");

  KcatProcess kcat(kafka_port, shop_key, kcat_member("mixed-a", "mixed-a"));
  HttpResponse beat;  // the kcat join starts a rebalance; the HTTP member learns it here
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
       std::chrono::steady_clock::now() < deadline;) {
    // Generation 1 is right until the rebalance starts. These beats also keep the HTTP member's
    // session alive while kcat is still connecting.
    beat = shop("POST", "/groups/mixed-a/heartbeat", R"({"memberId":")" + member + R"(","generation":1})");
    if (beat.status == 409) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(beat.status, 409) << beat.body;
  // kcat's join waits for this one, as the round is complete only when the earlier member has come
  // back.
  auto again = join("mixed-a", "mixed-a", member);
  ASSERT_EQ(again.status, 200) << again.body;
  const std::set<int> mine = held(again.body, "mixed-a");
  // Asserted and not just expected, since the next line reads the first element of the set.
  ASSERT_EQ(mine.size(), 1u) << again.body;
  // Whichever partition the HTTP member got, kcat must read the other one: a share of 0 here means
  // 1 there.
  EXPECT_EQ(kcat_reads(kcat, "mixed-a", "shared"), (std::set<int>{*mine.begin() == 0 ? 1 : 0}));
}

// kcat made the group: it stays the leader although the HTTP member's id sorts first, and the
// HTTP join waits for the leader's SyncGroup and answers the share it was given.
TEST_F(MixedGroup, AnHttpMemberJoinsAKcatGroup) {
  make_stream("mixed-b");
  KcatProcess kcat(kafka_port, shop_key, kcat_member("mixed-b", "mixed-b"));
  // Seeing both records proves that kcat has made the group and holds everything. If the HTTP join
  // came before that, it might make the group itself, and this would be the other test again.
  ASSERT_EQ(kcat_reads(kcat, "mixed-b", "alone"), (std::set<int>{0, 1}));

  // No extra thread is needed here, as kcat is a process of its own and rejoins while this call
  // waits.
  auto joined = join("mixed-b", "mixed-b", "");
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_NE(joined.body.find(R"("leader":false)"), std::string::npos) << joined.body;
  const std::set<int> mine = held(joined.body, "mixed-b");
  ASSERT_EQ(mine.size(), 1u) << joined.body;
  EXPECT_EQ(kcat_reads(kcat, "mixed-b", "shared"), (std::set<int>{*mine.begin() == 0 ? 1 : 0}));
}

// kafka-python (python3-kafka) made the group and commits its offsets as the HTTP member's join
// starts a rebalance. The commit passes, kafka-python rejoins under its own member id, and the
// HTTP join answers its share at once instead of waiting out a stale member's session.
TEST_F(StreamHttp, AnHttpMemberJoinsAKafkaPythonGroup) {
  // Tries the import first, so that a missing library skips the test instead of failing it.
  if (std::system("/usr/bin/python3 -c 'import kafka' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-kafka is not installed (scripts/install-deps)";
  ASSERT_NE(kafka_port, 0);
  ASSERT_EQ(shop("POST", "/streams", R"({"name":"kp","partitions":2})").status, 201);
  // A thread keeps polling because the consumer takes part in a rebalance while it polls, and the
  // main thread is busy with the HTTP join. The script prints what it held alone, the share the
  // HTTP member got, whether that took less than five seconds, and what it holds afterwards. Five
  // seconds is half of the ten-second session, so a join that waited for a stale member to expire
  // would be too late.
  static const char* script = R"py(
import json, sys, threading, time, urllib.request, urllib.error
from kafka import KafkaConsumer
http_port, kafka_port, key = sys.argv[1:4]
c = KafkaConsumer("kp", group_id="kp", auto_offset_reset="earliest", session_timeout_ms=10000,
                  heartbeat_interval_ms=300, bootstrap_servers="127.0.0.1:" + kafka_port,
                  security_protocol="SASL_PLAINTEXT", sasl_mechanism="PLAIN", sasl_plain_username="shop",
                  sasl_plain_password=key)
stop = False
def poll():
    while not stop:
        c.poll(timeout_ms=200)
t = threading.Thread(target=poll)
t.start()
def parts():
    return sorted(p.partition for p in c.assignment())
for _ in range(100):
    if parts(): break
    time.sleep(0.1)
print("alone", parts())
member = c._coordinator._generation.member_id
req = urllib.request.Request("http://127.0.0.1:%s/v1/db/shop/groups/kp/join" % http_port, method="POST",
                             data=json.dumps({"topics": ["kp"], "sessionTimeoutMs": 10000}).encode(),
                             headers={"authorization": "Bearer " + key, "content-type": "application/json"})
began = time.time()
try:
    with urllib.request.urlopen(req, timeout=30) as r:
        print("http", r.status, json.loads(r.read())["assignment"].get("kp"))
except urllib.error.HTTPError as e:
    print("http", e.code, e.read().decode())
print("in time", time.time() - began < 5)
for _ in range(50):
    if len(parts()) == 1: break
    time.sleep(0.1)
print("kafka-python", parts(), "same member", c._coordinator._generation.member_id == member)
stop = True
t.join()
c.close(autocommit=False)
)py";
  // The script goes to the shell in single quotes, so a quote inside it is written as '\'': the
  // string is closed, an escaped quote added and the string opened again.
  const std::string cmd = "timeout 90 /usr/bin/python3 -c '" + std::regex_replace(script, std::regex("'"), "'\\''") +
                          "' " + std::to_string(port()) + " " + std::to_string(kafka_port) + " " + key() + " 2>&1";
  std::string out;
  // Reads until the script closes its output, so this waits for its end or for the 90-second
  // timeout.
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  // Either member may get either partition, so the pattern accepts 0 or 1 in both places and
  // captures them. The rest is fixed, including the member id that must not have changed.
  const std::regex shape(R"(alone \[0, 1\]\nhttp 200 \[([01])\]\nin time True\nkafka-python \[([01])\] same member True\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, shape)) << out;
  // Two different values out of 0 and 1 mean that together the members hold the whole stream.
  EXPECT_NE(m[1].str(), m[2].str()) << out;
}

// Runs a WebSocket client: connects, makes the given POSTs, then prints each of `count` messages
// on a line of its own ("status N" when the upgrade is refused).
std::string websocket_client_on(unsigned short port, const std::string& key, const std::string& target, int count,
                               const std::string& posts_json) {
  // The socket is opened before the posts are made, so the messages they cause have to arrive
  // through an open connection. A refused upgrade prints its status and ends before any post. The
  // receive has a ten-second limit, and what goes wrong after that appears as a traceback in the
  // output, where the line count or comparison catches it.
  static const char* script = R"py(
import json, sys, urllib.request, websocket
url, count, port, key, posts = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], json.loads(sys.argv[5])
try:
    ws = websocket.create_connection(url, timeout=10)
except websocket.WebSocketBadStatusException as e:
    print("status", e.status_code)
    sys.exit(0)
for path, body in posts:
    req = urllib.request.Request("http://127.0.0.1:%s%s" % (port, path), data=body.encode(), method="POST",
                                 headers={"authorization": "Bearer " + key, "content-type": "application/json"})
    urllib.request.urlopen(req).read()
for _ in range(count):
    print(ws.recv(), flush=True)
ws.send("anything")
ws.close()
)py";
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + target;
  // The address is quoted because its "&" would otherwise end the shell command.
  const std::string cmd = "/usr/bin/python3 -c " + shell_quote(script) + " " + shell_quote(url) + " " +
                          std::to_string(count) + " " + std::to_string(port) + " " + shell_quote(key) + " " +
                          shell_quote(posts_json) + " 2>&1";
  return shell(cmd).first;
}
std::string websocket_client(const std::string& target, int count, const std::string& posts_json) {
  return websocket_client_on(StreamHttp::port(), StreamHttp::key(), target, count, posts_json);
}

TEST_F(StreamHttp, TheStreamWebSocketPushesRecordsAsTheyArrive) {
  // Opened before the stream exists: silent, then the records as they are published.
  auto out = websocket_client("/v1/db/shop/streams/live/ws?from=-1&token=" + shop_key, 2,
                              R"([["/v1/db/shop/streams/live", "{\"records\":[\"a\",{\"value\":\"b\"}]}"]])");
  auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  // A bare string in "records" is published as data, whereas "value" carries plain text; the two
  // messages show the same difference as an HTTP read.
  EXPECT_EQ(steady(lines[0]), R"({"at":"T","control":null,"data":"a","headers":{},"key":null,"offset":0,"partition":0,"timestamp":0,"value":null})");
  EXPECT_EQ(steady(lines[1]), R"({"at":"T","control":null,"data":null,"headers":{},"key":null,"offset":1,"partition":0,"timestamp":0,"value":"b"})");

  // From an offset on; the token wins over the header; "system" and plain requests are refused.
  out = websocket_client("/v1/db/shop/streams/live/ws?from=1&token=" + shop_key, 1, "[]");
  // Asking for one message from offset 1 must give the second record, not replay the first.
  EXPECT_NE(out.find(R"("offset":1,)"), std::string::npos) << out;
  EXPECT_EQ(websocket_client("/v1/db/system/streams/live/ws?token=" + admin, 0, "[]"), "status 403\n");
  EXPECT_EQ(websocket_client("/v1/db/shop/streams/live/ws?token=nope", 0, "[]"), "status 401\n");
  // The key is good, so the answer is not about rights: a plain GET is told to upgrade.
  EXPECT_EQ(call("GET", "/v1/db/shop/streams/live/ws", shop_key).status, 426);
  // The token travels in the address, so this searches the server's whole output so far to make
  // sure that the key was not logged.
  EXPECT_EQ(server->output().find(shop_key), std::string::npos);
}

TEST_F(StreamHttp, TheChangeWebSocketReplaysThenFollows) {
  // The change log belongs to the shared database, and the replay begins with its first change.
  // This test therefore counts on no earlier test having made a table; one placed before it would
  // shift the three lines.
  ASSERT_EQ(shop("POST", "/query", R"j({"sql":"CREATE TABLE notes (id int PRIMARY KEY, body text)"})j").status, 200);
  ASSERT_EQ(shop("POST", "/query", R"j({"sql":"INSERT INTO notes VALUES (1, 'one')"})j").status, 200);
  // The replay starts at the first record: the table's creation, then the first insert.
  auto out = websocket_client("/v1/db/shop/changes/ws?token=" + shop_key, 3,
                              R"j([["/v1/db/shop/query", "{\"sql\":\"INSERT INTO notes VALUES (2, 'two')\"}"]])j");
  // The first two changes existed before the socket was opened and are replayed; the third is made
  // by the client itself after connecting and comes live.
  auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_NE(lines[0].find(R"("op":"ddl")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("table":"notes","op":"insert")"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"one\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\"two\""), std::string::npos) << lines[2];
  EXPECT_TRUE(lines[0].starts_with(R"({"seq":)"));
}

// A reader that resumes behind the trim of the change log is told which changes it lost and
// the oldest one kept, never handed a page that starts past the gap as if nothing were missing.
// A reader at 0 asks for whatever is kept, and one at the change before the oldest misses none.
TEST(ChangeLogTrim, ReadersBehindTheTrimAreToldWhatTheyLost) {
  // Uses servers of its own instead of the fixture, because it needs another option and a restart
  // on the same data directory.
  TempDir dir;
  const std::string admin = init_data_dir(dir.path());
  // Both servers below start with the same options. The directory has been initialised already,
  // which also gave the admin key, so they must not do it again.
  const ServeOptions options{.args = {"--changes-keep", "1000"}, .env = {{"TARVIK_NO_HARDEN", "1"}},
                             .data_dir = dir.path(), .init = false};
  std::string key;
  {
    // The block ends the first server's life before the second one opens the directory; the key is
    // declared outside because it is needed after the restart.
    Server first(options);
    ASSERT_TRUE(first.started()) << first.output();
    key = capture(bearer_request(first.port(), "POST", "/v1/databases", admin, R"({"name":"shop"})").body,
                  R"re("key":"([^"]+)")re");
    ASSERT_FALSE(key.empty());
    // Changes 1 (the table) to 2501 (its rows).
    for (const char* sql : {"CREATE TABLE t (id int PRIMARY KEY)", "INSERT INTO t SELECT g FROM generate_series(1, 2500) g"})
      ASSERT_EQ(bearer_request(first.port(), "POST", "/v1/db/shop/query", key,
                               std::string(R"({"sql":")") + sql + R"("})").status, 200) << sql;
    // The first server has to exit with 0, so that the second one opens what an orderly stop left.
    ASSERT_EQ(first.stop(SIGTERM), 0) << first.output();
  }
  // The trim's first pass runs as the server starts, and keeps changes 1502 to 2501.
  Server s(options);
  ASSERT_TRUE(s.started()) << s.output();
  auto read = [&](const std::string& since) {
    return bearer_request(s.port(), "GET", "/v1/db/shop/changes?limit=1&since=" + since, key);
  };
  // The trim runs beside the requests, so the oldest change is polled for up to ten seconds. With
  // 2501 changes and 1000 kept, 2501 - 1000 = 1501 are gone and 1502 is the first one left.
  for (int i = 0; i < 100 && read("0").body.find(R"("seq":1502)") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_NE(read("0").body.find(R"("seq":1502)"), std::string::npos) << read("0").body;

  struct Case {
    std::string since;
    int status;
    std::string body;  // whole for a refusal, a part of it otherwise
  };
  // A reader at n asks for n + 1 onwards. From 5 it would need 6, so 6 to 1501 are reported lost;
  // from 1500 it misses only 1501; from 1501 the next is 1502 and nothing is missing. Zero is the
  // exception that starts at the oldest change kept. At 2501 there is nothing newer, and "last"
  // stays where the reader was.
  const Case cases[] = {
      {"5", 400, error_body("55000", "changes 6 to 1501 were trimmed from the log; the oldest kept is 1502")},
      {"1500", 400, error_body("55000", "changes 1501 to 1501 were trimmed from the log; the oldest kept is 1502")},
      {"1501", 200, R"("seq":1502,"table":"t"}],"last":1502})"},
      {"0", 200, R"("seq":1502,"table":"t"}],"last":1502})"},
      {"2501", 200, R"({"changes":[],"last":2501})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since);
    auto r = read(c.since);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
    else EXPECT_EQ(r.body, c.body);
  }
  // The change WebSocket refuses such a reader before the upgrade, and serves one at the gap's end.
  EXPECT_EQ(websocket_client_on(s.port(), key, "/v1/db/shop/changes/ws?since=5&token=" + key, 0, "[]"), "status 400\n");
  // Position 1501 is the last one trimmed, so the stream of changes begins at 1502 without a gap.
  auto out = websocket_client_on(s.port(), key, "/v1/db/shop/changes/ws?since=1501&token=" + key, 1, "[]");
  EXPECT_TRUE(out.starts_with(R"({"seq":1502,)")) << out;
}

// A WebSocket opened with a key that is then revoked sends nothing more: the next change closes
// it instead of going out.
// A change WebSocket opened with a key that is then revoked sends nothing after the revocation,
// and closes whether or not a change comes after it.
TEST_F(StreamHttp, ARevokedKeyClosesTheChangeWebSocket) {
  ASSERT_EQ(shop("POST", "/query", R"j({"sql":"CREATE TABLE revoked_ws (id int PRIMARY KEY)"})j").status, 200);
  // The first round makes no change after the revocation, so the socket has to close without one
  // to trigger it; the second inserts a row that must not be sent.
  for (const std::string after : {"", "INSERT INTO revoked_ws VALUES (1)"}) {
    SCOPED_TRACE(after);
    // Made anew in each round, since the key of the round before has been revoked.
    auto made = shop("POST", "/keys", R"({"name":"watcher","role":"admin","admin":true})");
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string id = capture(made.body, R"re("id":"([^"]+)")re");
    const std::string watcher = capture(made.body, R"re("key":"([^"]+)")re");
    const std::string out = revoked_websocket(port(), key(), watcher, id,
                                              {"/v1/db/shop/changes/ws", "", "\"op\":\"ddl\"", after,
                                               "\"table\":\"revoked_ws\",\"op\":\"insert\""});
    // The same result is required in both rounds: the socket closed and the insert did not go out.
    EXPECT_EQ(out, "after revocation closed, the change sent: False\n");
  }
}

// A number that goes on with other text is refused, never read as the default: "from=0;drop"
// must not quietly read from the start. Values that are no number at all keep the default.
TEST_F(StreamHttp, NumbersWithTrailingTextAreRefused) {
  ASSERT_EQ(shop("POST", "/streams/digits", R"({"records":["a","b"]})").status, 201);
  struct Case {
    std::string target, name;
  };
  // The cases cover each kind of numeric value, on streams, groups, changes and the flow feed. A
  // sign in front does not excuse text behind, as with -1x and +2x, and an encoded blank after the
  // 5 counts as text too.
  const Case cases[] = {
      {"/v1/db/shop/streams/digits?from=0;drop", "from"},
      {"/v1/db/shop/streams/digits?from=-1x", "from"},
      {"/v1/db/shop/streams/digits?limit=5%20", "limit"},
      {"/v1/db/shop/streams/digits?partition=0abc", "partition"},
      {"/v1/db/shop/streams/digits/offsets?timestamp=12h", "timestamp"},
      {"/v1/db/shop/streams/digits/groups/digits/next?limit=1;2", "limit"},
      {"/v1/db/shop/changes?since=3;drop", "since"},
      {"/v1/db/shop/changes?limit=%2B2x", "limit"},
      {"/v1/db/shop/flow?after=3;drop", "after"},
      {"/v1/db/shop/flow?seconds=60s", "seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Fetching for a group is the one POST among these targets; the others are reads.
    const bool post = c.target.find("/next") != std::string::npos;
    auto r = call(post ? "POST" : "GET", c.target, shop_key);
    EXPECT_EQ(r.status, 400);
    // The quotes around the name are expected with their backslashes, as they stand inside the
    // JSON string of the message.
    EXPECT_EQ(r.body, error_body("22023", "query value \\\"" + c.name + "\\\" is not a number"));
  }
  // The WebSockets refuse them before the upgrade.
  EXPECT_EQ(websocket_client("/v1/db/shop/changes/ws?since=1x&token=" + shop_key, 0, "[]"), "status 400\n");
  EXPECT_EQ(websocket_client("/v1/db/shop/streams/digits/ws?from=1x&token=" + shop_key, 0, "[]"), "status 400\n");
  // A partition beyond 32 bits is no stream's, not partition 0 of this one.
  EXPECT_EQ(websocket_client("/v1/db/shop/streams/digits/ws?partition=4294967296&token=" + shop_key, 0, "[]"),
            "status 400\n");
  // The counterpart of the cases above: x does not begin with a number at all, so the default
  // start is used and the read succeeds.
  EXPECT_EQ(shop("GET", "/streams/digits?from=x").status, 200);
  EXPECT_EQ(shop("GET", "/changes?since=abc").status, 200);
}

}  // namespace
}  // namespace tarvik_test
