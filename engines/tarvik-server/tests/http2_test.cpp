// HTTP/2 on the HTTP listener, with real clients: curl with prior knowledge over plain TCP and
// by ALPN over TLS, and h2load for many streams on one connection. The answers, limits and
// refusals are those of HTTP/1.1.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "tarvik_process.hpp"

namespace {

using namespace tarvik_test;

std::string shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string member(const std::string& json, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + name + "\":\"([^\"]*)\""))) return {};
  return m[1];
}

// curl's answer as "<http version> <status>\n<body>"; `options` picks the protocol.
std::string curl(const std::string& options, const std::string& url, const std::string& key = {},
                 const std::string& extra = {}) {
  std::string cmd = "curl -s -S --max-time 20 " + options + " -w '\\n%{http_version} %{http_code}' ";
  if (!key.empty()) cmd += "-H 'authorization: Bearer " + key + "' ";
  return shell(cmd + extra + " '" + url + "'");
}

class Http2Plain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new Server({}, {{"TARVIK_NO_HARDEN", "1"}}); }
  static void TearDownTestSuite() { delete server; }
  void SetUp() override { ASSERT_TRUE(server->started()) << server->output(); }
  static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(server->port()) + path; }
  static std::string h2(const std::string& path, const std::string& key = {}, const std::string& extra = {}) {
    return curl("--http2-prior-knowledge", url(path), key, extra);
  }
  static Server* server;
};
Server* Http2Plain::server = nullptr;

TEST_F(Http2Plain, RequestsAreRoutedAndAnsweredAsOverHttp1) {
  const std::string admin = server->admin_key();
  EXPECT_EQ(h2("/v1/health"), "{\"status\":\"ok\",\"version\":\"0.2.9\"}\n2 200");
  auto made = h2("/v1/databases", admin, R"(-H 'content-type: application/json' -d '{"name":"shop"}')");
  ASSERT_TRUE(made.ends_with("\n2 201")) << made;
  const std::string shop = member(made, "key");
  auto created = h2("/v1/db/shop/query", shop, R"j(-d '{"sql":"CREATE TABLE t (id int PRIMARY KEY)"}')j");
  EXPECT_TRUE(created.ends_with("\n2 200")) << created;
  EXPECT_EQ(h2("/v1/db/shop/query", shop, R"j(-d '{"sql":"INSERT INTO t VALUES (1), (2)"}')j"),
            h2("/v1/db/shop/query", shop, R"j(-d '{"sql":"INSERT INTO t VALUES (3), (4)"}')j"));
  auto counted = h2("/v1/db/shop/query", shop, R"j(-d '{"sql":"SELECT count(*) AS n FROM t"}')j");
  EXPECT_NE(counted.find(R"("rows":[[4]])"), std::string::npos) << counted;

  // Errors, refusals and the headers that go with them.
  EXPECT_EQ(h2("/v1/nowhere"), R"({"error":{"code":"42704","message":"no such endpoint"}})" "\n2 404");
  EXPECT_TRUE(h2("/v1/health", {}, "-X DELETE").ends_with("\n2 405"));
  auto allow = curl("--http2-prior-knowledge -D -", url("/v1/health"), {}, "-X DELETE");
  EXPECT_NE(allow.find("allow: GET,HEAD"), std::string::npos) << allow;
  EXPECT_TRUE(h2("/v1/db/shop/query", "tk_wrong", R"(-d '{}')").ends_with("\n2 401"));
  TempDir dir;
  const auto large = dir.path() / "large.json";
  shell("head -c 2000000 /dev/zero > " + large.string());
  auto big = h2("/v1/db/shop/query", shop, "--data-binary @" + large.string());
  EXPECT_EQ(big, "Failed to buffer the request body: length limit exceeded\n2 413");
  auto head = curl("--http2-prior-knowledge -I", url("/v1/health"));
  EXPECT_NE(head.find("content-length: 33"), std::string::npos) << head;
}

TEST_F(Http2Plain, AStreamedUploadAndAFileAnswerCrossTheWindowsWhole) {
  const std::string admin = server->admin_key();
  const std::string key =
      member(h2("/v1/databases", admin, R"(-d '{"name":"files"}')"), "key");
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(h2("/v1/db/files/buckets", key, R"(-d '{"name":"blobs"}')").ends_with("\n2 201"));
  TempDir dir;
  const auto payload = dir.path() / "payload.bin", back = dir.path() / "back.bin";
  shell("head -c 6000000 /dev/urandom > " + payload.string());
  auto put = h2("/v1/db/files/objects/blobs/big.bin", key, "-X PUT --data-binary @" + payload.string());
  ASSERT_TRUE(put.ends_with("\n2 200") || put.ends_with("\n2 201")) << put;
  auto got = curl("--http2-prior-knowledge -o " + back.string(), url("/v1/db/files/objects/blobs/big.bin"), key);
  EXPECT_TRUE(got.ends_with("2 200")) << got;
  EXPECT_EQ(shell("cmp " + payload.string() + " " + back.string() + " && echo same"), "same\n");
}

TEST_F(Http2Plain, ManyStreamsShareOneConnection) {
  const std::string out =
      shell("h2load -n 400 -c 2 -m 50 " + url("/v1/health") + " | grep -E '^(requests|status codes):'");
  EXPECT_NE(out.find("400 succeeded, 0 failed, 0 errored"), std::string::npos) << out;
  EXPECT_NE(out.find("400 2xx"), std::string::npos) << out;
  // HTTP/1.1 on the same listener is unchanged.
  EXPECT_EQ(curl("--http1.1", url("/v1/health")), "{\"status\":\"ok\",\"version\":\"0.2.9\"}\n1.1 200");
}

TEST(Http2Tls, AlpnChoosesHttp2AndFallsBackToHttp1) {
  TempDir dir;
  const auto cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        key.string() + " -out " + cert.string());
  Server s({"--tls-cert", cert.string(), "--tls-key", key.string()}, {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(s.started()) << s.output();
  const std::string url = "https://127.0.0.1:" + std::to_string(s.port()) + "/v1/health";
  const std::string body = "{\"status\":\"ok\",\"version\":\"0.2.9\"}\n";
  EXPECT_EQ(curl("--http2 --cacert " + cert.string(), url), body + "2 200");
  EXPECT_EQ(curl("--http1.1 --cacert " + cert.string(), url), body + "1.1 200");
  const std::string out = shell("h2load -n 100 -c 1 -m 10 " + url + " | grep -E '^(requests|Application protocol)'");
  EXPECT_NE(out.find("Application protocol: h2"), std::string::npos) << out;
  EXPECT_NE(out.find("100 succeeded"), std::string::npos) << out;
}

}  // namespace
