#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "access/crypto.hpp"
#include "tarvik_process.hpp"

namespace {

using namespace tarvik_test;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The text of the first string member `name` of a JSON answer.
class Api : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new Server({"--tx-idle-seconds", "1"}, {{"TARVIK_NO_HARDEN", "1"}});
    if (!server->started()) return;
    admin = server->admin_key();
    auto shop = call("POST", "/v1/databases", admin, R"({"name":"  shop\t"})");
    shop_key = string_member(shop.body, "key");
    auto other = call("POST", "/v1/databases", admin, R"({"name":"other"})");
    other_key = string_member(other.body, "key");
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server->started()) << server->output();
    ASSERT_FALSE(shop_key.empty());
  }
  static HttpResponse call(const std::string& method, const std::string& target, const std::string& credential,
                           const std::string& body = {}, Headers headers = {}) {
    return bearer_request(server->port(), method, target, credential, body, headers);
  }
  static Server* server;
  static std::string admin, shop_key, other_key;
};
Server* Api::server = nullptr;
std::string Api::admin, Api::shop_key, Api::other_key;

TEST_F(Api, CredentialsAreCheckedBeforeAnything) {
  struct Case {
    Headers headers;
    std::string message;
  };
  const std::string missing = "missing, invalid or revoked API key or token";
  const Case cases[] = {
      {{}, missing},
      {{{"authorization", "bearer " + admin}}, missing},
      {{{"authorization", "Bearer   "}}, missing},
      {{{"authorization", "Bearer tk"}}, missing},
      {{{"authorization", "Bearer tk_0000"}}, missing},
      {{{"authorization", "Bearer tx_" + admin.substr(3)}}, missing},
      {{{"authorization", "Bearer tt_abc.def"}}, "invalid or expired token"},
      {{{"authorization", "Bearer ts_00"}}, "your console session has ended; sign in again"},
      {{{"authorization", "Basic " + std::string("dXNlcg==")}}, missing},  // "user": no colon
  };
  for (const Case& c : cases) {
    auto r = http_request(server->port(), "GET", "/v1/databases", "", c.headers);
    EXPECT_EQ(r.status, 401) << c.message;
    EXPECT_EQ(r.headers["www-authenticate"], "Bearer");
    EXPECT_EQ(r.body, error_body("28000", c.message));
  }
  // Basic carries the secret after the first colon; the user name is ignored.
  std::string basic = "Basic ";
  {
    // Base64 of "anyone:" + secret, by hand through the test's own encoder.
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in = "anyone:" + admin, out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
      unsigned v = static_cast<unsigned char>(in[i]) << 16;
      if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
      if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
      out += alphabet[(v >> 18) & 63];
      out += alphabet[(v >> 12) & 63];
      out += i + 1 < in.size() ? alphabet[(v >> 6) & 63] : '=';
      out += i + 2 < in.size() ? alphabet[v & 63] : '=';
    }
    basic += out;
  }
  EXPECT_EQ(http_request(server->port(), "GET", "/v1/databases", "", {{"authorization", basic}}).status, 200);
}

TEST_F(Api, DatabasesAreListedByWhoAsks) {
  auto all = call("GET", "/v1/databases", admin);
  EXPECT_EQ(all.status, 200);
  EXPECT_TRUE(std::regex_search(all.body, std::regex(R"(^\{"databases":\[\{"bytes":\d+,"createdAt":"[^"]+",)"
                                                     R"("encrypted":false,"name":"system","rows":0,"system":true,"tables":0\},)"
                                                     R"(\{[^}]*"name":"other"[^}]*\},\{[^}]*"name":"shop")")))
      << all.body;
  auto own = call("GET", "/v1/databases", shop_key);
  EXPECT_EQ(own.body.find("\"system\""), own.body.rfind("\"system\""));  // the member only, not the entry
  EXPECT_EQ(own.body.find("\"name\":\"other\""), std::string::npos);
  EXPECT_NE(own.body.find("\"name\":\"shop\""), std::string::npos);
  // A server admin key under run-as sees nothing, and is not refused.
  auto run_as = call("GET", "/v1/databases", admin, "", {{"x-tarvik-run-as", R"({"role":"reader"})"}});
  EXPECT_EQ(run_as.status, 200);
  EXPECT_EQ(run_as.body, R"({"databases":[]})");
}

