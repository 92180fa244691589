// The cache over the JSON API, against the real executable: statistics, single keys, commands,
// the namespaces of restricted callers, and one cache shared with Redis-protocol clients.

#include <gtest/gtest.h>


#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "tarvik_process.hpp"

namespace {

using namespace tarvik_test;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Every test of the suite talks to the same server process and mostly to the same "shop" database,
// so keys left by one test are still there for the next. The tests stay independent by using
// different key names; a new test should pick names no other test uses, or delete its keys first.
class CacheHttp : public ::testing::Test {
 protected:
  // Runs once before the first test. It returns early without an assertion when the server does
  // not start, and SetUp then reports that for each test along with the server's output.
  static void SetUpTestSuite() {
    server = new Server({"--cache-listen", "127.0.0.1:0"}, {{"TARVIK_NO_HARDEN", "1"}});
    if (!server->started()) return;
    admin = server->admin_key();
    shop_key = string_member(call("POST", "/v1/databases", admin, R"({"name":"shop"})").body, "key");
    auto token = call("POST", "/v1/tokens", shop_key, R"({"role":"reader","tenant":"t1"})");
    tenant_token = string_member(token.body, "token");
    auto out = server->wait_for_output("Redis protocol (Skelmet) listening");
    if (!out) return;
    auto at = out->find("listening addr=127.0.0.1:", out->find("Redis protocol"));
    if (at != std::string::npos) redis_port = static_cast<unsigned short>(std::stoi(out->substr(at + 25)));
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // A fatal failure here keeps the test body from running, so no test works with an empty key or a
  // server that is down.
  void SetUp() override {
    ASSERT_TRUE(server->started()) << server->output();
    ASSERT_FALSE(shop_key.empty());
    ASSERT_FALSE(tenant_token.empty());
  }
  static HttpResponse call(const std::string& method, const std::string& target, const std::string& credential,
                           const std::string& body = {}) {
    return bearer_request(server->port(), method, target, credential, body);
  }
  // The args text is spliced in as it stands, so it must already be a JSON array: ["GET","a b"] is
  // sent as {"args":["GET","a b"]}.
  static HttpResponse command(const std::string& args, const std::string& credential = shop_key) {
    return call("POST", "/v1/cache/command", credential, R"({"args":)" + args + "}");
  }
  static Server* server;
  static std::string admin, shop_key, tenant_token;
  // Stays 0 when the listener's line was not found in the output; the tests that need Redis
  // clients assert on it before connecting.
  static unsigned short redis_port;
};
Server* CacheHttp::server = nullptr;
std::string CacheHttp::admin, CacheHttp::shop_key, CacheHttp::tenant_token;
unsigned short CacheHttp::redis_port = 0;

TEST_F(CacheHttp, StatisticsOfAFreshCache) {
  auto r = call("GET", "/v1/db/shop/cache", admin);
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole body has to match, so a new, missing or reordered member fails the test. Counters
  // that other tests on the shared server can move are matched as any number; the limit is fixed
  // at 268435456 bytes, which is 256 MiB.
  EXPECT_TRUE(std::regex_match(r.body, std::regex(R"(\{"bytes":\d+,"clients":0,"commands":\d+,"evictions":0,)"
                                                  R"("expired":\d+,"hits":\d+,"journalBytes":\d+,)"
                                                  R"("journalError":null,"keys":\d+,"maxBytes":268435456,)"
                                                  R"("misses":\d+\})")))
      << r.body;
  EXPECT_TRUE(std::filesystem::exists(server->data_dir() / "databases" / "shop-cache.tarvik"));

  EXPECT_EQ(call("GET", "/v1/db/system/cache", admin).body, error_body("42501", "the system database has no cache"));
  auto missing = call("GET", "/v1/db/nowhere/cache", admin);
  EXPECT_EQ(missing.status, 404) << missing.body;
  // The literal yields a backslash before each quote, which is how the quotes around the name
  // stand inside the JSON message.
  EXPECT_EQ(missing.body, error_body("3D000", "database \\\"nowhere\\\" does not exist"));
  // Asking for the statistics of an unknown database must not leave a cache file behind.
  EXPECT_FALSE(std::filesystem::exists(server->data_dir() / "databases" / "nowhere-cache.tarvik"));
  EXPECT_EQ(call("GET", "/v1/cache", "").status, 401);
}

TEST_F(CacheHttp, SingleKeys) {
  // The slash belongs to the key: everything after /v1/cache/ names it, as the answer shows.
  auto put = call("PUT", "/v1/cache/a/b", shop_key, "x");
  EXPECT_EQ(put.body, R"({"key":"a/b","stored":true,"ttl":null})");
  auto got = call("GET", "/v1/cache/a/b", shop_key);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "x");
  EXPECT_EQ(got.headers["content-type"], "application/octet-stream");
  // Escapes in the path are resolved: the key has a blank in it.
  call("PUT", "/v1/cache/a%20b", shop_key, "spaced");
  EXPECT_EQ(command(R"(["GET","a b"])").body, R"({"result":"spaced"})");

