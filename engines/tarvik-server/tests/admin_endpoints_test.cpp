// The administrative endpoints on the real executable: audit, schema, verify, backups and a
// database's statistics.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tarvik_process.hpp"

namespace {

using namespace tarvik_test;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Occurrences do not overlap, as the search resumes behind each match; `what` must not be empty,
// or it would never move on.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// All tests of the suite share one server and the databases "shop" and "other", so what one test
// changes the later ones see. Several compare exact figures of "shop" (one table, three rows, one
// active key); a test that needs a new key or more rows makes them in "other" or in a database of
// its own.
class AdminEndpoints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The keep of 2 is what the pruning test counts on, and a slow-query threshold of 0 lets even
    // quick statements appear among the slow queries that the statistics test looks for.
    backups = new TempDir();
    server = new Server({"--backup-dir", backups->path().string(), "--backup-keep", "2", "--slow-ms", "0"},
                        {{"TARVIK_NO_HARDEN", "1"}});
    // Without a server there is nothing to call; SetUp then fails each test and shows the server's
    // output.
    if (!server->started()) return;
    admin = server->admin_key();
    shop_key = string_member(call("POST", "/v1/databases", admin, R"({"name":"shop"})").body, "key");
    other_key = string_member(call("POST", "/v1/databases", admin, R"({"name":"other"})").body, "key");
    // These three rows are the figure that the verify, backup, statistics and metrics tests
    // expect.
    call("POST", "/v1/db/shop/query", shop_key, R"j({"sql":"CREATE TABLE items (id int PRIMARY KEY, name text)"})j");
    call("POST", "/v1/db/shop/query", shop_key, R"j({"sql":"INSERT INTO items VALUES (1, 'a'), (2, 'b'), (3, 'c')"})j");
  }
  static void TearDownTestSuite() {
    // The server was given the directory's path, so it goes before the directory does.
    delete server;
    delete backups;
  }
  void SetUp() override { ASSERT_TRUE(server->started()) << server->output(); }
  static HttpResponse call(const std::string& method, const std::string& target, const std::string& credential,
                           const std::string& body = {}, Headers headers = {}) {
    return bearer_request(server->port(), method, target, credential, body, headers);
  }
  // Static, because GoogleTest makes a new fixture object for each test while the suite's set-up
  // runs once.
  static TempDir* backups;
  static Server* server;
  static std::string admin, shop_key, other_key;
};
TempDir* AdminEndpoints::backups = nullptr;
Server* AdminEndpoints::server = nullptr;
std::string AdminEndpoints::admin, AdminEndpoints::shop_key, AdminEndpoints::other_key;

// Creating a key and revoking it makes the two newest entries known, so the order can be checked:
// the revocation must come first.
TEST_F(AdminEndpoints, TheAuditLogIsReadNewestFirstWithinItsLimits) {
  auto made = call("POST", "/v1/db/other/keys", other_key, R"({"name":"reader","role":"reader"})");
  ASSERT_EQ(made.status, 201) << made.body;
  ASSERT_EQ(call("DELETE", "/v1/db/other/keys/" + string_member(made.body, "id"), other_key).status, 200);
  auto log = call("GET", "/v1/db/other/audit", other_key);
  ASSERT_EQ(log.status, 200) << log.body;
  EXPECT_TRUE(std::regex_search(log.body, std::regex(R"(^\{"entries":\[\{"action":"key.revoke","at":"[^"]+",)"
                                                     R"("detail":.*"keyId":.*"role":"[^"]*","seq":\d+\},)"
                                                     R"(\{"action":"key.create")")))
      << log.body;
  // The count without a limit is the yardstick for the limits below. It holds because reading the
  // log adds no entry to it.
  const std::size_t all = count_of(log.body, "\"seq\":");
  ASSERT_GE(all, 2u);
  // A limit of 0 is raised to 1 and a plus sign is accepted; a negative, non-numeric or very large
  // limit gives as many entries as no limit at all.
  const std::pair<std::string, std::size_t> limits[] = {
      {"?limit=0", 1}, {"?limit=1", 1}, {"?limit=+1", 1}, {"?limit=-1", all}, {"?limit=abc", all}, {"?limit=5000", all}};
  for (const auto& [query, n] : limits)
    EXPECT_EQ(count_of(call("GET", "/v1/db/other/audit" + query, other_key).body, "\"seq\":"), n) << query;

  // A key of one database is refused on another, "system" included, with 403. The server admin
  // gets 400 for a path that names no database and 404 for an unknown one; an empty expected body
  // means that only the status is compared.
  const std::tuple<std::string, std::string, int, std::string> refusals[] = {
      {"/v1/db/shop/audit", other_key, 403, error_body("42501", "this key belongs to database \\\"other\\\"")},
      {"/v1/db/system/audit", other_key, 403, error_body("42501", "this key belongs to database \\\"other\\\"")},
      {"/v1/audit", admin, 400, error_body("22023", "name the database: /v1/db/<name>/\xE2\x80\xA6")},
      {"/v1/db/none/audit", admin, 404, ""},
  };
  for (const auto& [path, key, status, body] : refusals) {
    auto r = call("GET", path, key);
    EXPECT_EQ(r.status, status) << path << " " << r.body;
    if (!body.empty()) EXPECT_EQ(r.body, body) << path;
  }
  EXPECT_EQ(call("GET", "/v1/db/system/audit", admin).status, 200);
}