TEST_F(Api, CreateAndDropDatabase) {
  auto made = call("POST", "/v1/databases", admin, R"({"name":"temp","extra":1})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_TRUE(std::regex_search(made.body, std::regex(R"(^\{"database":\{"bytes":\d+,"createdAt":"[^"]+","encrypted":false,)"
                                                      R"("name":"temp","rows":0,"system":false,"tables":0\},)"
                                                      R"("key":\{"admin":true,"createdAt":"[^"]+","database":"temp",)"
                                                      R"("id":"key_[0-9a-f]{16}","key":"tk_[0-9a-f]{48}","name":"connection",)"
                                                      R"("revokedAt":null,"role":"admin","tenant":null,"userId":null\},)"
                                                      R"("s3":\{"accessKeyId":"key_[0-9a-f]{16}",.*"spreadOver":null,)"
                                                      R"("urls":\{"kafka":null,"postgres":null,"redis":null,)"
                                                      R"("tarvik":"tarvik\+http://temp:tk_[0-9a-f]{48}@127\.0\.0\.1/temp"\}\}$)")))
      << made.body;
  std::string key = string_member(made.body, "key");

  struct Refusal {
    std::string method, target, credential, body;
    int status;
    std::string error;
  };
  const std::string admin_only = "this needs the server admin key or the console account";
  const std::string repeat = "to drop a database, repeat its name: ?confirm=<name>";
  const Refusal refusals[] = {
      {"POST", "/v1/databases", admin, R"({"name":"Shop"})", 400,
       error_body("22023", "a database name is 1\u201363 lowercase letters, digits and underscores, starting with a letter")},
      {"POST", "/v1/databases", admin, R"({"name":"postgres"})", 400, error_body("22023", R"(\"postgres\" is reserved)")},
      {"POST", "/v1/databases", admin, R"({"name":"temp"})", 409, error_body("42P04", R"(database \"temp\" already exists)")},
      {"POST", "/v1/databases", key, R"({"name":"more"})", 403, error_body("42501", admin_only)},
      {"DELETE", "/v1/databases/temp", key, "", 403, error_body("42501", admin_only)},
      {"DELETE", "/v1/databases/temp", admin, "", 400, error_body("22023", repeat)},
      {"DELETE", "/v1/databases/temp?confirm=Temp", admin, "", 400, error_body("22023", repeat)},
      {"DELETE", "/v1/databases/system?confirm=system", admin, "", 409,
       error_body("55006", "the system database cannot be dropped")},
      {"DELETE", "/v1/databases/nowhere?confirm=nowhere", admin, "", 404,
       error_body("3D000", R"(database \"nowhere\" does not exist)")},
  };
  EXPECT_TRUE(call("POST", "/v1/databases", admin, "{}").body.starts_with(
      R"({"error":{"code":"08P01","message":"invalid request body: missing field `name` at line 1)"));
  for (const Refusal& r : refusals) {
    auto got = call(r.method, r.target, r.credential, r.body);
    EXPECT_EQ(got.status, r.status) << r.method << " " << r.target << " " << r.body;
    EXPECT_EQ(got.body, r.error) << r.method << " " << r.target << " " << r.body;
  }

  auto dropped = call("DELETE", "/v1/databases/temp?confirm=temp", admin);
  EXPECT_EQ(dropped.status, 200);
  EXPECT_TRUE(std::regex_match(dropped.body, std::regex(R"(\{"dropped":true,"kept":".*/dropped/temp-\d+\.tarvik"\})")))
      << dropped.body;
  EXPECT_EQ(call("GET", "/v1/databases", key).status, 401);  // its key went with it
  EXPECT_EQ(call("POST", "/v1/databases", admin, R"({"name":"temp"})").status, 201);
}

TEST_F(Api, DatabaseIsResolvedFromPathAndCredential) {
  const std::string body = R"({"sql":"SELECT 1"})";
  struct Case {
    std::string target, credential;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"/v1/db/other/query", shop_key, 403, error_body("42501", R"(this key belongs to database \"shop\")")},
      {"/v1/query", admin, 400, error_body("22023", "name the database: /v1/db/<name>/\u2026")},
      {"/v1/db/system/query", admin, 403, error_body("42501", "the system database is read-only")},
      {"/v1/db/nowhere/query", admin, 404, error_body("3D000", R"(database \"nowhere\" does not exist)")},
      {"/v1/db/other/transaction", shop_key, 403, error_body("42501", R"(this key belongs to database \"shop\")")},
      {"/v1/db/other/tx", shop_key, 403, error_body("42501", R"(this key belongs to database \"shop\")")},
  };
  for (const Case& c : cases) {
    auto r = call("POST", c.target, c.credential, body);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.error) << c.target;
  }
}

TEST_F(Api, QueryAnswersTheLastResult) {
  auto r = call("POST", "/v1/query", shop_key, R"({"sql":"SELECT 1"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.body, R"({"columns":[{"name":"?column?","type":"int"}],"command":"SELECT","rowCount":1,"rows":[[1]]})");
  // An engine refusal passes through with its own code and the status it maps to.
  auto bad = call("POST", "/v1/query", shop_key, R"({"sql":"SELEC 1"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with(R"({"error":{"code":"42601","message":")")) << bad.body;
}

// A text parameter with a zero byte is refused as the PostgreSQL front refuses it, by every
// endpoint that takes parameters, and nothing of its statement is kept: stored, it would come
// back whole here and cut short to every PostgreSQL client. Inside a json value it is the
// escape \u0000, which is text like any other.
TEST_F(Api, TextParamsWithAZeroByteAreRefused) {
  ASSERT_EQ(call("POST", "/v1/query", shop_key, R"j({"sql":"CREATE TABLE zeroes (s text)"})j").status, 200);
  const std::string refused = error_body("22021", R"(invalid byte sequence for encoding \"UTF8\": 0x00)");
  const std::string insert = R"j("sql":"INSERT INTO zeroes VALUES ($1)","params":["ab\u0000cd"])j";
  EXPECT_EQ(call("POST", "/v1/query", shop_key, "{" + insert + "}").body, refused);
  EXPECT_EQ(call("POST", "/v1/transaction", shop_key, R"({"statements":[{"sql":"SELECT 1"},{)" + insert + "}]}").body,
            refused);
  std::string id = string_member(call("POST", "/v1/tx", shop_key).body, "id");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(call("POST", "/v1/tx/" + id + "/query", shop_key, "{" + insert + "}").body, refused);
  EXPECT_EQ(call("POST", "/v1/tx/" + id + "/commit", shop_key).status, 200);
  EXPECT_EQ(call("POST", "/v1/query", shop_key, R"j({"sql":"SELECT count(*) FROM zeroes"})j").body,
            R"({"columns":[{"name":"count","type":"int"}],"command":"SELECT","rowCount":1,"rows":[[0]]})");
  auto json = call("POST", "/v1/query", shop_key, R"({"sql":"SELECT $1","params":[{"a":"x\u0000y"}]})");
  EXPECT_EQ(json.status, 200) << json.body;
  EXPECT_NE(json.body.find(R"([[{"a":"x\u0000y"}]])"), std::string::npos) << json.body;
}

// A key's name and the identities that keys, tokens and run-as carry, and an object key, are
// names the server keeps and shows: one with a zero byte is refused with the front's own error,
// and nothing is kept.
TEST_F(Api, NamesWithAZeroByteAreRefused) {
  ASSERT_EQ(call("POST", "/v1/buckets", shop_key, R"({"name":"zeroes"})").status, 201);
  struct Case {
    std::string method, target, body, error;
  };
  const Case cases[] = {
      {"POST", "/v1/keys", R"({"name":"a\u0000b","role":"reader"})", "a key name cannot contain a zero byte"},
      {"POST", "/v1/keys", R"({"name":"ci","role":"reader","tenant":"t\u0000"})", "tenant cannot contain a zero byte"},
      {"POST", "/v1/keys", R"({"name":"ci","role":"reader","userId":"\u0000"})", "userId cannot contain a zero byte"},
      {"POST", "/v1/tokens", R"({"role":"reader","tenant":"t\u0000x"})", "tenant cannot contain a zero byte"},
      {"POST", "/v1/tokens", R"({"role":"reader","userId":"u\u0000"})", "userId cannot contain a zero byte"},
      {"POST", "/v1/query", R"({"sql":"SELECT 1","as":{"role":"reader","tenant":"t\u0000"}})",
       "run-as tenant and userId cannot contain a zero byte"},
      {"POST", "/v1/query", R"({"sql":"SELECT 1","as":{"role":"reader","userId":"\u0000u"}})",
       "run-as tenant and userId cannot contain a zero byte"},
      {"PUT", "/v1/objects/zeroes/a%00b", "x", "an object key cannot contain a zero byte"},
  };
  for (const Case& c : cases) {
    auto r = call(c.method, c.target, shop_key, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, error_body("22023", c.error)) << c.body;
  }
  EXPECT_EQ(call("GET", "/v1/keys", shop_key).body.find("\\u0000"), std::string::npos);
  const auto listed = call("GET", "/v1/objects/zeroes", shop_key).body;
  EXPECT_NE(listed.find(R"("objects":[])"), std::string::npos) << listed;
}

// Queries of one keep-alive connection are served whole on a blocking thread, which reads the
// next request itself: requests sent back to back, one of another route among them, one split
// over several writes and one that comes after the thread stopped waiting are each answered, in
// their order, and "connection: close" still ends the connection after its answer.
TEST_F(Api, QueriesOfOneConnectionAreAnsweredInTheirOrder) {
  int fd = tarvik_test::connect_loopback(server->port());
  ASSERT_GE(fd, 0);
  const timeval patience{10, 0};  // a lost answer fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  auto query = [&](int n, bool last = false) {
    const std::string body = R"({"sql":"SELECT $1","params":[)" + std::to_string(n) + "]}";
    return "POST /v1/db/shop/query HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + shop_key +
           "\r\ncontent-length: " + std::to_string(body.size()) + (last ? "\r\nconnection: close" : "") +
           "\r\n\r\n" + body;
  };
  auto send_all = [&](const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  };
  std::string got;
  // Reads until `count` whole answers have come (each has a Content-Length).
  auto bodies = [&](std::size_t count) {
    std::vector<std::string> out;
    char buf[4096];
    while (out.size() < count) {
      const auto head_end = got.find("\r\n\r\n");
      const auto length_at = got.find("Content-Length: ");
      if (head_end != std::string::npos && length_at != std::string::npos && length_at < head_end) {
        const std::size_t length = std::stoul(got.substr(length_at + 16));
        if (got.size() >= head_end + 4 + length) {
          out.push_back(got.substr(head_end + 4, length));
          got.erase(0, head_end + 4 + length);
          continue;
        }
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  };
  auto rows = [](int n) {
    return R"({"columns":[{"name":"?column?","type":"int"}],"command":"SELECT","rowCount":1,"rows":[[)" +
           std::to_string(n) + "]]}";
  };
  send_all(query(1) + query(2) + "GET /v1/health HTTP/1.1\r\nhost: x\r\n\r\n" + query(3));
  auto first = bodies(4);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0], rows(1));
  EXPECT_EQ(first[1], rows(2));
  EXPECT_EQ(first[2], R"({"status":"ok","version":"0.2.9"})");
  EXPECT_EQ(first[3], rows(3));
  const std::string split = query(4);
  send_all(split.substr(0, 30));
  std::this_thread::sleep_for(std::chrono::microseconds(300));
  send_all(split.substr(30, 60));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // well past the thread's wait
  send_all(split.substr(90));
  EXPECT_EQ(bodies(1), std::vector<std::string>{rows(4)});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  send_all(query(5, true));
  EXPECT_EQ(bodies(1), std::vector<std::string>{rows(5)});
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed after the answer
  ::close(fd);
}

TEST_F(Api, RequestBodyErrorsNameLineAndColumn) {
  struct Case {
    std::string target, body, message;
    int line;
  };
  const Case cases[] = {
      {"/v1/query", "{\"sql\":\n  5}", "invalid type: integer `5`, expected a string", 2},
      {"/v1/query", R"({"sql":"a","sql":"b"})", "duplicate field `sql`", 1},
      {"/v1/query", R"({"params":[]})", "missing field `sql`", 1},
      {"/v1/query", R"({"sql":"a"} {})", "trailing characters", 1},
      {"/v1/query", "", "EOF while parsing a value", 1},
      {"/v1/transaction", R"({"statements":{}})", "invalid type: map, expected a sequence", 1},
      {"/v1/tokens", R"({"role":"r","ttlSeconds":-5})", "invalid value: integer `-5`, expected u64", 1},
      {"/v1/tokens", R"({"role":"r","ttlSeconds":1.5})", "invalid type: floating point `1.5`, expected u64", 1},
  };
  for (const Case& c : cases) {
    auto r = call("POST", c.target, shop_key, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    const std::string head = R"({"error":{"code":"08P01","message":"invalid request body: )" + c.message +
                             " at line " + std::to_string(c.line) + " column ";
    EXPECT_TRUE(r.body.starts_with(head)) << r.body;
    EXPECT_TRUE(std::regex_search(r.body, std::regex(R"( column \d+"\}\}$)"))) << r.body;
  }
  // The run-as rules come after the body: a token or a run-as caller cannot take "as".
  auto as = call("POST", "/v1/db/shop/query", shop_key, R"({"sql":"SELECT 1","as":{"role":"admin"}})");
  EXPECT_EQ(as.body, error_body("22023", "run as a non-admin role: lowercase letters, digits and underscores"));
  auto stacked = call("POST", "/v1/db/shop/query", shop_key, R"({"sql":"SELECT 1","as":{"role":"r"}})",
                      {{"x-tarvik-run-as", R"({"role":"r"})"}});
  EXPECT_EQ(stacked.body, error_body("42501", "this needs an admin key"));
  // An unreadable run-as header is refused, never ignored (that would run with the admin's rights).
  for (std::string value : {"{}", "{\"role\":\"r\xc3\xa9\"}"}) {
    auto header = call("GET", "/v1/databases", admin, "", {{"x-tarvik-run-as", value}});
    EXPECT_EQ(header.body, error_body("22023", "x-tarvik-run-as must be JSON with role, tenant and userId")) << value;
  }
}

TEST_F(Api, TokensCarryTheirKeysLimits) {
  auto issued = call("POST", "/v1/tokens", shop_key, R"({"role":"reader","userId":"u1"})");
  ASSERT_EQ(issued.status, 200) << issued.body;
  EXPECT_TRUE(std::regex_match(issued.body, std::regex(R"(\{"expiresAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ",)"
                                                       R"("token":"tt_[A-Za-z0-9_-]+\.[A-Za-z0-9_-]{43}"\})")))
      << issued.body;
  std::string token = string_member(issued.body, "token");
  // The token is bound to its database, never an admin and never an issuer.
  auto listed = call("GET", "/v1/databases", token);
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("\"name\":\"shop\""), std::string::npos);
  EXPECT_EQ(listed.body.find("\"name\":\"other\""), std::string::npos);
  EXPECT_EQ(call("POST", "/v1/tokens", token, R"({"role":"reader"})").body,
            error_body("42501", "tokens can only be issued with an API key"));
  EXPECT_EQ(call("POST", "/v1/db/other/query", token, R"({"sql":"SELECT 1"})").status, 403);
  EXPECT_EQ(call("POST", "/v1/databases", token, R"({"name":"x"})").status, 403);
  // A token changed by one character does not verify.
  std::string changed = token;
  changed[5] = changed[5] == 'A' ? 'B' : 'A';
  EXPECT_EQ(call("GET", "/v1/databases", changed).body, error_body("28000", "invalid or expired token"));

  struct Case {
    std::string credential, target, body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {shop_key, "/v1/tokens", R"({"role":"admin"})", 403, error_body("42501", "tokens cannot carry the admin role")},
      {shop_key, "/v1/tokens", R"({"role":"Reader"})", 403, error_body("42501", "tokens cannot carry the admin role")},
      {shop_key, "/v1/tokens", R"({"role":"r","ttlSeconds":29})", 400,
       error_body("22023", "ttlSeconds must be between 30 and 3600")},
      {shop_key, "/v1/tokens", R"({"role":"r","ttlSeconds":3601})", 400,
       error_body("22023", "ttlSeconds must be between 30 and 3600")},
      {shop_key, "/v1/tokens", R"({"role":"r","userId":""})", 400,
       error_body("22023", "userId must be 1\u2013200 characters")},
      {admin, "/v1/db/system/tokens", R"({"role":"r"})", 403, error_body("42501", "the system database is read-only")},
  };
  for (const Case& c : cases) {
    auto r = call("POST", c.target, c.credential, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.error) << c.body;
  }
  // A server admin key issues for a named database; the token resolves through the system store.
  auto by_admin = call("POST", "/v1/db/other/tokens", admin, R"({"role":"writer","tenant":"t1","ttlSeconds":30})");
  ASSERT_EQ(by_admin.status, 200) << by_admin.body;
  auto other_list = call("GET", "/v1/databases", string_member(by_admin.body, "token"));
  EXPECT_NE(other_list.body.find("\"name\":\"other\""), std::string::npos) << other_list.body;
}

// Row-level security that follows tarvik.user_id must hold for the tokens a user's key issues.
TEST_F(Api, AUserKeyIssuesTokensForItsOwnUserOnly) {
  for (const char* sql : {"CREATE TABLE notes (id int PRIMARY KEY, owner text, body text)",
                          "CREATE POLICY own ON notes FOR SELECT USING (owner = current_setting('tarvik.user_id'))",
                          "GRANT SELECT ON notes TO reader",
                          "INSERT INTO notes VALUES (1, 'alice', 'mine'), (2, 'bob', 'theirs')"})
    ASSERT_EQ(call("POST", "/v1/db/other/query", other_key, std::string(R"({"sql":")") + sql + "\"}").status, 200) << sql;
  auto made = call("POST", "/v1/db/other/keys", other_key, R"({"name":"alice","role":"reader","userId":"alice"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string alice = string_member(made.body, "key");
  const std::string only_mine = R"({"columns":[{"name":"body","type":"text"}],"command":"SELECT","rowCount":1,"rows":[["mine"]]})";
  const std::string select = R"({"sql":"SELECT body FROM notes ORDER BY id"})";

  EXPECT_EQ(call("POST", "/v1/tokens", alice, R"({"role":"reader","userId":"bob"})").body,
            error_body("42501", "a key can only issue tokens for its own user"));
  for (const char* body : {R"({"role":"reader"})", R"({"role":"reader","userId":"alice"})"}) {
    auto issued = call("POST", "/v1/tokens", alice, body);
    ASSERT_EQ(issued.status, 200) << body << " " << issued.body;
    EXPECT_EQ(call("POST", "/v1/query", string_member(issued.body, "token"), select).body, only_mine) << body;
  }
  // The database's admin key still names any user.
  auto for_bob = call("POST", "/v1/tokens", other_key, R"({"role":"reader","userId":"bob"})");
  EXPECT_EQ(call("POST", "/v1/query", string_member(for_bob.body, "token"), select).body,
            R"({"columns":[{"name":"body","type":"text"}],"command":"SELECT","rowCount":1,"rows":[["theirs"]]})");
}

TEST_F(Api, InteractiveTransactions) {
  auto begun = call("POST", "/v1/tx", shop_key);
  ASSERT_EQ(begun.status, 201) << begun.body;
  EXPECT_TRUE(std::regex_match(begun.body, std::regex(R"(\{"database":"shop","id":"tx_[0-9a-f]{24}","idleSeconds":1\})")))
      << begun.body;
  std::string id = string_member(begun.body, "id");
  const std::string gone = error_body("22023",
                                      "no open transaction has that id (it may have been committed, rolled back or "
                                      "timed out)");

  // Another key may not touch it; an unknown id is reported before a malformed body.
  EXPECT_EQ(call("POST", "/v1/tx/" + id + "/query", admin, R"({"sql":"SELECT 1"})").body,
            error_body("42501", "this transaction belongs to another key"));
  // Nor may a token the same key issued: it carries the key's label but not its admin rights.
  std::string token = string_member(call("POST", "/v1/tokens", shop_key, R"({"role":"reader"})").body, "token");
  for (const char* action : {"/query", "/commit"})
    EXPECT_EQ(call("POST", "/v1/tx/" + id + action, token, R"({"sql":"SELECT 1"})").body,
              error_body("42501", "this transaction belongs to another key"))
        << action;
  EXPECT_EQ(call("POST", "/v1/tx/tx_000000000000000000000000/query", shop_key, "not json").body, gone);
  EXPECT_EQ(call("POST", "/v1/tx/" + id + "/query", shop_key, R"({"sql":"SELECT 1","as":{"role":"r"}})").body,
            error_body("22023", "run-as is not available inside a transaction"));
  EXPECT_EQ(call("POST", "/v1/tx/" + id + "/query", shop_key, "[]").status, 400);
  // A statement's warnings, and those of its params, reach the answer as they do outside one.
  const std::string inexact = R"({"sql":"SELECT $1 AS a, 1.1234567890123456789 AS b","params":[0.30000000000000000001]})";
  const std::string warned =
      R"("warning":"01000 the parameter $1 0.30000000000000000001 is read as the 64-bit float 0.3; 01000 the number )"
      R"(1.1234567890123456789 has more digits after the point than the 18 a numeric holds: it is taken as )"
      R"(1.123456789012345679"})";
  EXPECT_TRUE(call("POST", "/v1/tx/" + id + "/query", shop_key, inexact).body.ends_with(warned));
  EXPECT_TRUE(call("POST", "/v1/query", shop_key, inexact).body.ends_with(warned));
  auto rolled = call("POST", "/v1/tx/" + id + "/rollback", shop_key);
  EXPECT_EQ(rolled.body, R"({"rolledBack":true})");
  EXPECT_EQ(call("POST", "/v1/tx/" + id + "/commit", shop_key).body, gone);

  // A failed statement leaves the transaction open but aborted; its commit rolls back.
  std::string failed = string_member(call("POST", "/v1/tx", shop_key).body, "id");
  auto bad = call("POST", "/v1/tx/" + failed + "/query", shop_key, "{\"sql\":\"INSERT INTO nowhere VALUES (1)\"}");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(call("POST", "/v1/tx/" + failed + "/query", shop_key, R"({"sql":"SELECT 1"})").body,
            error_body("25P02", "current transaction is aborted, commands ignored until end of transaction block"));
  EXPECT_EQ(call("POST", "/v1/tx/" + failed + "/commit", shop_key).body,
            error_body("25P02", "the transaction failed and was rolled back"));
  EXPECT_EQ(call("POST", "/v1/tx/" + failed + "/rollback", shop_key).body, gone);

  // Begun, committed, gone.
  std::string second = string_member(call("POST", "/v1/db/shop/tx", admin).body, "id");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(call("POST", "/v1/tx/" + second + "/commit", admin).body, R"({"committed":true})");
  EXPECT_EQ(call("POST", "/v1/tx/" + second + "/rollback", admin).body, gone);
}

TEST_F(Api, IdleTransactionsAreRolledBack) {
  std::string id = string_member(call("POST", "/v1/tx", other_key).body, "id");
  ASSERT_FALSE(id.empty());
  // With a limit of one second the reaper's next pass after two seconds ends it and frees the
  // writer slot, so a new BEGIN does not wait for it.
  ASSERT_TRUE(server->wait_for_output("idle transaction rolled back id=" + id + " database=other",
                                      std::chrono::seconds(5)))
      << server->output();
  EXPECT_EQ(call("POST", "/v1/tx/" + id + "/commit", other_key).status, 400);
  auto start = std::chrono::steady_clock::now();
  auto again = call("POST", "/v1/tx", other_key);
  EXPECT_EQ(again.status, 201);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  call("POST", "/v1/tx/" + string_member(again.body, "id") + "/rollback", other_key);
}

// A client that gives up on a BEGIN still waiting for the writer slot never learns the id; the
// transaction must not be left holding the slot until the idle limit (60 s here).
TEST(ApiAbandonedBegin, DoesNotKeepTheWriterSlot) {
  Server server({}, {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(server.started()) << server.output();
  auto made = bearer_request(server.port(), "POST", "/v1/databases", server.admin_key(), R"({"name":"shop"})");
  std::string key = string_member(made.body, "key");
  ASSERT_FALSE(key.empty()) << made.body;

  std::string holder = string_member(bearer_request(server.port(), "POST", "/v1/tx", key).body, "id");
  ASSERT_FALSE(holder.empty());
  int fd = connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  const std::string begin = "POST /v1/tx HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key +
                            "\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(::write(fd, begin.data(), begin.size()), static_cast<ssize_t>(begin.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::close(fd);
  EXPECT_EQ(bearer_request(server.port(), "POST", "/v1/tx/" + holder + "/commit", key).body, R"({"committed":true})");

  // The abandoned BEGIN takes the slot as the holder lets it go; it must give it up at once.
  auto next = bearer_request(server.port(), "POST", "/v1/tx", key);
  EXPECT_EQ(next.status, 201) << next.body;
  bearer_request(server.port(), "POST", "/v1/tx/" + string_member(next.body, "id") + "/rollback", key);
}

}  // namespace

namespace {

TEST_F(Api, KeysAreCreatedListedAndRevoked) {
  auto made = call("POST", "/v1/db/shop/keys", shop_key, R"({"name":"  ci ","role":"reader","tenant":"t1"})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_TRUE(std::regex_match(made.body, std::regex(R"(\{"admin":false,"createdAt":"[^"]+","database":"shop",)"
                                                     R"("id":"key_[0-9a-f]{16}","key":"tk_[0-9a-f]{48}","name":"ci",)"
                                                     R"("revokedAt":null,"role":"reader","tenant":"t1","userId":null\})")))
      << made.body;
  std::string id = string_member(made.body, "id"), secret = string_member(made.body, "key");
  // The reader key issues tokens only for its own role and tenant.
  EXPECT_EQ(call("POST", "/v1/tokens", secret, R"({"role":"writer","tenant":"t1"})").body,
            error_body("42501", "a key can only issue tokens for its own role"));
  EXPECT_EQ(call("POST", "/v1/tokens", secret, R"({"role":"reader"})").body,
            error_body("42501", "a key can only issue tokens for its own tenant"));
  std::string token = string_member(call("POST", "/v1/tokens", secret, R"({"role":"reader","tenant":"t1"})").body, "token");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(call("GET", "/v1/databases", token).status, 200);
  EXPECT_EQ(call("GET", "/v1/keys", secret).body, error_body("42501", "this needs an admin key"));

  auto listed = call("GET", "/v1/keys", shop_key);
  EXPECT_NE(listed.body.find("\"id\":\"" + id + "\""), std::string::npos);
  EXPECT_EQ(listed.body.find("\"key\":"), std::string::npos);

  auto revoked = call("DELETE", "/v1/keys/" + id, shop_key);
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(string_member(revoked.body, "revokedAt").empty(), false) << revoked.body;
  EXPECT_EQ(call("DELETE", "/v1/keys/" + id, shop_key).body, revoked.body);  // unchanged the second time
  // The key and every token it issued stop working at once.
  EXPECT_EQ(call("GET", "/v1/databases", secret).body, error_body("28000", "missing, invalid or revoked API key or token"));
  EXPECT_EQ(call("GET", "/v1/databases", token).body, error_body("28000", "invalid or expired token"));

  struct Case {
    std::string method, target, credential, body;
    std::string error;
  };
  const Case cases[] = {
      {"POST", "/v1/keys", shop_key, R"({"name":"ci"})",
       error_body("22023", "role must be lowercase letters, digits and underscores")},
      {"POST", "/v1/keys", shop_key, R"({"name":"ci","role":"admin"})",
       error_body("22023", "the admin role is only for admin keys; set admin: true")},
      {"POST", "/v1/keys", admin, R"({"name":"ci","admin":true})",
       error_body("22023", "name the database: /v1/db/<name>/\u2026")},
      {"POST", "/v1/db/system/keys", admin, R"({"name":"ci","role":"reader"})",
       error_body("22023", "keys in the system database are server admin keys; set admin: true")},
      {"POST", "/v1/db/system/keys", shop_key, R"({"name":"ci","admin":true})",
       error_body("42501", R"(this key belongs to database \"shop\")")},
      {"GET", "/v1/db/system/keys", token, "", error_body("28000", "invalid or expired token")},
      {"DELETE", "/v1/keys/key_nothing", shop_key, "", error_body("42704", "key key_nothing does not exist")},
  };
  for (const Case& c : cases) {
    auto r = call(c.method, c.target, c.credential, c.body);
    EXPECT_EQ(r.body, c.error) << c.method << " " << c.target << " " << c.body;
  }
  auto server_key = call("POST", "/v1/db/system/keys", admin, R"({"name":"ops","admin":true,"role":"x","tenant":"t"})");
  EXPECT_EQ(server_key.status, 201);
  EXPECT_NE(server_key.body.find(R"("database":"system")"), std::string::npos);
  EXPECT_NE(server_key.body.find(R"("role":"admin","tenant":null)"), std::string::npos) << server_key.body;
}

TEST_F(Api, RotationMakesTheNewSecretBeforeRevokingTheOld) {
  auto made = call("POST", "/v1/databases", admin, R"({"name":"rotating"})");
  std::string old_secret = string_member(made.body, "key");
  ASSERT_FALSE(old_secret.empty());
  // Another database's admin key may not read them; the database's own key and a server admin may.
  EXPECT_EQ(call("GET", "/v1/databases/rotating/url", shop_key).body,
            error_body("42501", R"(this key belongs to database \"shop\")"));
  EXPECT_EQ(call("GET", "/v1/databases/rotating/url", admin).status, 200);
  auto shown = call("GET", "/v1/databases/rotating/url", old_secret);
  EXPECT_EQ(shown.status, 200);
  EXPECT_NE(shown.body.find(R"("tarvik":"tarvik+http://rotating:<secret>@127.0.0.1/rotating")"), std::string::npos)
      << shown.body;
  EXPECT_EQ(shown.body.find("secretAccessKey"), std::string::npos);
  EXPECT_EQ(call("POST", "/v1/databases/rotating/url", old_secret).body,
            error_body("42501", "this needs the server admin key or the console account"));

  auto rotated = call("POST", "/v1/databases/rotating/url", admin);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  std::string new_secret = string_member(rotated.body, "key");
  EXPECT_NE(new_secret, old_secret);
  EXPECT_NE(rotated.body.find(R"("name":"connection")"), std::string::npos);
  EXPECT_EQ(call("GET", "/v1/databases", old_secret).status, 401);
  EXPECT_EQ(call("GET", "/v1/databases", new_secret).status, 200);
  auto keys = call("GET", "/v1/keys", new_secret).body;
  // The old key is kept, revoked; the new one is the only active connection key.
  const std::string active = R"("revokedAt":null)";
  EXPECT_NE(keys.find(active), std::string::npos) << keys;
  EXPECT_EQ(keys.find(active), keys.rfind(active)) << keys;
  EXPECT_EQ(call("POST", "/v1/databases/nowhere/url", admin).body,
            error_body("3D000", R"(database \"nowhere\" does not exist)"));
}

TEST_F(Api, GeometryValuesAreServed) {
  // The served engine has the spatial services: geometry columns take text, the ST_
  // functions run, and geometries are answered in their GeoJSON form.
  auto sql = [&](const std::string& text) { return call("POST", "/v1/query", shop_key, R"({"sql":")" + text + R"("})"); };
  ASSERT_EQ(sql("CREATE TABLE places (id int PRIMARY KEY, at geometry)").status, 200);
  ASSERT_EQ(sql("INSERT INTO places VALUES (1, 'POINT(1 2)'), (2, 'POINT(4 6)')").status, 200);
  auto r = sql("SELECT at, st_distance(at, 'POINT(1 2)') FROM places ORDER BY id");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("rows":[[{"coordinates":[1.0,2.0],"type":"Point"},0.0],[{"coordinates":[4.0,6.0],"type":"Point"},5.0]])"),
            std::string::npos)
      << r.body;
  auto box = sql("SELECT count(*) FROM places WHERE at && 'LINESTRING(0 0,2 3)'");
  EXPECT_NE(box.body.find(R"("rows":[[1]])"), std::string::npos) << box.body;
}

// The answers of a transaction's statements stay in memory until the whole answer is sent, so
// together they count against the memory bound: statements that each stay under it do not add
// up to whatever the machine has.
TEST(ApiTransactionMemory, TheAnswersOfItsStatementsShareTheBound) {
  Server s({"--no-console", "--statement-memory-mb", "64"});
  ASSERT_TRUE(s.started()) << s.output();
  const std::string key = s.admin_key();
  ASSERT_EQ(bearer_request(s.port(), "POST", "/v1/databases", key, R"({"name":"shop"})").status, 201);
  // About 40 MiB of answer each.
  const std::string big = R"j({"sql":"select repeat('x', 1000000) from generate_series(1, 40)"})j";
  const auto one = bearer_request(s.port(), "POST", "/v1/db/shop/transaction", key, R"({"statements":[)" + big + "]}");
  EXPECT_EQ(one.status, 200) << one.body.substr(0, 200);
  const auto two =
      bearer_request(s.port(), "POST", "/v1/db/shop/transaction", key, R"({"statements":[)" + big + "," + big + "]}");
  EXPECT_EQ(two.status, 400);
  EXPECT_EQ(two.body.substr(0, 200), error_body("53200", "statement 2 of 2: out of memory"));
  // Small answers are not held back, and the bound is whole again for the next request.
  const auto small = bearer_request(s.port(), "POST", "/v1/db/shop/transaction", key,
                                    R"({"statements":[{"sql":"select 1"},{"sql":"select 2"}]})");
  EXPECT_EQ(small.status, 200) << small.body;
  EXPECT_EQ(bearer_request(s.port(), "POST", "/v1/db/shop/query", key, big).status, 200);
}

}  // namespace
