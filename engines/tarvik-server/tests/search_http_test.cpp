// Full-text search against the real executable: creating and querying indexes, the follower,
// the refusals of the index endpoints and the tenant scope of searches.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "tarvik_process.hpp"

namespace {

using namespace tarvik_test;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The keys of the hits of a search answer, in answer order: [1],[2],...
std::string hit_keys(const std::string& body) {
  std::string out;
  static const std::regex key(R"("key":(\[[^\]]*\]))");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), key); it != std::sregex_iterator(); ++it)
    out += (out.empty() ? "" : ",") + (*it)[1].str();
  return out;
}

class SearchHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new Server({}, {{"TARVIK_NO_HARDEN", "1"}});
    if (!server->started()) return;
    admin = server->admin_key();
    shop_key = string_member(call("POST", "/v1/databases", admin, R"({"name":"shop"})").body, "key");
    sql("CREATE TABLE notes (id int PRIMARY KEY, body text, org text)");
    sql("INSERT INTO notes VALUES (1, 'Running runs ran runner', 't1'), (2, 'the cat sat', 't1'), "
        "(3, 'cat and dog', 't2'), (4, 'a dog <barks> & bites', NULL)");
    created = call("POST", "/v1/db/shop/search/indexes", shop_key,
                   R"({"table":"notes","fields":["body"],"tenantColumn":"org"})");
    sql("GRANT SELECT ON notes TO reader");
    sql("CREATE POLICY everyone ON notes FOR SELECT USING (true)");
    reader_key = string_member(call("POST", "/v1/db/shop/keys", shop_key, R"({"name":"r","role":"reader"})").body, "key");
    auto tenant_key =
        string_member(call("POST", "/v1/db/shop/keys", shop_key, R"({"name":"t","role":"reader","tenant":"t1"})").body, "key");
    tenant_token = string_member(call("POST", "/v1/tokens", tenant_key, R"({"role":"reader","tenant":"t1"})").body, "token");
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server->started()) << server->output();
    ASSERT_FALSE(shop_key.empty());
    ASSERT_FALSE(tenant_token.empty());
  }
  static HttpResponse call(const std::string& method, const std::string& target, const std::string& credential,
                           const std::string& body = {}, Headers headers = {}) {
    return bearer_request(server->port(), method, target, credential, body, headers);
  }
  static HttpResponse sql(const std::string& text) {
    std::string escaped;
    for (char c : text) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    auto r = call("POST", "/v1/db/shop/query", shop_key, R"({"sql":")" + escaped + R"("})");
    EXPECT_EQ(r.status, 200) << text << ": " << r.body;
    return r;
  }
  static std::string search(const std::string& query, const std::string& credential = shop_key) {
    auto r = call("GET", "/v1/db/shop/search?" + query, credential);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    return r.body;
  }
  static Server* server;
  static std::string admin, shop_key, reader_key, tenant_token;
  static HttpResponse created;
};
Server* SearchHttp::server = nullptr;
std::string SearchHttp::admin, SearchHttp::shop_key, SearchHttp::reader_key, SearchHttp::tenant_token;
HttpResponse SearchHttp::created;

TEST_F(SearchHttp, CreateThenQuery) {
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.body,
            R"({"index":{"fields":["body"],"keyColumns":["id"],"table":"notes","tenantColumn":"org"},"indexed":4})");
  EXPECT_TRUE(std::filesystem::exists(server->data_dir() / "databases" / "shop-search.tarvik"));

  auto running = search("q=running");
  EXPECT_TRUE(std::regex_match(running, std::regex(R"(\{"hits":\[\{"fields":\{"body":"Running runs ran runner"\},)"
                                                   R"("highlights":\{"body":"<mark>Running</mark> <mark>runs</mark> ran )"
                                                   R"(<mark>runner</mark>"\},"key":\[1\],"score":\d+\.\d{1,3},)"
                                                   R"("table":"notes"\}\],"query":"running"\})")))
      << running;
  EXPECT_NE(search("q=bites").find(R"("highlights":{"body":"a dog &lt;barks&gt; &amp; <mark>bites</mark>"})"),
            std::string::npos);
  EXPECT_EQ(search(""), R"({"hits":[],"query":""})");
  EXPECT_EQ(search("q=%2Bcat+dog&table=nothing"), R"({"hits":[],"query":"+cat dog"})");

  auto listed = call("GET", "/v1/db/shop/search/indexes", shop_key);
  EXPECT_TRUE(std::regex_match(listed.body,
                               std::regex(R"(\{"checkpoint":(\d+),"error":null,"feed":\1,"indexes":\[\{"config":)"
                                          R"(\{"fields":\["body"\],"keyColumns":\["id"\],"table":"notes",)"
                                          R"("tenantColumn":"org"\},"documents":4\}\],"lag":0,"syncing":true\})")))
      << listed.body;
}

