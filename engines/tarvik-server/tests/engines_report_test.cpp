// The engines report: its wording helpers, the state rules of a section, the listener probe,
// and GET /v1/engines on the real executable.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/engines_report.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik_process.hpp"

namespace {

using namespace tarvik_test;
using tarvik::json::JsonValue;
using tarvik::server::EngineHealth;

// Pins the exact wording of three text helpers by table, mostly at the values where one unit or
// word gives way to the next. A change to a threshold or to the rounding shows here first.
TEST(EnginesReportWords, SizesAgesAndCountsReadAsTheConsoleShowsThem) {
  // Units step by 1024: plain bytes carry no decimal, larger units carry one, so 1536 / 1024 gives
  // "1.5 KB". TB is the last unit, which is why 2^50 stays "1024.0 TB" instead of moving up. The
  // 1.5 GB entry multiplies before it divides, so the integer arithmetic loses nothing.
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KB"},
      {1536, "1.5 KB"},     {1048576, "1.0 MB"},      {1073741824ull * 3 / 2, "1.5 GB"},
      {1ull << 40, "1.0 TB"}, {1ull << 50, "1024.0 TB"},
  };
  for (const auto& [n, text] : sizes) EXPECT_EQ(tarvik::server::size_text(n), text) << n;

  // Ages are in hours, so 1.0 / 60 is one minute. The unit is picked from the unrounded value:
  // 0.9999 h is still under an hour and rounds to "60 min ago", while exactly 1 turns to hours.
  // From 48 h on, whole days are shown, and 84 h (3.5 days) rounds up to 4.
  const std::pair<double, const char*> ages[] = {
      {0, "just now"},         {0.5 / 60, "just now"}, {1.0 / 60, "1 min ago"},  {5.4 / 60, "5 min ago"},
      {0.9999, "60 min ago"},  {1, "1.0 h ago"},       {47.94, "47.9 h ago"},    {48, "2 days ago"},
      {84, "4 days ago"},
  };
  for (const auto& [h, text] : ages) EXPECT_EQ(tarvik::server::age_text(h), text) << h;

  // Both word forms are passed in because "indexes" can't be built by a fixed rule. The singular
  // goes with 1, and zero takes the plural.
  EXPECT_EQ(tarvik::server::count_phrase(1, "index", "indexes"), "1 index");
  EXPECT_EQ(tarvik::server::count_phrase(0, "index", "indexes"), "0 indexes");
  EXPECT_EQ(tarvik::server::count_phrase(3, "key", "keys"), "3 keys");
}

// A section's state is the worst one reported so far. The test mixes rows and direct calls to
// raise_state, because the two treat "idle" differently.
TEST(EnginesReportWords, RowsRaiseTheStateOnlyTowardsWorse) {
  EngineHealth e("skelmet", "Skelmet");
  e.add_item("a", "ok", "");
  e.add_item("b", "idle", "");
  e.add_item("c", "off", "");
  // Rows that are "idle" or "off" leave the section "ok": one unused database must not make a
  // working engine look unused. Only the direct raise_state("idle") below moves it.
  EXPECT_EQ(e.status, "ok");
  e.raise_state("idle");
  EXPECT_EQ(e.status, "idle");
  e.raise_state("off");  // "off" ranks below "idle"
  EXPECT_EQ(e.status, "idle");
  // The worse row comes first on purpose: if the last row simply won, the "warn" that follows
  // would pull the section back from "error".
  e.add_item("d", "error", "broken");
  e.add_item("e", "warn", "slow");
  EXPECT_EQ(e.status, "error");
  // 1.25 has an exact binary form, so the 1.3 in the output shows the rounding to one decimal,
  // with the half going up, and not an error of representation.
  e.check_ms = 1.25;
  e.add_metric_count("Keys", 42);
  // The whole text is compared, which also fixes what a reader may rely on: members sorted by
  // name, rows in the order they were added, the count written as the string "42", and an empty
  // summary or detail written out instead of dropped.
  EXPECT_EQ(e.to_json().dump(),
            R"({"checkMs":1.3,"id":"skelmet","items":[{"detail":"","name":"a","status":"ok"},)"
            R"({"detail":"","name":"b","status":"idle"},{"detail":"","name":"c","status":"off"},)"
            R"({"detail":"broken","name":"d","status":"error"},{"detail":"slow","name":"e","status":"warn"}],)"
            R"("metrics":[{"label":"Keys","value":"42"}],"name":"Skelmet","status":"error","summary":""})");
  // JSON has no way to write NaN, so a check time that is not a number has to come out as null for
  // the document to stay parseable.
  e.check_ms = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(e.to_json().dump().find(R"("checkMs":null)"), std::string::npos);
}

