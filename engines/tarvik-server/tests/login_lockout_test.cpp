// Lock-out of wrong credentials on every listener of the real executable, with each listener's
// usual client (curl, psycopg2, redis-py, a SASL login as librdkafka sends it, boto3): one
// address's wrong keys for one database lock out that address for that database only.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>

#include "tarvik_process.hpp"

namespace tarvik_test {
namespace {

std::string listening_port(const std::string& output, const std::string& notice) {
  std::smatch m;
  const std::regex pattern(notice + R"([^\n]*addr=127\.0\.0\.1:(\d+))");
  return std::regex_search(output, m, pattern) ? std::string(m[1]) : std::string();
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// A database's name with its admin key and S3 keys, as JSON for the client script.
std::string make_database(Server& server, const std::string& name) {
  auto made = http_request(server.port(), "POST", "/v1/databases", R"({"name":")" + name + R"("})",
                           {{"authorization", "Bearer " + server.admin_key()}});
  return R"({"name":")" + name + R"(","key":")" + capture(made.body, R"re("key":"(tk_[^"]+)")re") +
         R"(","keyId":")" + string_member(made.body, "accessKeyId") + R"(","secret":")" +
         string_member(made.body, "secretAccessKey") + R"("})";
}

TEST(LoginLockout, OneAddressOneDatabasePerListener) {
  Server server({"--pg-listen", "127.0.0.1:0", "--cache-listen", "127.0.0.1:0", "--kafka-listen", "127.0.0.1:0"},
                {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(server.started()) << server.output();
  ASSERT_TRUE(server.wait_for_output("Kafka protocol"));
  const std::string out = server.output();
  const std::string pg = listening_port(out, "Postgres protocol listening");
  const std::string cache = listening_port(out, "Redis protocol");
  const std::string kafka = listening_port(out, "Kafka protocol");
  ASSERT_FALSE(pg.empty() || cache.empty() || kafka.empty()) << out;
  const std::string a = make_database(server, "shop"), b = make_database(server, "depot");
  ASSERT_NE(a.find("tk_"), std::string::npos) << a;
  const std::string config = R"({"http":)" + std::to_string(server.port()) + R"(,"pg":)" + pg + R"(,"cache":)" +
                             cache + R"(,"kafka":)" + kafka + R"(,"a":)" + a + R"(,"b":)" + b + "}";
  const std::string script = std::string(TARVIK_SERVER_TEST_DIR) + "/lockout/lockout_clients.py";
  const std::string result =
      run("LOCKOUT_CONFIG='" + config + "' timeout 300 /usr/bin/python3 " + script + " burst http pg resp kafka s3");
  EXPECT_EQ(result, "burst pg OK\nburst resp OK\nburst s3 OK\nhttp OK\npg OK\nresp OK\nkafka OK\ns3 OK\n");
}

// X-Forwarded-For names the client only when a proxy the operator lists sent it: from any other
// peer its failures count under the peer's own address, whatever address the header names.
TEST(LoginLockout, ForwardedForOnlyFromTrustedProxies) {
  Server server({}, {{"TARVIK_NO_HARDEN", "1"}, {"TARVIK_TRUSTED_PROXY", "127.0.0.1"}});
  ASSERT_TRUE(server.started()) << server.output();
  const std::string key = make_database_key(server.port(), server.admin_key());
  ASSERT_FALSE(key.empty());
  const std::string wrong = "tk_" + std::string(48, '0');
  auto schema = [&](const std::string& from, const std::string& credential, const std::string& forwarded) {
    std::vector<std::pair<std::string, std::string>> h{{"authorization", "Bearer " + credential}};
    if (!forwarded.empty()) h.emplace_back("x-forwarded-for", forwarded);
    return http_request_from(from, server.port(), "GET", "/v1/db/shop/schema", {}, h).status;
  };
  // A client behind no proxy names a new address with every wrong key, and then its victim's.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(schema("127.0.0.4", wrong, "198.51.100." + std::to_string(i)), 401) << i;
  EXPECT_EQ(schema("127.0.0.4", key, "198.51.100.99"), 429) << "its own failures count, whatever it names";
  for (int i = 0; i < 20; ++i) ASSERT_EQ(schema("127.0.0.5", wrong, "127.0.0.9"), 401) << i;
  EXPECT_EQ(schema("127.0.0.9", key, ""), 200) << "the address it named is not locked out";
  // Through the trusted proxy each client counts alone; the proxy's own requests are its own.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(schema("127.0.0.1", wrong, "203.0.113.7"), 401) << i;
  EXPECT_EQ(schema("127.0.0.1", key, "203.0.113.7"), 429);
  EXPECT_EQ(schema("127.0.0.1", key, "203.0.113.7, 203.0.113.8"), 200) << "the proxy's hop is the client";
  EXPECT_EQ(schema("127.0.0.1", key, "203.0.113.8"), 200);
  EXPECT_EQ(schema("127.0.0.1", key, ""), 200);
  EXPECT_EQ(schema("127.0.0.6", key, "203.0.113.7"), 200) << "an untrusted peer cannot pass for a client";
}

// Wrong keys sent to names no database has count under one target for their address, so made-up
// names neither escape the limit nor each keep an entry; a database's own count stays apart.
TEST(LoginLockout, NamesOfNoDatabaseCountTogether) {
  Server server({}, {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(server.started()) << server.output();
  const std::string key = make_database_key(server.port(), server.admin_key());
  ASSERT_FALSE(key.empty());
  const std::string wrong = "tk_" + std::string(48, '0');
  auto schema = [&](const std::string& db, const std::string& credential) {
    return http_request_from("127.0.0.7", server.port(), "GET", "/v1/db/" + db + "/schema", {},
                             {{"authorization", "Bearer " + credential}})
        .status;
  };
  for (int i = 0; i < 20; ++i) ASSERT_EQ(schema("nothing_" + std::to_string(i), wrong), 401) << i;
  EXPECT_EQ(schema("nothing_else", wrong), 429);
  EXPECT_EQ(schema("shop", key), 200);
  EXPECT_EQ(schema("shop", wrong), 401);
}

}  // namespace
}  // namespace tarvik_test