TEST_F(SearchHttp, QuerySyntax) {
  struct Case {
    std::string query;
    std::string keys;
  };
  const Case cases[] = {
      {"q=the", ""},
      {"q=-cat", ""},
      {"q=cat", "[2],[3]"},
      {"q=dog+-cat", "[4]"},
      {"q=%2Bcat+dog", "[3],[2]"},
      {"q=runn*", "[1]"},
      {"q=cat+dog&limit=1000", "[3],[2],[4]"},
      {"q=dog&limit=%2B1", "[3]"},
      {"q=dog&limit=+1", "[3]"},
      {"q=dog&limit=0", "[3]"},
      {"q=cat&limit=-3", "[2],[3]"},
      {"q=cat&limit=abc", "[2],[3]"},
  };
  for (const auto& [q, keys] : cases) {
    std::string k = hit_keys(search(q));
    if (q == "q=cat" || q.ends_with("-3") || q.ends_with("abc")) {
      // Equal scores: the order among them is not part of the answer.
      EXPECT_TRUE(k == "[2],[3]" || k == "[3],[2]") << q << ": " << k;
    } else {
      EXPECT_EQ(k, keys) << q;
    }
  }
  // A query string that does not read as texts is refused, not searched and echoed as bytes.
  for (const char* bad : {"q=%FF", "q=caf%C3", "q=%zz"}) {
    auto r = call("GET", std::string("/v1/db/shop/search?") + bad, shop_key);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << bad << ": " << r.body;
  }
}

TEST_F(SearchHttp, IndexRefusals) {
  sql("CREATE TABLE loose (a int, b text)");
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"POST", "/v1/db/shop/search/indexes", R"({"table":"loose","fields":["bdy"]})", 400,
       error_body("22023", "a searched table needs a primary key")},
      {"POST", "/v1/db/shop/search/indexes", R"({"table":"nope","fields":["body"]})", 400,
       error_body("42P01", R"(table \"nope\" does not exist)")},
      {"POST", "/v1/db/shop/search/indexes", R"({"table":"notes","fields":["bdy"]})", 400,
       error_body("42703", R"(column \"bdy\" does not exist)")},
      {"POST", "/v1/db/shop/search/indexes", R"({"table":"notes","fields":["body"],"tenantColumn":"orgg"})", 400,
       error_body("42703", R"(column \"orgg\" does not exist)")},
      {"POST", "/v1/db/shop/search/indexes", R"({"table":"notes","fields":[]})", 400,
       error_body("22023", "an index needs at least one field to search")},
      {"POST", "/v1/db/shop/search/indexes", R"({"table":"notes"})", 400,
       error_body("08P01", "invalid request body: missing field `fields` at line 1 column 18")},
      {"POST", "/v1/db/shop/search/indexes/loose/rebuild", "", 404, error_body("42704", "no index on that table")},
      {"DELETE", "/v1/db/shop/search/indexes/loose", "", 200, R"({"removed":0})"},
      {"GET", "/v1/db/shop/search/indexes", "", 403, error_body("42501", "this needs an admin key")},
      {"GET", "/v1/db/system/search", "", 403, error_body("42501", "the system database is read-only")},
      {"GET", "/v1/db/nowhere/search", "", 404, error_body("3D000", R"(database \"nowhere\" does not exist)")},
  };
  for (const auto& c : cases) {
    const std::string& credential =
        c.target == "/v1/db/shop/search/indexes" && c.method == "GET" ? reader_key : c.target.find("/shop/") == std::string::npos ? admin : shop_key;
    auto r = call(c.method, c.target, credential, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target << " " << c.body;
  }
  EXPECT_FALSE(std::filesystem::exists(server->data_dir() / "databases" / "nowhere-search.tarvik"));
}