// A loopback port that nothing listens on (bound, then released).
unsigned short unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves the port at 0, which asks the kernel to pick a free one during
  // bind. The call to getsockname then overwrites the structure with the number it picked.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The length is both input and output for getsockname, so it must hold the buffer's size before
  // the call.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The structure holds the port in network byte order, while callers put it into text and
  // endpoints, which need host order.
  return ntohs(a.sin_port);
}

// Takes one section through the three outcomes of a probe in turn. They share the same
// EngineHealth, so the checks look at the newest metric with back(), and the state checks rely on
// the failing probe coming last.
TEST(EnginesReportProbe, AListenerIsOffAnsweringOrAnError) {
  namespace ip = boost::asio::ip;
  EngineHealth e("orrindel", "Orrindel");
  // With no endpoint there is nothing to connect to: the metric reads "off" and the section's
  // state is not touched.
  e.probe_listener("Kafka protocol", std::nullopt, std::nullopt);
  ASSERT_EQ(e.metrics.back().second, "off");

  // A live listener on the unspecified address is reached through loopback, and is shown by
  // its public text when one is set.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // All zero apart from the family means every local address and a port chosen by the kernel.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // This is the wildcard address a server listens on, not one to show to a client. The port is
  // converted because the endpoint wants host byte order.
  const ip::tcp::endpoint any(ip::address_v4::any(), ntohs(a.sin_port));
  // Nobody calls accept on this socket. The kernel completes the handshakes in the listen backlog,
  // so being able to connect is what counts as an answer here.
  e.probe_listener("Kafka protocol", any, std::nullopt);
  EXPECT_TRUE(std::regex_match(e.metrics.back().second,
                               std::regex("127\\.0\\.0\\.1:" + std::to_string(any.port()) + R"( · answers in \d+\.\d ms)")))
      << e.metrics.back().second;
  // The public text replaces the address in what is shown, yet the connection still goes to the
  // endpoint, since nothing in the test listens at kafka.example.
  e.probe_listener("Kafka protocol", any, std::string("kafka.example:9092"));
  EXPECT_TRUE(e.metrics.back().second.starts_with("kafka.example:9092 · answers in ")) << e.metrics.back().second;
  ::close(fd);
  // One "off" and two answering probes so far: each added a metric, but no row and no change of
  // state. That makes the single row after the failed probe below clearly the failure's own.
  EXPECT_EQ(e.status, "ok");
  EXPECT_TRUE(e.items.empty());

  // A refused connection names the address, never the public text, and makes the engine "error".
  const ip::tcp::endpoint closed(ip::address_v4::loopback(), unused_port());
  const std::string where = "127.0.0.1:" + std::to_string(closed.port());
  e.probe_listener("Kafka protocol", closed, std::string("kafka.example:9092"));
  EXPECT_EQ(e.metrics.back().second, where + " · not answering");
  // ASSERT and not EXPECT, because the next lines index the first row and must not run on an empty
  // list.
  ASSERT_EQ(e.items.size(), 1u);
  EXPECT_EQ(e.items[0].name, "Kafka protocol");
  // The metric says only that nothing answers, while the row's detail carries the system's reason
  // for it.
  EXPECT_EQ(e.items[0].detail, "cannot connect to " + where + ": Connection refused");
  EXPECT_EQ(e.status, "error");
}

// --- GET /v1/engines ---

using Headers = std::vector<std::pair<std::string, std::string>>;

// The Authorization header is sent even when the key is empty, as a bare "Bearer " with no
// credential after it. The 401 check relies on that.
HttpResponse call(const Server& s, const std::string& method, const std::string& target, const std::string& key,
                  const std::string& body = {}) {
  return http_request(s.port(), method, target, body, {{"authorization", "Bearer " + key}});
}