// The system database refuses to show its schema even to the server admin, yet the same admin may
// verify it.
TEST_F(AdminEndpoints, SchemaAndVerifyDescribeAndCheckADatabase) {
  auto schema = call("GET", "/v1/db/shop/schema", shop_key);
  ASSERT_EQ(schema.status, 200) << schema.body;
  EXPECT_TRUE(schema.body.starts_with(R"({"routines":[],"tables":[{)")) << schema.body;
  EXPECT_NE(schema.body.find(R"("name":"items")"), std::string::npos);
  EXPECT_EQ(call("GET", "/v1/db/system/schema", admin).body, error_body("42501", "the system database is read-only"));

  auto verify = call("POST", "/v1/db/shop/verify", shop_key);
  ASSERT_EQ(verify.status, 200) << verify.body;
  // The table's primary key does not show up under indexEntries, which stays 0 with three rows
  // stored.
  EXPECT_EQ(verify.body, R"({"ok":true,"report":{"indexEntries":0,"issues":[],"rows":3,"tables":1}})");
  auto empty = call("POST", "/v1/db/other/verify", other_key);
  EXPECT_EQ(empty.body, R"({"ok":true,"report":{"indexEntries":0,"issues":[],"rows":0,"tables":0}})");
  // The verification writes an audit entry itself. With limit=1 only the newest entry is read, so
  // no other audited call on "shop" may come between the two.
  auto log = call("GET", "/v1/db/shop/audit?limit=1", shop_key);
  EXPECT_TRUE(std::regex_search(log.body, std::regex(R"("action":"verify".*"detail":\{"issues":0,"ms":\d+,"ok":true,"rows":3\})")))
      << log.body;
  EXPECT_EQ(call("POST", "/v1/db/system/verify", admin).status, 200);
  EXPECT_EQ(call("POST", "/v1/db/system/verify", shop_key).status, 403);
}