// The table of the index paths is the path segment with its escapes resolved: a table whose
// name needs them is reached as its client library sends it.
TEST_F(SearchHttp, AnIndexOnATableWhoseNameNeedsEscaping) {
  sql("CREATE TABLE \"my notes\" (id int PRIMARY KEY, body text)");
  sql("INSERT INTO \"my notes\" VALUES (1, 'spaced out')");
  ASSERT_EQ(call("POST", "/v1/db/shop/search/indexes", shop_key, R"({"table":"my notes","fields":["body"]})").status, 201);
  EXPECT_EQ(call("POST", "/v1/db/shop/search/indexes/my%20notes/rebuild", shop_key).body, R"({"indexed":1})");
  EXPECT_EQ(call("DELETE", "/v1/db/shop/search/indexes/my%20notes", shop_key).status, 200);
  EXPECT_EQ(call("POST", "/v1/db/shop/search/indexes/my%20notes/rebuild", shop_key).body,
            error_body("42704", "no index on that table"));
}

TEST_F(SearchHttp, TenantScope) {
  EXPECT_EQ(hit_keys(search("q=cat+runner", tenant_token)), "[1],[2]");
  EXPECT_EQ(hit_keys(search("q=dog", tenant_token)), "");
  auto all = hit_keys(search("q=dog", shop_key));  // both tenants and none
  EXPECT_TRUE(all == "[3],[4]" || all == "[4],[3]") << all;
  auto as_tenant = call("GET", "/v1/db/shop/search?q=dog", shop_key, {},
                        {{"x-tarvik-run-as", R"({"role":"reader","tenant":"t2"})"}});
  EXPECT_EQ(hit_keys(as_tenant.body), "[3]") << as_tenant.body;
  auto refused = call("GET", "/v1/db/shop/search?q=dog", reader_key);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, error_body("42501", "search needs the database's credential or a tenant's token"));
}