// Uses EXPECT because an ASSERT can't return from a function with a result. On a body that does
// not parse, the caller gets a default JsonValue, so a test should check the document's shape
// before it reads members.
JsonValue report(const Server& s, const std::string& key) {
  auto r = call(s, "GET", "/v1/engines", key);
  EXPECT_EQ(r.status, 200) << r.body;
  auto parsed = tarvik::json::parse_json_value(r.body);
  EXPECT_TRUE(parsed.has_value()) << r.body;
  return parsed ? *parsed : JsonValue();
}

// The reference points into doc, so doc must outlive it. The "engines" member is used unchecked,
// and at() throws past the end, which is why the tests assert the array's size before they use an
// index.
const JsonValue& engine(const JsonValue& doc, std::size_t i) { return doc.find("engines")->as_array().at(i); }

// A missing member and one that is not a string both give "<missing>", which keeps them apart from
// a string that is present but empty.
std::string text(const JsonValue& e, const char* key) {
  const JsonValue* v = e.find(key);
  return v && v->is_string() ? v->as_string() : "<missing>";
}

// The engine's items as "name|status|detail" lines and its figures as "label=value" lines.
std::string items_of(const JsonValue& e) {
  // Folding the rows into one string lets a single comparison check their number, order and
  // content. A row "shop", "ok", "1 key" becomes "shop|ok|1 key" and a line feed.
  std::string out;
  for (const JsonValue& i : e.find("items")->as_array())
    out += text(i, "name") + "|" + text(i, "status") + "|" + text(i, "detail") + "\n";
  return out;
}
std::string metrics_of(const JsonValue& e) {
  std::string out;
  for (const JsonValue& m : e.find("metrics")->as_array()) out += text(m, "label") + "=" + text(m, "value") + "\n";
  return out;
}