// Three backups with a keep of 2 must leave two, both in the list that the server gives and among
// the files on disk.
TEST_F(AdminEndpoints, BackupsAreWrittenWithTheirCountsAndPrunedToTheKeep) {
  for (int i = 0; i < 3; ++i) {
    auto made = call("POST", "/v1/db/shop/backups", shop_key);
    ASSERT_EQ(made.status, 201) << made.body;
    // Size, times, hash and version differ from run to run and are matched by form only; the row
    // and table counts are fixed by the suite's set-up.
    EXPECT_TRUE(std::regex_search(made.body, std::regex(R"(^\{"backup":\{"bytes":\d+,"createdAt":"[^"]+","encrypted":false,)"
                                                        R"("file":"shop-[0-9T-]+Z\.tarvik","rows":3,"sha256":"[0-9a-f]{64}",)"
                                                        R"("tables":1,"verified":true,"version":"[^"]+"\}\}$)")))
        << made.body;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // distinct stamps
  }
  auto list = call("GET", "/v1/db/shop/backups", shop_key);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(count_of(list.body, "\"file\":"), 2u) << list.body;
  EXPECT_NE(list.body.find(R"("configured":true,"database":"shop","directory":")"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find(R"("encrypted":false,"everyHours":24.0,"keep":2})"), std::string::npos) << list.body;
  std::size_t files = 0;
  // Only the backups proper are counted, each true comparison adding 1; files with another
  // extension beside them do not matter.
  for (const auto& e : std::filesystem::directory_iterator(backups->path() / "shop")) files += e.path().extension() == ".tarvik";
  EXPECT_EQ(files, 2u);
  // A backup made on request is told apart from one of the schedule by "scheduled":false.
  auto log = call("GET", "/v1/db/shop/audit?limit=1", shop_key);
  EXPECT_TRUE(std::regex_search(log.body, std::regex(R"("action":"backup".*"scheduled":false)"))) << log.body;

  EXPECT_EQ(call("POST", "/v1/db/system/backups", admin).status, 201);
  EXPECT_EQ(call("POST", "/v1/db/system/backups", shop_key).status, 403);
}

TEST_F(AdminEndpoints, StatisticsCountTablesKeysAndTheDatabasesOwnSlowQueries) {
  // This puts a query of "other" on record, so that its absence from the statistics of "shop"
  // below proves something.
  call("POST", "/v1/db/other/query", other_key, R"({"sql":"SELECT 1"})");
  auto stats = call("GET", "/v1/db/shop/stats", shop_key);
  ASSERT_EQ(stats.status, 200) << stats.body;
  // The one active key is the one made with the database. The list of slow queries must have at
  // least one entry, which the threshold of 0 provides.
  EXPECT_TRUE(std::regex_search(stats.body, std::regex(R"(^\{"dataFileBytes":[1-9]\d*,"database":"shop",)"
                                                       R"("keys":\{"active":1,"revoked":0\},"slowQueries":\[\{)")))
      << stats.body;
  EXPECT_TRUE(stats.body.ends_with(R"(],"tables":[{"name":"items","rows":3}]})")) << stats.body;
  EXPECT_EQ(stats.body.find(R"("database":"other")"), std::string::npos);
  EXPECT_EQ(call("GET", "/v1/db/system/stats", admin).body, error_body("42501", "the system database is read-only"));
  // Running as a reader takes the admin rights away for this request, although the key itself is
  // an admin key.
  EXPECT_EQ(call("GET", "/v1/db/shop/stats", shop_key, "", {{"x-tarvik-run-as", R"({"role":"reader"})"}}).body,
            error_body("42501", "this needs an admin key"));
}

TEST_F(AdminEndpoints, RunAsFromTheHeaderIsAuditedLikeRunAsInTheBody) {
  const Headers header{{"x-tarvik-run-as", R"({"role":"auditor","tenant":"t1"})"}};
  const std::pair<std::string, std::string> requests[] = {
      {"/v1/db/shop/query", R"j({"sql":"SELECT 1"})j"},
      {"/v1/db/shop/transaction", R"j({"statements":[{"sql":"SELECT 2"}]})j"},
  };
  // "shop" has a single key, so the id read here is that of shop_key, which the audit entries must
  // name.
  auto keys = call("GET", "/v1/db/shop/keys", shop_key).body;
  const std::string key_id = string_member(keys, "id");
  for (const auto& [path, body] : requests) {
    auto r = call("POST", path, shop_key, body, header);
    ASSERT_EQ(r.status, 200) << path << " " << r.body;
    auto log = call("GET", "/v1/db/shop/audit?limit=1", shop_key).body;
    // The role inside "detail" is the one taken on by the header, while the last one is the key's
    // own. The header names no user, so userId is null.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"("action":"admin.run_as","at":"[^"]+","detail":\{"role":"auditor",)"
                                                  R"("sql":"SELECT [12]","tenant":"t1","userId":null\},"keyId":")" +
                                                  key_id + R"(","role":"admin")")))
        << path << " " << log;
  }
}