// A caller that is not an admin finds only rows it could SELECT: none of a table its role has
// no grant on, and of a table with row-level security only the rows its policies let through,
// looked up by a key of any type. Hidden documents do not take places: the hits still fill up
// to the limit. An admin key finds them all.
TEST_F(SearchHttp, HitsAreRowsTheCallerMayRead) {
  // A database of its own, so that the other tests' listings stay as they are.
  const std::string key = string_member(call("POST", "/v1/databases", admin, R"({"name":"clinic"})").body, "key");
  ASSERT_FALSE(key.empty());
  auto run = [&](const std::string& text) {
    auto r = call("POST", "/v1/db/clinic/query", key, R"({"sql":")" + text + R"("})");
    EXPECT_EQ(r.status, 200) << text << ": " << r.body;
  };
  run("CREATE TABLE vault (id int PRIMARY KEY, body text, org text)");
  run("INSERT INTO vault VALUES (1, 'quokka vault', 't1')");
  run("CREATE POLICY open ON vault FOR SELECT USING (true)");
  run("CREATE TABLE diary (day date, n int, body text, org text, PRIMARY KEY (day, n))");
  run("INSERT INTO diary VALUES ('2026-03-01', 1, 'quokka diary open', 't1'), "
      "('2026-03-01', 2, 'quokka diary hidden', 't1'), ('2026-03-02', 1, 'quokka diary open', 't2')");
  run("GRANT SELECT ON diary TO reader");
  run("ALTER TABLE diary ENABLE ROW LEVEL SECURITY");
  run("CREATE POLICY shown ON diary FOR SELECT TO reader USING (body NOT LIKE '%hidden%')");
  for (const char* table : {"vault", "diary"})
    ASSERT_EQ(call("POST", "/v1/db/clinic/search/indexes", key,
                   std::string(R"({"fields":["body"],"tenantColumn":"org","table":")") + table + R"("})")
                  .status,
              201);
  const std::string tenant_key =
      string_member(call("POST", "/v1/db/clinic/keys", key, R"({"name":"t","role":"reader","tenant":"t1"})").body, "key");
  const std::string token =
      string_member(call("POST", "/v1/tokens", tenant_key, R"({"role":"reader","tenant":"t1"})").body, "token");
  ASSERT_FALSE(token.empty());

  const Headers as_reader = {{"x-tarvik-run-as", R"({"role":"reader","tenant":"t1"})"}};
  struct Case {
    std::string query, credential;
    Headers headers;
    std::string keys;
  };
  const Case cases[] = {
      {"q=quokka", token, {}, R"(["2026-03-01",1])"},
      {"q=quokka&limit=1", token, {}, R"(["2026-03-01",1])"},
      {"q=quokka&table=vault", token, {}, ""},
      {"q=quokka", key, as_reader, R"(["2026-03-01",1])"},
  };
  for (const auto& c : cases) {
    auto r = call("GET", "/v1/db/clinic/search?" + c.query, c.credential, {}, c.headers);
    EXPECT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(hit_keys(r.body), c.keys) << c.query << ": " << r.body;
    EXPECT_EQ(r.body.find("vault"), std::string::npos) << c.query << ": " << r.body;
  }
  // The admin key sees every tenant's rows of both tables.
  auto all = call("GET", "/v1/db/clinic/search?q=quokka", key).body;
  for (const char* k : {"[1]", R"(["2026-03-01",1])", R"(["2026-03-01",2])", R"(["2026-03-02",1])"})
    EXPECT_NE(hit_keys(all).find(k), std::string::npos) << k << ": " << all;
  // A grant taken back takes the table's rows out of the caller's answers at once.
  run("REVOKE SELECT ON diary FROM reader");
  EXPECT_EQ(hit_keys(call("GET", "/v1/db/clinic/search?q=quokka", token).body), "");
}

// The follower wakes on each commit, so an insert, a move of the row to another key and its
// delete each reach the answers within a second, and the listing then shows nothing left over.
TEST_F(SearchHttp, FollowerTakesChangesWithinASecond) {
  auto answers_within_a_second = [](const std::string& query, const std::string& keys) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::string got;
    do {
      got = hit_keys(search(query));
      if (got == keys) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << query << ": " << got << " a second after the change, not " << keys;
    return false;
  };
  sql("INSERT INTO notes VALUES (10, 'zebra crossing', 't1')");
  EXPECT_TRUE(answers_within_a_second("q=zebra", "[10]"));
  sql("UPDATE notes SET id = 11, body = 'zebra crossing ahead' WHERE id = 10");
  EXPECT_TRUE(answers_within_a_second("q=ahead", "[11]"));
  EXPECT_EQ(hit_keys(search("q=zebra")), "[11]");  // no document is left under the old key
  sql("DELETE FROM notes WHERE id = 11");
  EXPECT_TRUE(answers_within_a_second("q=zebra", ""));

  auto listed = call("GET", "/v1/db/shop/search/indexes", shop_key);
  EXPECT_TRUE(std::regex_search(listed.body, std::regex(R"("documents":4\}\],"lag":0,)"))) << listed.body;
  EXPECT_NE(listed.body.find(R"("error":null)"), std::string::npos) << listed.body;
}

TEST_F(SearchHttp, ListingOfADatabaseWithoutIndexes) {
  auto made = call("POST", "/v1/databases", admin, R"({"name":"empty"})");
  ASSERT_EQ(made.status, 201) << made.body;
  std::string key = string_member(made.body, "key");
  auto r = call("GET", "/v1/search/indexes", key);
  EXPECT_TRUE(std::regex_match(
      r.body, std::regex(R"(\{"checkpoint":0,"error":null,"feed":(\d+),"indexes":\[\],"lag":\1,"syncing":false\})")))
      << r.body;
}

// A table dropped and made again in one transaction, and indexed anew at once: the follower
// takes in the rows written before the drop while the index is made, and then the drop. The
// index made after the drop is not the one the drop takes away, and it follows the new table.
TEST_F(SearchHttp, AnIndexMadeWhileTheFollowerTakesInTheDropOfItsTableStays) {
  sql("CREATE TABLE memos (id int PRIMARY KEY, body text)");
  ASSERT_EQ(call("POST", "/v1/db/shop/search/indexes", shop_key, R"({"table":"memos","fields":["body"]})").status, 201);
  const std::string remade =
      R"j({"statements":[{"sql":"INSERT INTO memos SELECT g, repeat('filler ' || g || ' ', 20) FROM generate_series(2, 451) g"},)j"
      R"j({"sql":"DROP TABLE memos"},{"sql":"CREATE TABLE memos (id int PRIMARY KEY, body text)"},)j"
      R"j({"sql":"INSERT INTO memos VALUES (1, 'lantern')"}]})j";
  for (int round = 0; round < 3; ++round) {
    auto done = call("POST", "/v1/db/shop/transaction", shop_key, remade);
    ASSERT_EQ(done.status, 200) << done.body;
    auto made = call("POST", "/v1/db/shop/search/indexes", shop_key, R"({"table":"memos","fields":["body"]})");
    ASSERT_EQ(made.status, 201) << made.body;
    // Caught up, and done with the work it had taken in (a loaded machine can show a lag of 0
    // while the drop is still being applied).
    std::string listed;
    for (int i = 0; i < 200; ++i) {
      listed = call("GET", "/v1/db/shop/search/indexes", shop_key).body;
      if (listed.find(R"("lag":0,)") != std::string::npos && listed.find(R"("syncing":false)") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(listed.find(R"("table":"memos","tenantColumn":null},"documents":1})"), std::string::npos)
        << "round " << round << ": " << listed;
    sql("INSERT INTO memos VALUES (2, 'lantern light')");
    std::string got;
    for (int i = 0; i < 50 && got != "[1],[2]"; ++i) {
      got = hit_keys(search("q=lantern&table=memos"));
      if (got != "[1],[2]") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(got, "[1],[2]") << "round " << round;
    sql("DELETE FROM memos WHERE id = 2");
  }
  EXPECT_EQ(call("DELETE", "/v1/db/shop/search/indexes/memos", shop_key).status, 200);
  sql("DROP TABLE memos");
}

// A creation whose table is dropped while it builds answers as one made after the drop, and
// takes its definition and the rows of the pages it read away again; so does the database's
// search task, started all the same, once it takes the drop in. Queries stop finding rows that
// are gone.
TEST(SearchBuildOfADroppedTable, TheFollowerTakesAwayWhatAFailedCreationLeft) {
  Server server({}, {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(server.started()) << server.output();
  const std::string key = make_database_key(server.port(), server.admin_key());
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = {}) {
    return bearer_request(server.port(), method, target, key, body);
  };
  auto sql = [&](const std::string& text) {
    auto r = call("POST", "/v1/db/shop/query", R"({"sql":")" + text + R"("})");
    EXPECT_EQ(r.status, 200) << text << ": " << r.body;
  };
  sql("CREATE TABLE docs (id int PRIMARY KEY, body text)");
  for (int from = 1; from <= 100000; from += 50000)
    sql("INSERT INTO docs SELECT g, 'filler ' || g || ' w1 w2 w3 w4 w5 w6 w7 ' || (g * 7) FROM generate_series(" +
        std::to_string(from) + ", " + std::to_string(from + 49999) + ") g");

  HttpResponse created;
  std::thread create([&] { created = call("POST", "/v1/db/shop/search/indexes", R"({"table":"docs","fields":["body"]})"); });
  // Dropped once the build has indexed its first rows.
  for (int i = 0; i < 1000; ++i) {
    auto listed = call("GET", "/v1/db/shop/search/indexes");
    if (listed.body.find(R"("documents":)") != std::string::npos && listed.body.find(R"("documents":0)") == std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sql("DROP TABLE docs");
  create.join();
  if (created.status != 201) {
    EXPECT_EQ(created.body, error_body("42P01", R"(table \"docs\" does not exist)"));
  }

  std::string listed, found;
  for (int i = 0; i < 500; ++i) {
    listed = call("GET", "/v1/db/shop/search/indexes").body;
    found = call("GET", "/v1/db/shop/search?q=filler&limit=1").body;
    if (listed.find(R"("indexes":[])") != std::string::npos && found == R"({"hits":[],"query":"filler"})") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(listed.find(R"("indexes":[])"), std::string::npos) << "creation answered " << created.status << ": " << listed;
  EXPECT_EQ(found, R"({"hits":[],"query":"filler"})") << "creation answered " << created.status;
}

// A build that outlasts the server's stop is ended by it: the process ends within its patience
// rather than at the build's end, and the index, left with part of the
// table, is built whole again when the server next starts. Many words a row keep the build long
// past the stop's ten seconds while the rows go in fast.
TEST(SearchBuildAtAStop, AStopEndsALongBuildAndTheNextStartFinishesIt) {
  const std::map<std::string, std::string> env{{"TARVIK_NO_HARDEN", "1"}};
  TempDir dir;
  std::string key;
  {
    Server first(ServeOptions{.env = env, .data_dir = dir.path()});
    ASSERT_TRUE(first.started()) << first.output();
    key = make_database_key(first.port(), first.admin_key());
    auto sql = [&](const std::string& text) {
      auto r = bearer_request(first.port(), "POST", "/v1/db/shop/query", key, R"({"sql":")" + text + R"("})");
      EXPECT_EQ(r.status, 200) << text << ": " << r.body;
    };
    sql("CREATE TABLE docs (id int PRIMARY KEY, body text)");
    std::string words;
    for (int i = 0; i < 24; ++i)
      words += (i ? " || ' ' || " : "") + std::string("'w") + std::to_string(i) + "' || ((g * " +
               std::to_string(2 * i + 1) + ") % 99991)";
    for (int from = 1; from <= 200000; from += 50000)
      sql("INSERT INTO docs SELECT g, " + words + " FROM generate_series(" + std::to_string(from) + ", " +
          std::to_string(from + 49999) + ") g");

    HttpResponse built;
    std::thread build([&] {
      built = bearer_request(first.port(), "POST", "/v1/db/shop/search/indexes", key, R"({"table":"docs","fields":["body"]})");
    });
    // Stopped once the build has indexed its first rows.
    for (int i = 0; i < 300; ++i) {
      auto listed = bearer_request(first.port(), "GET", "/v1/db/shop/search/indexes", key);
      if (listed.body.find(R"("documents":0)") == std::string::npos && listed.body.find(R"("documents":)") != std::string::npos)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(first.stop(SIGTERM, std::chrono::seconds(25)), 0) << first.output();
    build.join();
    // The answer races the close of the connections two seconds after the drain; one that
    // arrives says why the build ended.
    if (built.status != 0)
      EXPECT_EQ(built.body, error_body("58030", "terminating connection due to administrator command"));
  }
  Server again(ServeOptions{.env = env, .data_dir = dir.path(), .init = false});
  ASSERT_TRUE(again.started()) << again.output();
  // The whole build again: a sanitizer build on a loaded machine takes minutes over it.
  std::string listed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(6);
  while (std::chrono::steady_clock::now() < deadline) {
    listed = bearer_request(again.port(), "GET", "/v1/db/shop/search/indexes", key).body;
    if (listed.find(R"("documents":200000)") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(listed.find(R"("documents":200000)"), std::string::npos) << listed;
  auto hit = bearer_request(again.port(), "GET", "/v1/db/shop/search?q=w23" + std::to_string((199999L * 47) % 99991), key);
  EXPECT_NE(hit.body.find(R"("key":[199999])"), std::string::npos) << hit.body;
}

}  // namespace

// A search store that its disk refuses falls behind its database, and the listing names the
// failure. Once space comes back the index catches up without waiting for another commit, and
// the listing stops showing the failure.
TEST(SearchOnAFullDisk, TheIndexCatchesUpAndItsErrorClearsWhenSpaceReturns) {
  TempDir dir;
  SmallDisk disk(dir.path(), "48m");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs mount (needs root): " << disk.error();
  ServeOptions options;
  options.data_dir = dir.path() / "data";
  options.env = {{"TARVIK_NO_HARDEN", "1"}};
  Server server(options);
  ASSERT_TRUE(server.started()) << server.output();
  const std::string key = make_database_key(server.port(), server.admin_key());
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = {}) {
    return bearer_request(server.port(), method, target, key, body);
  };
  auto sql = [&](const std::string& text) { return call("POST", "/v1/db/shop/query", R"({"sql":")" + text + R"("})"); };
  ASSERT_EQ(sql("CREATE TABLE docs (id int PRIMARY KEY, body text)").status, 200);
  ASSERT_EQ(call("POST", "/v1/db/shop/search/indexes", R"({"table":"docs","fields":["body"]})").status, 201);

  // Full but for half a megabyte: enough for the rows, too little for the postings of their
  // many distinct words.
  const auto filler = dir.path() / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(1 << 16, 'x');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  }
  std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - 512 * 1024);
  std::string rows;
  std::uint32_t seed = 1;
  for (int id = 1; id <= 1000; ++id) {
    rows += (id > 1 ? ", (" : "(") + std::to_string(id) + ", '";
    for (int w = 0; w < 30; ++w) {
      for (int c = 0; c < 8; ++c) {
        seed = seed * 1103515245u + 12345u;
        rows += static_cast<char>('a' + (seed >> 16) % 26);
      }
      rows += ' ';
    }
    rows += "')";
  }
  auto inserted = sql("INSERT INTO docs VALUES " + rows);
  ASSERT_EQ(inserted.status, 200) << inserted.body;

  auto until = [&](const std::regex& wanted, std::chrono::seconds limit) {
    std::string listed;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      listed = call("GET", "/v1/db/shop/search/indexes").body;
      if (std::regex_search(listed, wanted)) return listed;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the listing stayed " << listed;
    return listed;
  };
  until(std::regex(R"("error":"search index: No space left on device")"), std::chrono::seconds(10));
  std::filesystem::remove(filler);
  until(std::regex(R"("error":null,.*"lag":0,)"), std::chrono::seconds(15));
}