  EXPECT_EQ(call("PUT", "/v1/cache/t?ttl=10", shop_key, "v").body, R"({"key":"t","stored":true,"ttl":10})");
  auto pttl = command(R"(["PTTL","t"])").body;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(pttl, m, std::regex(R"(\{"result":(\d+)\})"))) << pttl;
  // The ttl is given in seconds and PTTL answers in milliseconds, so 10 becomes at most 10000. The
  // lower bound leaves two seconds for a slow machine between the two requests.
  EXPECT_GT(std::stoll(m[1]), 8000);
  EXPECT_LE(std::stoll(m[1]), 10000);
  // A ttl that is not a number is ignored rather than refused: the key is stored without an
  // expiry, for which TTL answers -1.
  EXPECT_EQ(call("PUT", "/v1/cache/u?ttl=abc", shop_key, "v").body, R"({"key":"u","stored":true,"ttl":null})");
  EXPECT_EQ(command(R"(["TTL","u"])").body, R"({"result":-1})");

  // A write the keyspace refuses is not reported as stored, and nothing is stored.
  auto refused = call("PUT", "/v1/cache/z?ttl=0", shop_key, "v");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("invalid expire time"), std::string::npos) << refused.body;
  EXPECT_EQ(call("GET", "/v1/cache/z", shop_key).status, 404);

  // A list has no single value to return, so GET answers as if the key were missing. The first
  // DELETE proves that it was there, and the second that it is gone.
  command(R"(["RPUSH","list","a"])");
  EXPECT_EQ(call("GET", "/v1/cache/list", shop_key).body, error_body("42704", "no such key"));
  EXPECT_EQ(call("DELETE", "/v1/cache/list", shop_key).body, R"({"deleted":true})");
  EXPECT_EQ(call("DELETE", "/v1/cache/list", shop_key).body, R"({"deleted":false})");
}