// A write through /query and a transaction through /transaction each reach the commit queue
// once; a query commits nothing.
TEST_F(AdminEndpoints, AWriteReachesTheCommitQueueOnce) {
  // A database of its own keeps the writes of other tests out of the counter.
  const std::string key = string_member(call("POST", "/v1/databases", admin, R"({"name":"counted"})").body, "key");
  ASSERT_FALSE(key.empty());
  // Reads the counter from the metrics text; -1 stands for a missing sample, which the check that
  // `before` is at least 1 turns into a failure.
  auto committed = [] {
    const std::string body = call("GET", "/metrics", admin).body;
    std::smatch m;
    if (!std::regex_search(body, m, std::regex(R"(\ntarvik_commit_requests_total\{database="counted"\} ([0-9]+)\n)")))
      return -1L;
    return std::stol(m[1]);
  };
  // The statement is pasted into the JSON as it is, so it must hold no double quotes or
  // backslashes.
  auto query = [&](const std::string& sql) {
    return call("POST", "/v1/db/counted/query", key, R"({"sql":")" + sql + R"("})").status;
  };
  ASSERT_EQ(query("CREATE TABLE counted (id int PRIMARY KEY)"), 200);
  const long before = committed();
  ASSERT_GE(before, 1);
  EXPECT_EQ(query("INSERT INTO counted VALUES (1)"), 200);
  EXPECT_EQ(committed(), before + 1);
  EXPECT_EQ(query("SELECT id FROM counted WHERE id = 1"), 200);
  EXPECT_EQ(committed(), before + 1);
  EXPECT_EQ(call("POST", "/v1/db/counted/transaction", key,
                 R"j({"statements":[{"sql":"INSERT INTO counted VALUES (2)"},{"sql":"SELECT count(*) FROM counted"}]})j")
                .status,
            200);
  // The transaction's two statements add one request together: the INSERT above made it before +
  // 1, and this makes it before + 2.
  EXPECT_EQ(committed(), before + 2);
}

TEST_F(AdminEndpoints, MetricsAreExposedInTheTextFormatToTheServerAdminOnly) {
  auto metrics = call("GET", "/metrics", admin);
  ASSERT_EQ(metrics.status, 200) << metrics.body;
  EXPECT_EQ(metrics.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  // Every line is a HELP, a TYPE or a sample of the family last announced; families in order.
  std::vector<std::string> families;
  std::istringstream lines(metrics.body);
  // A sample has at most one label and a plain decimal value; a metric with two labels or an
  // exponent would need a wider pattern.
  const std::regex sample(R"(^([a-z_]+)(\{[a-z]+="[^"]*"\})? -?[0-9]+(\.[0-9]+)?$)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line.starts_with("# HELP ")) {
      // The name starts behind the seven characters of "# HELP " and ends at the next space: for
      // tarvik_up the space is at 16, and 16 - 7 gives its nine characters.
      families.push_back(line.substr(7, line.find(' ', 7) - 7));
    } else if (!line.starts_with("# TYPE ")) {
      ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
      EXPECT_EQ(m[1], families.back()) << line;
    }
  }
  // The list is exact and ordered, so a metric added to the server, removed or moved has to be
  // changed here too.
  EXPECT_EQ(families, (std::vector<std::string>{
                          "tarvik_up", "tarvik_uptime_seconds", "tarvik_requests_total", "tarvik_request_latency_ms",
                          "tarvik_slow_queries", "tarvik_open_transactions", "tarvik_database_bytes",
                          "tarvik_database_rows", "tarvik_database_tables", "tarvik_commits_total",
                          "tarvik_commit_requests_total", "tarvik_commit_parallel_total", "tarvik_commit_rerun_total"}));
  EXPECT_NE(metrics.body.find("\ntarvik_up 1\n"), std::string::npos);
  EXPECT_NE(metrics.body.find("\ntarvik_database_rows{database=\"shop\"} 3\n"), std::string::npos) << metrics.body;
  // The system database has no row count in the metrics, though the server's statistics below do
  // list it.
  EXPECT_EQ(metrics.body.find("tarvik_database_rows{database=\"system\"}"), std::string::npos);

  auto stats = call("GET", "/v1/stats", admin);
  EXPECT_TRUE(std::regex_search(stats.body, std::regex(R"(^\{"dataBytes":\d+,"databases":\[\{[^}]*"name":"system")"))) << stats.body;
  EXPECT_TRUE(std::regex_search(stats.body, std::regex(R"("requests":\{"clientErrors":\d+,"serverErrors":\d+,"total":\d+\},"slowQueries":\[)")))
      << stats.body;
  // The key of a database, admin of it or not, opens neither of the server-wide pages.
  for (const char* path : {"/metrics", "/v1/stats"})
    EXPECT_EQ(call("GET", path, shop_key).body,
              error_body("42501", "this needs the server admin key or the console account"));
}