// Checks the shape of the whole reply on a server with no user databases, then who is allowed to
// read it.
TEST(EnginesReportServed, AFreshServerReportsEveryEngineIdleOrOff) {
  Server s({}, {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(s.started()) << s.output();
  const JsonValue doc = report(s, s.admin_key());
  ASSERT_TRUE(doc.is_object());
  // Joining the member names means an added, missing or renamed member fails the comparison, not
  // just the ones looked up by name.
  std::string keys;
  for (const auto& m : doc.as_object()) keys += m.key + ",";
  EXPECT_EQ(keys, "checkedAt,engines,role,server,status,version,");
  EXPECT_EQ(text(doc, "role"), "primary");
  // Six engines are idle and two are off in the table below, and still the overall state is "ok":
  // neither state counts as trouble.
  EXPECT_EQ(text(doc, "status"), "ok");
  EXPECT_EQ(text(doc, "version"), "0.2.9");
  EXPECT_TRUE(std::regex_match(text(doc, "checkedAt"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")))
      << text(doc, "checkedAt");
  std::string server_keys;
  for (const auto& m : doc.find("server")->as_object()) server_keys += m.key + ",";
  EXPECT_EQ(server_keys, "latencyMs,requests,serverErrors,slowQueries,uptimeSeconds,");

  // Entries are matched by position, so the table also fixes the order of the engines. The summary
  // is a prefix, because the first one goes on with text that differs between runs.
  struct Expected {
    const char* id;
    const char* name;
    const char* status;
    const char* summary;
  };
  const Expected expected[] = {
      {"vellistor", "Vellistor", "ok", "1 database read, "},
      {"halvenrow", "Halvenrow", "idle", "No databases yet"},
      {"skelmet", "Skelmet", "idle", "No database uses a cache yet"},
      {"orrindel", "Orrindel", "idle", "No streams yet"},
      {"cobbrenn", "Cobbrenn", "idle", "No buckets yet"},
      {"miravell", "Miravell", "idle", "No search indexes yet"},
      {"migrate", "Migration Engine", "idle", "No migrations"},
      {"replication", "Replication", "off", "Not set up (one server)"},
      {"backups", "Backups", "off", "Scheduled backups are off (--backup-dir)"},
  };
  // Must stop the test on a mismatch, since the loop indexes both lists with the same counter.
  ASSERT_EQ(doc.find("engines")->as_array().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const JsonValue& e = engine(doc, i);
    std::string members;
    for (const auto& m : e.as_object()) members += m.key + ",";
    EXPECT_EQ(members, "checkMs,id,items,metrics,name,status,summary,");
    EXPECT_EQ(text(e, "id"), expected[i].id);
    EXPECT_EQ(text(e, "name"), expected[i].name);
    EXPECT_EQ(text(e, "status"), expected[i].status) << expected[i].id;
    EXPECT_TRUE(text(e, "summary").starts_with(expected[i].summary)) << text(e, "summary");
    EXPECT_TRUE(e.find("checkMs")->is_number());
  }
  // The system database is there from the start, which explains why this engine already reports
  // one database while the others report none.
  EXPECT_TRUE(std::regex_match(items_of(engine(doc, 0)), std::regex("system\\|ok\\|reads · \\d+\\.\\d KB\n")))
      << items_of(engine(doc, 0));
  EXPECT_TRUE(std::regex_match(metrics_of(engine(doc, 0)),
                               std::regex("Databases=1\nData=\\d+\\.\\d KB\nEncrypted=none\nWrites=accepted\n")))
      << metrics_of(engine(doc, 0));
  EXPECT_TRUE(std::regex_match(metrics_of(engine(doc, 1)),
                               std::regex("p50 / p95 / p99=[0-9.]+ / [0-9.]+ / [0-9.]+ ms\nRequests=\\d+\nServer "
                                          "errors=0\nOpen transactions=0\nSlow queries kept=0\nPostgres protocol=off\n")))
      << metrics_of(engine(doc, 1));
  EXPECT_EQ(metrics_of(engine(doc, 2)), "Keys=0\nMemory=0 B (up to 256.0 MB per database)\nRedis protocol=off\n");
  EXPECT_EQ(metrics_of(engine(doc, 6)), "Jobs=0\nRunning=0\n");

  // Only the server admin may read it.
  auto made = call(s, "POST", "/v1/databases", s.admin_key(), R"({"name":"shop"})");
  // The reply carries the new database's own key, which is needed for the refusal below.
  ASSERT_EQ(made.status, 201) << made.body;
  // A valid key of one database is recognised but not enough, hence 403. The empty key further
  // down identifies nobody and gives 401.
  auto refused = call(s, "GET", "/v1/engines", string_member(made.body, "key"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            R"({"error":{"code":"42501","message":"this needs the server admin key or the console account"}})");
  EXPECT_EQ(call(s, "GET", "/v1/engines", "").status, 401);
}

// Two databases are made, but only "shop" uses any engine features. A row for "plain" in the
// cache, stream, bucket or search sections would mean that unused databases are being listed.
TEST(EnginesReportServed, EachEngineListsOnlyTheDatabasesThatUseIt) {
  TempDir backups;
  // The address is fixed before the start because it is passed on the command line and later
  // expected word for word in the cache section's metrics.
  const std::string redis = "127.0.0.1:" + std::to_string(unused_port());
  // With the slow-query mark at 0 no latency row is added, however slow the requests.
  Server s({"--backup-dir", backups.path().string(), "--backup-every", "1.5", "--backup-keep", "3", "--cache-listen",
            redis, "--slow-ms", "0"},
           {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(s.started()) << s.output();
  const std::string admin = s.admin_key();
  const std::string shop = string_member(call(s, "POST", "/v1/databases", admin, R"({"name":"shop"})").body, "key");
  // Nothing more is done with "plain", so its key is only checked for presence as proof that the
  // database was made.
  ASSERT_FALSE(string_member(call(s, "POST", "/v1/databases", admin, R"({"name":"plain"})").body, "key").empty());
  ASSERT_EQ(call(s, "PUT", "/v1/db/shop/cache/greeting", shop, "hello").status, 200);
  ASSERT_EQ(call(s, "POST", "/v1/db/shop/streams", shop, R"({"name":"events","partitions":3})").status, 201);
  ASSERT_EQ(call(s, "POST", "/v1/db/shop/buckets", shop, R"({"name":"photos"})").status, 201);
  ASSERT_EQ(call(s, "POST", "/v1/db/shop/query", shop,
                 R"j({"sql":"CREATE TABLE notes (id int PRIMARY KEY, body text)"})j")
                .status,
            200);
  ASSERT_EQ(call(s, "POST", "/v1/db/shop/query", shop, R"j({"sql":"INSERT INTO notes VALUES (1, 'cat'), (2, 'dog')"})j")
                .status,
            200);
  ASSERT_EQ(call(s, "POST", "/v1/db/shop/search/indexes", shop, R"({"table":"notes","fields":["body"]})").status, 201);
  ASSERT_EQ(call(s, "POST", "/v1/db/shop/backups", shop).status, 201);

  JsonValue doc = report(s, admin);
  // Guards the fixed indexes up to 8 used from here on.
  ASSERT_EQ(doc.find("engines")->as_array().size(), 9u);
  EXPECT_EQ(text(doc, "status"), "warn");  // plain has no backup yet

  EXPECT_TRUE(std::regex_match(items_of(engine(doc, 0)),
                               std::regex("plain\\|ok\\|reads · [0-9.]+ KB\nshop\\|ok\\|reads · [0-9.]+ KB\n"
                                          "system\\|ok\\|reads · [0-9.]+ KB\n")))
      << items_of(engine(doc, 0));
  // Storage counts the system database as well, giving three. The SQL section below counts just
  // the two user databases.
  EXPECT_TRUE(text(engine(doc, 0), "summary").starts_with("3 databases read, ")) << text(engine(doc, 0), "summary");
  EXPECT_TRUE(std::regex_match(items_of(engine(doc, 1)),
                               std::regex("plain\\|ok\\|SELECT 1 in [0-9]+\\.[0-9]{2} ms\n"
                                          "shop\\|ok\\|SELECT 1 in [0-9]+\\.[0-9]{2} ms\n")))
      << items_of(engine(doc, 1));
  EXPECT_TRUE(std::regex_match(text(engine(doc, 1), "summary"),
                               std::regex("2 databases answer, slowest in [0-9]+\\.[0-9]{2} ms")));

  const JsonValue& cache = engine(doc, 2);
  EXPECT_EQ(text(cache, "status"), "ok");
  // Zero hits and misses: the one PUT stored a key, and nothing has read the cache.
  EXPECT_TRUE(std::regex_match(items_of(cache), std::regex("shop\\|ok\\|1 key · \\d+ B of 256\\.0 MB · 0 hits, 0 misses\n")))
      << items_of(cache);
  EXPECT_EQ(text(cache, "summary"), "1 cache, 1 key");
  EXPECT_TRUE(std::regex_match(metrics_of(cache), std::regex("Keys=1\nMemory=\\d+ B \\(up to 256\\.0 MB per database\\)\n"
                                                             "Redis protocol=" + redis + R"( · answers in \d+\.\d ms\n)")))
      << metrics_of(cache);

  // The object store's events go to a stream of their own, "objects".
  EXPECT_EQ(items_of(engine(doc, 3)), "shop|ok|2 streams · 4 partitions\n");
  // Four partitions are the three asked for in "events" plus one for "objects".
  EXPECT_EQ(metrics_of(engine(doc, 3)), "Streams=2\nPartitions=4\nKafka protocol=off\n");
  EXPECT_EQ(text(engine(doc, 3), "summary"), "2 streams, 4 partitions");
  EXPECT_EQ(items_of(engine(doc, 4)), "shop|ok|1 bucket · 0 objects · 0 B\n");
  EXPECT_EQ(text(engine(doc, 4), "summary"), "1 bucket, 0 objects, 0 B");
  // Both rows were inserted before the index was made and are still counted as documents. How many
  // changes it is behind is left open, and the optional "s" covers the reading "1 change".
  EXPECT_TRUE(std::regex_match(items_of(engine(doc, 5)), std::regex("shop\\|ok\\|1 index · 2 documents · \\d+ changes? behind\n")))
      << items_of(engine(doc, 5));
  EXPECT_EQ(text(engine(doc, 5), "summary"), "1 index, 2 documents");

  const JsonValue& kept = engine(doc, 8);
  EXPECT_EQ(text(kept, "status"), "warn");  // plain has no backup yet
  // The command line's 1.5 is taken as hours, and the keep count is repeated as given.
  EXPECT_EQ(metrics_of(kept), "Every=1.5 h\nKept=3\n");
  EXPECT_TRUE(std::regex_match(items_of(kept), std::regex("plain\\|warn\\|no backup yet\n"
                                                          "shop\\|ok\\|1 backup · newest just now · [0-9.]+ KB\n")))
      << items_of(kept);
  // The summary speaks of the newest backup among all databases, so "plain" having none shows in
  // its row and in the state but not here.
  EXPECT_EQ(text(kept, "summary"), "Newest backup just now");
}

}  // namespace