TEST_F(CacheHttp, Commands) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // The cases run in order on one keyspace and build on each other: HGET reads what HSET wrote,
  // and EXISTS shows that neither refused write created "big" before the last SET fills it. Values
  // that are not strings arrive as their JSON text, so true is stored as "true" and [1,2] as one
  // list element "[1,2]". The largest unsigned 64-bit integer, 18446744073709551615, is accepted
  // although a double cannot hold it exactly.
  const Case cases[] = {
      {R"({"args":["INCRBY","n",5]})", 200, R"({"result":5})"},
      {R"({"args":["HSET","h","f",true]})", 200, R"({"result":1})"},
      {R"({"args":["HGET","h","f"]})", 200, R"({"result":"true"})"},
      {R"({"args":["RPUSH","l",[1,2],null]})", 200, R"({"result":2})"},
      {R"({"args":["LRANGE","l",0,-1]})", 200, R"({"result":["[1,2]","null"]})"},
      // An argument is the JSON text of its value, so a number the float does not keep is
      // refused rather than stored as another number; nothing is written.
      {R"({"args":["SET","big",12345678901234567890123]})", 400,
       error_body("22023", "the number 12345678901234567890123 would be sent as 1.2345678901234568e+22, the 64-bit "
                           "float nearest to it: send the argument as a string")},
      {R"({"args":["RPUSH","big",[0.5,3.00000000000000001]]})", 400,
       error_body("22023", "the number 3.00000000000000001 would be sent as 3.0, the 64-bit float nearest to it: "
                           "send the argument as a string")},
      {R"({"args":["EXISTS","big"]})", 200, R"({"result":0})"},
      {R"({"args":["SET","big",18446744073709551615]})", 200, R"({"result":"OK"})"},
      {R"({"args":["multi"]})", 400,
       error_body("0A000", "'multi' needs a Redis connection (it is connection state)")},
      {R"({"args":["SUBSCRIBE","c"]})", 400,
       error_body("0A000", "'subscribe' needs a Redis connection (it is connection state)")},
      {R"({"args":["NOSUCH","x"]})", 400,
       R"({"error":"ERR unknown command 'nosuch', with args beginning with: 'x'"})"},
      {R"({"args":["GET"]})", 400, R"({"error":"ERR wrong number of arguments for 'get' command"})"},
      {R"({"args":[]})", 400, R"({"error":"ERR empty command"})"},
      {R"({})", 400, error_body("22023", R"(send {\"args\": [\"SET\", \"key\", \"value\"]})")},
      {R"({"args":"SET"})", 400, error_body("22023", R"(send {\"args\": [\"SET\", \"key\", \"value\"]})")},
      {R"([1])", 400, error_body("22023", R"(send {\"args\": [\"SET\", \"key\", \"value\"]})")},
  };
  for (const Case& c : cases) {
    auto r = call("POST", "/v1/cache/command", shop_key, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // Text that is not JSON gets another code than valid JSON of the wrong shape. Only the start of
  // the message is compared, because the detail after it is left open.
  auto bad = call("POST", "/v1/cache/command", shop_key, "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find(R"("code":"08P01","message":"invalid request body: )"), std::string::npos) << bad.body;
}

TEST_F(CacheHttp, RestrictedCallersHaveTheirOwnKeys) {
  EXPECT_EQ(call("PUT", "/v1/cache/mine", tenant_token, "tenant's").status, 200);
  EXPECT_EQ(call("GET", "/v1/cache/mine", tenant_token).body, "tenant's");
  // This has to come before the next PUT: once the database's own key writes "mine", the name
  // exists in both namespaces and a 404 would no longer show that they are apart.
  EXPECT_EQ(call("GET", "/v1/cache/mine", shop_key).status, 404);
  call("PUT", "/v1/cache/mine", shop_key, "admin's");
  EXPECT_EQ(call("GET", "/v1/cache/mine", tenant_token).body, "tenant's");
  // A tenant's flush empties only its own part, and it may not run admin commands.
  EXPECT_EQ(call("DELETE", "/v1/cache", tenant_token).body, R"({"flushed":true})");
  EXPECT_EQ(call("GET", "/v1/cache/mine", tenant_token).status, 404);
  EXPECT_EQ(call("GET", "/v1/cache/mine", shop_key).body, "admin's");
  EXPECT_EQ(command(R"(["CONFIG","SET","maxmemory","1"])", tenant_token).status, 400);
}

TEST_F(CacheHttp, OneCacheForHttpAndRedisClients) {
  ASSERT_NE(redis_port, 0) << server->output();
  call("PUT", "/v1/cache/shared", shop_key, "from http");
  // No database is named in the command, so the key given as password has to lead to the cache of
  // "shop". Error output is merged in, so a missing redis-cli or a refused login shows up in the
  // failed comparison below.
  std::string cmd = "REDISCLI_AUTH='" + shop_key + "' redis-cli --no-auth-warning -p " + std::to_string(redis_port) +
                    " GET shared 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  EXPECT_EQ(out, "from http\n");

  // A dropped database forgets its cache: one made again under the name starts empty.
  auto made = call("POST", "/v1/databases", admin, R"({"name":"again"})");
  ASSERT_EQ(made.status, 201) << made.body;
  call("PUT", "/v1/db/again/cache/k", admin, "old");
  ASSERT_EQ(call("DELETE", "/v1/databases/again?confirm=again", admin).status, 200);
  // The new database must really exist before the lookup: an unknown database also answers 404,
  // which would let the next check pass for the wrong reason.
  ASSERT_EQ(call("POST", "/v1/databases", admin, R"({"name":"again"})").status, 201);
  EXPECT_EQ(call("GET", "/v1/db/again/cache/k", admin).status, 404);
  EXPECT_NE(call("GET", "/v1/db/again/cache", admin).body.find("\"keys\":0,"), std::string::npos);
}

// Calls of a cache whose script runs wait for it without holding the server's threads: many of
// them at once leave every other request answered while the script still runs, and each is
// answered once it ends.
TEST_F(CacheHttp, CallsBehindARunningScriptLeaveTheServerFree) {
  ASSERT_NE(redis_port, 0) << server->output();
  // Encodes a command as Redis clients send it, an array of strings with byte lengths: GET k
  // becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
  auto resp = [](std::initializer_list<std::string> args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
  };
  const int fd = connect_loopback(redis_port);
  ASSERT_GE(fd, 0);
  // TIME answers seconds and microseconds, and the loop ends once more than 3000000 microseconds,
  // three seconds, have passed. From 10 s 900000 to 14 s 0 gives 4 * 1000000 - 900000 = 3100000,
  // which ends it.
  const std::string script =
      "local t0 = redis.call('TIME') repeat local t = redis.call('TIME') "
      "until (t[1] - t0[1]) * 1000000 + (t[2] - t0[2]) > 3000000";
  // Both commands go out in one send without waiting for the login's answer, so that answer is
  // still unread when the socket is checked later.
  const std::string sent = resp({"AUTH", shop_key}) + resp({"EVAL", script, "0"});
  ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
  // Gives the script time to start, so that the requests below really find the cache busy.
  // Together with the second pause this uses about 0.6 of the script's 3 seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::thread> behind;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed. The values are read only after every join; a 0 left over would mean that no status
  // came back.
  std::vector<int> statuses(64, 0);
  for (std::size_t i = 0; i < statuses.size(); ++i)
    behind.emplace_back([&statuses, i] { statuses[i] = command(R"(["GET","behind"])").status; });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(call("GET", "/v1/health", "").status, 200);
  // The script has not answered yet: the health request did not wait for its end.
  char buf[64];
  std::string got;
  // Takes only what has already arrived, without blocking. The login's +OK must stand alone; had
  // the script ended, its reply would follow in the same bytes.
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(got, "+OK\r\n");
  for (auto& t : behind) t.join();
  // The key "behind" is never written; a GET of a missing key through the command route still
  // counts as success.
  for (int status : statuses) EXPECT_EQ(status, 200);
  ::close(fd);
}

// On a full disk a key write or delete the cache's journal cannot take answers as a storage
// failure (500, 58030), never as a delete of a key that was not there, nor as the caller's
// mistake; the key stays readable, and the same requests succeed once there is room again.
TEST(CacheHttpFullDisk, RefusedWritesAreStorageFailures) {
  TempDir base;
  const auto dir = base.path() / "data";
  const auto small = dir / "databases";
  std::filesystem::create_directories(small);
  const std::string admin = init_data_dir(dir);
  ASSERT_FALSE(admin.empty());
  // A mount hides whatever the directory held before, so nothing the server needs may be in it
  // yet.
  ASSERT_TRUE(std::filesystem::is_empty(small));
  SmallDisk disk(small, "8m");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs mount (needs root): " << disk.error();
  // The data directory was already initialised above, before the small disk was mounted over one
  // of its subdirectories. The server is declared after the disk and the temporary directory, so
  // it is destroyed before them.
  Server s(ServeOptions{.args = {}, .env = {{"TARVIK_NO_HARDEN", "1"}}, .data_dir = dir, .init = false});
  ASSERT_TRUE(s.started()) << s.output();
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = {}) {
    return bearer_request(s.port(), method, target, admin, body);
  };
  ASSERT_EQ(call("POST", "/v1/databases", R"({"name":"shop"})").status, 201);
  // Written while there is still room: this is the key whose delete is refused later and which
  // must survive that.
  ASSERT_EQ(call("PUT", "/v1/db/shop/cache/b", "v").status, 200);

  const auto filler = small / "filler";
  {
    std::ofstream f(filler, std::ios::binary);
    const std::string chunk(65536, 'x');
    // Flushing after each 64 KiB chunk makes a full disk show at once instead of leaving data in
    // the stream's buffer. The 8 MiB disk ends the loop after at most 128 chunks.
    while (f.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && f.flush()) {
    }
  }
  // Status, code and the system's own text must all match, so a 500 for some other reason does not
  // pass as a refused journal write.
  auto refused = [](const HttpResponse& r) {
    return r.status == 500 && r.body.find("\"code\":\"58030\"") != std::string::npos &&
           r.body.find("MISCONF Errors writing to the journal: No space left on device") != std::string::npos;
  };
  // A value larger than what is left of the journal's last page: the write runs and is kept in
  // memory until the journal takes it; the writes after it are refused outright.
  auto put = call("PUT", "/v1/db/shop/cache/c", std::string(16384, 'v'));
  EXPECT_TRUE(refused(put)) << put.status << " " << put.body;
  auto del = call("DELETE", "/v1/db/shop/cache/b");
  EXPECT_TRUE(refused(del)) << del.status << " " << del.body;
  EXPECT_EQ(call("GET", "/v1/db/shop/cache/b").body, "v");

  std::filesystem::remove(filler);
  // Writes need not work again the moment the filler is gone, so the delete is repeated for up to
  // ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  HttpResponse again;
  while ((again = call("DELETE", "/v1/db/shop/cache/b")).status != 200 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // True shows that the key was still there for the delete that succeeded: had a refused attempt
  // removed it after all, the answer would be false.
  EXPECT_EQ(again.body, R"({"deleted":true})") << again.status;
  EXPECT_EQ(call("PUT", "/v1/db/shop/cache/d", "v").status, 200);
}

}  // namespace