// Needs a server started without --backup-dir, so it cannot use the shared one. Listing still
// succeeds and says that nothing is configured; only making a backup is an error.
TEST(AdminBackupsOff, WithoutADirectoryTheListIsEmptyAndABackupIsRefused) {
  Server server({}, {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(server.started()) << server.output();
  Headers auth{{"authorization", "Bearer " + server.admin_key()}};
  auto list = http_request(server.port(), "GET", "/v1/db/system/backups", "", auth);
  EXPECT_TRUE(list.body.starts_with(R"({"backups":[],"configured":false,"database":"system","directory":null,)"))
      << list.body;
  auto made = http_request(server.port(), "POST", "/v1/db/system/backups", "", auth);
  EXPECT_EQ(made.status, 400);
  EXPECT_EQ(made.body, error_body("22023", "no backup directory is set; start the server with --backup-dir"));
}

// The schedule's first run comes 30 s after start when nothing has been backed up yet.
TEST(AdminBackupsScheduled, TheFirstScheduledRunBacksUpEveryDatabaseAndAuditsIt) {
  TempDir dir;
  // An interval of 0 does not turn the schedule off: the log still announces a next run, 30
  // seconds away.
  Server server({"--backup-dir", dir.path().string(), "--backup-every", "0"}, {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(server.started()) << server.output();
  Headers auth{{"authorization", "Bearer " + server.admin_key()}};
  ASSERT_EQ(http_request(server.port(), "POST", "/v1/databases", R"({"name":"loadtest"})", auth).status, 201);
  auto out = server.wait_for_output("next scheduled backup");
  ASSERT_TRUE(out) << server.output();
  EXPECT_NE(out->find("in_seconds=30"), std::string::npos) << *out;
  // The wait has to outlast those 30 seconds and the backup itself.
  ASSERT_TRUE(server.wait_for_output("backup written and verified", std::chrono::seconds(60))) << server.output();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "system"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "loadtest"));
  // The entry follows the log line.
  const std::regex entry(R"("action":"backup".*"scheduled":true.*"keyId":"system:backup")");
  HttpResponse log;
  // Polls for up to five seconds (50 times 100 ms); the check after the loop fails with the last
  // answer if the entry never came.
  for (int i = 0; i < 50; ++i) {
    log = http_request(server.port(), "GET", "/v1/db/system/audit?limit=1", "", auth);
    if (std::regex_search(log.body, entry)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(std::regex_search(log.body, entry)) << log.body;
}

// A backup still running once the server's stop has waited out its patience is ended by it:
// its caller is answered (or, past the answer's moment, closed), no file of it is left, and
// the process ends then rather than when the backup would have. Each row's check runs a long
// loop, so the backup's check of its copy lasts far past the stop's ten seconds while the rows
// went in at once.
// The database "shop", whose backups are slow to check: each row's CHECK runs a long loop, so
// the check of a copy lasts far past the stop's ten seconds while the rows went in at once.
void make_slow_to_check_shop(const Server& server, const Headers& auth) {
  ASSERT_EQ(http_request(server.port(), "POST", "/v1/databases", R"({"name":"shop"})", auth).status, 201);
  // The order matters. While knob holds 0 the loop in slow_ok ends at once and the 100 rows go in
  // quickly; raising it to 3000000 afterwards makes a later check of all rows take 100 times
  // 3000000 turns. The UPDATE touches only knob, so it does not run the check of w.
  for (const char* sql :
       {"CREATE TABLE knob (n int)", "INSERT INTO knob VALUES (0)",
        "CREATE FUNCTION slow_ok(k int) RETURNS boolean LANGUAGE plpgsql AS $$ DECLARE i int := 0; lim int; BEGIN "
        "SELECT n INTO lim FROM knob; WHILE i < lim LOOP i := i + 1; END LOOP; RETURN true; END $$",
        "CREATE TABLE w (id int PRIMARY KEY, k int CHECK (slow_ok(k)))",
        "INSERT INTO w SELECT g, g FROM generate_series(1, 100) g", "UPDATE knob SET n = 3000000"}) {
    auto r = http_request(server.port(), "POST", "/v1/db/shop/query", std::string(R"({"sql":")") + sql + R"("})", auth);
    ASSERT_EQ(r.status, 200) << sql << ": " << r.body;
  }
}

// With the error code a missing directory gives an empty string instead of an exception, so ""
// means no files, whether or not the directory was ever made.
std::string files_in(const std::filesystem::path& dir) {
  std::string names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names += e.path().filename().string() + " ";
  return names;
}

TEST(AdminBackupAtAStop, AStopEndsALongBackupAndLeavesNoFile) {
  TempDir dir;
  Server server({"--backup-dir", dir.path().string()}, {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(server.started()) << server.output();
  Headers auth{{"authorization", "Bearer " + server.admin_key()}};
  make_slow_to_check_shop(server, auth);
  HttpResponse answer;
  // The request blocks until the backup ends, so it runs on a thread of its own while the test
  // stops the server.
  std::thread caller([&] { answer = http_request(server.port(), "POST", "/v1/db/shop/backups", "", auth); });
  // Gives the backup time to get under way; a stop before that would test nothing.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The limit of 20 seconds leaves room for the ten that the stop waits before it ends the backup.
  // An exit code of 0 shows an orderly end.
  EXPECT_EQ(server.stop(SIGTERM, std::chrono::seconds(20)), 0) << server.output();
  // The thread writes `answer` by reference, so it must be finished before the answer is read.
  caller.join();
  // Status 0 means that no answer arrived because the connection closed first, which is allowed;
  // an answer that did arrive must carry this error.
  if (answer.status != 0) {
    EXPECT_EQ(answer.body, error_body("57P01", "terminating connection due to administrator command"));
  }
  EXPECT_EQ(files_in(dir.path() / "shop"), "") << "a stopped backup left files behind";
}

// A process killed during a backup leaves its copy, as large as the database, under the work
// name; no manifest names it, so no pruning ever took it. The next start removes such copies and
// unfinished manifests, and nothing else.
TEST(AdminBackupAtAStop, AStartRemovesWhatAKilledBackupLeft) {
  TempDir dir;
  const auto shop = dir.path() / "shop";
  std::filesystem::create_directories(shop);
  const std::string stamp = "2027-01-02T23-14-24-773888Z";
  // Both forms of the stamp are covered, with and without the fraction of a second, and both the
  // copy and the manifest.
  const std::filesystem::path left[] = {shop / ("shop-" + stamp + ".partial"),
                                        shop / ("shop-" + stamp + ".tarvik.json.partial"),
                                        shop / "shop-2027-01-02T23-14-24Z.partial"};
  // Each of these misses one condition for removal: a finished backup, a name without a stamp, the
  // prefix of another database, and a fitting name outside the database's own directory.
  const std::filesystem::path kept[] = {shop / ("shop-" + stamp + ".tarvik"), shop / "shop-notes.partial",
                                        shop / ("other-" + stamp + ".partial"), dir.path() / ("shop-" + stamp + ".partial")};
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before the server starts.
  for (const auto& f : left) std::ofstream(f) << "x";
  for (const auto& f : kept) std::ofstream(f) << "x";
  Server server({"--backup-dir", dir.path().string()}, {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(server.started()) << server.output();
  // Checked as soon as the server counts as started, so the removal has to be finished by then,
  // not left to a later task.
  for (const auto& f : left) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(std::filesystem::exists(f)) << f;
}

// A scheduled backup under way when the server stops ends at once, its file thrown away: it
// is background work the schedule takes again after the next start, and held the process
// until the whole backup was written and checked.
TEST(AdminBackupAtAStop, AStopEndsAScheduledBackupAtOnce) {
  TempDir dir;
  Server server({"--backup-dir", dir.path().string(), "--backup-every", "0"}, {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(server.started()) << server.output();
  Headers auth{{"authorization", "Bearer " + server.admin_key()}};
  // The first scheduled run comes 30 seconds after the start, so the database has to be ready
  // before that to be part of it.
  make_slow_to_check_shop(server, auth);
  // "system" goes first; "shop" is under way once its backup has been logged.
  ASSERT_TRUE(server.wait_for_output("backup written and verified database=system", std::chrono::seconds(60)))
      << server.output();
  // Lets the backup of "shop" start after the one of "system" has been logged.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Half the time allowed for a requested backup: a scheduled one is not waited for, so the stop
  // has no patience to run out.
  EXPECT_EQ(server.stop(SIGTERM, std::chrono::seconds(10)), 0) << server.output();
  EXPECT_EQ(files_in(dir.path() / "shop"), "") << "a stopped backup left files behind";
  // No client waits for a scheduled backup, so its failure is looked for in the server's log.
  EXPECT_NE(server.output().find("scheduled backup failed database=shop error=\"terminating connection due to administrator command\""),
            std::string::npos)
      << server.output();
}

}  // namespace
