#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "access/crypto.hpp"
#include "tarvik_process.hpp"

namespace {

using namespace tarvik_test;

class HttpFront : public ::testing::Test {
 protected:
  // The API alone, console off: unrouted paths are JSON errors.
  static void SetUpTestSuite() { server = new Server({"--no-console"}); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server->started()) << server->output(); }
  static HttpResponse get(const std::string& target) { return http_request(server->port(), "GET", target); }
  static Server* server;
};
Server* HttpFront::server = nullptr;

TEST_F(HttpFront, HealthAndSecurityHeaders) {
  auto r = get("/v1/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ok","version":"0.2.9"})");
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.headers["cache-control"], "no-store");
  EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");

  auto head = http_request(server->port(), "HEAD", "/v1/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers["content-length"], "33");
}

TEST_F(HttpFront, RoutingAnswers) {
  struct Case {
    std::string method, target;
    int status;
    std::string body_has;
  };
  const Case cases[] = {
      {"GET", "/", 404, R"({"error":{"code":"42704","message":"no such endpoint"}})"},
      {"DELETE", "/api/status", 404, R"("code":"42704")"},  // no console routes with the console off
      {"GET", "/v1/health/", 404, R"("code":"42704")"},
      {"GET", "/v1/flow", 404, R"("code":"42704")"},  // flow exists only under /v1/db/{db}
      {"GET", "/v1/db/shop/flow", 401, R"("code":"28000")"},
      {"POST", "/v1/query", 401, R"("code":"28000")"},
      {"POST", "/v1/db/shop/query", 401, "missing, invalid or revoked API key or token"},
      {"GET", "/v1/db/shop/schema", 401, "missing, invalid or revoked API key or token"},
      {"PATCH", "/s3", 403, "<Code>SignatureDoesNotMatch</Code>"},
      {"OPTIONS", "/s3/", 403, "<Code>SignatureDoesNotMatch</Code>"},
      {"DELETE", "/s3/bucket/some/key", 403, "<Code>SignatureDoesNotMatch</Code>"},
      {"GET", "/v1/db/shop/cache/a/b/c", 401, R"("code":"28000")"},
  };
  for (const Case& c : cases) {
    auto r = http_request(server->port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_NE(r.body.find(c.body_has), std::string::npos) << c.method << " " << c.target << ": " << r.body;
    EXPECT_EQ(r.headers["cache-control"], "no-store") << c.target;
  }
}

TEST_F(HttpFront, WrongMethodIs405WithAllow) {
  auto r = get("/v1/db/shop/query");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers["allow"], "POST");
  auto both = http_request(server->port(), "PUT", "/v1/databases");
  EXPECT_EQ(both.status, 405);
  EXPECT_EQ(both.headers["allow"], "GET,HEAD,POST");
  // The static path wins over the catch-all of the same prefix, whatever the method.
  auto command = get("/v1/cache/command");
  EXPECT_EQ(command.status, 405);
}

TEST_F(HttpFront, BodyLimits) {
  std::string three_mib(3 * 1024 * 1024, 'x');
  auto refused = http_request(server->port(), "POST", "/v1/query", three_mib);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
  auto chunked = http_request(server->port(), "POST", "/v1/query", "1000000\r\n" + std::string(0x1000000, 'x'),
                              {{"transfer-encoding", "chunked"}});
  EXPECT_EQ(chunked.status, 413);
  auto object = http_request(server->port(), "PUT", "/v1/db/shop/objects/b/k", three_mib);
  EXPECT_EQ(object.status, 401);  // reached the handler: object writes have no limit
  std::string one_mib(1024 * 1024, 'x');
  EXPECT_EQ(http_request(server->port(), "POST", "/v1/query", one_mib).status, 401);  // reached the handler
  EXPECT_EQ(http_request(server->port(), "POST", "/v1/query", one_mib + "x").status, 413);
}

// A head whose Content-Length cannot be read is answered 400 before the connection closes, so
// the client learns why (curl sends each header as given).
TEST_F(HttpFront, MalformedContentLengthIs400) {
  for (std::string header : {"content-length;", "content-length: -1", "content-length: abc", "content-length: 1, 2"}) {
    const std::string cmd = "curl -s -i --max-time 10 -X POST -H '" + header + "' http://127.0.0.1:" +
                            std::to_string(server->port()) + "/v1/query 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << header << ": " << out;
    EXPECT_NE(out.find("connection: close\r\n"), std::string::npos) << header << ": " << out;
  }
}

// A Transfer-Encoding that does not end in one "chunked" leaves the body's length unknown: the
// request is refused 400 and the connection closed, so that its body is never taken for a
// request of its own. Also when it follows a request served on a blocking thread.
TEST_F(HttpFront, UnframedTransferEncodingIs400AndCloses) {
  const std::string hidden = "GET /v1/health HTTP/1.1\r\nhost: x\r\n\r\n";
  const std::string before = "POST /v1/query HTTP/1.1\r\nhost: x\r\ncontent-length: 2\r\n\r\n{}";
  for (const char* coding : {"gzip", "xyz", "chunked, chunked", "chunked, gzip"}) {
    for (bool after_another : {false, true}) {
      SCOPED_TRACE(std::string(coding) + (after_another ? " after another request" : ""));
      int fd = tarvik_test::connect_loopback(server->port());
      ASSERT_GE(fd, 0);
      timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      const std::string bytes = (after_another ? before : "") + "POST /v1/query HTTP/1.1\r\nhost: x\r\n" +
                                "transfer-encoding: " + coding + "\r\n\r\n" + hidden;
      ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
      std::string got;
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      const auto refused = got.find("HTTP/1.1 400 Bad Request\r\n");
      ASSERT_NE(refused, std::string::npos) << got;
      EXPECT_EQ(refused == 0, !after_another) << got;
      EXPECT_NE(got.find("Bad request: bad Transfer-Encoding", refused), std::string::npos) << got;
      EXPECT_EQ(got.find("\"status\":\"ok\""), std::string::npos) << got;
    }
  }
}

// The bytes a raw connection gets back for `bytes`, until the server closes it (or 10 s pass).
std::string exchange(unsigned short port, const std::string& bytes) {
  int fd = tarvik_test::connect_loopback(port);
  if (fd < 0) return "no connection";
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

// A body in a transfer coding besides its final "chunked" is framed, but its bytes are not the
// content: it is refused 501 and the connection closed, never read as if it were plain.
TEST_F(HttpFront, TransferCodingsBesidesChunkedAre501) {
  const std::string hidden = "GET /v1/health HTTP/1.1\r\nhost: x\r\n\r\n";
  const std::string chunk = "24\r\n" + hidden + "\r\n0\r\n\r\n";
  ASSERT_EQ(hidden.size(), 0x24u);
  for (const char* coding : {"gzip, chunked", "deflate,chunked", "identity, chunked"}) {
    SCOPED_TRACE(coding);
    const std::string got = exchange(server->port(), std::string("POST /v1/query HTTP/1.1\r\nhost: x\r\n") +
                                                         "transfer-encoding: " + coding + "\r\n\r\n" + chunk);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 501 Not Implemented\r\n")) << got;
    EXPECT_NE(got.find("connection: close\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("\"status\":\"ok\""), std::string::npos) << got;
  }
  // Plain chunked is read as ever (it reaches the handler, which asks for a credential).
  const std::string body = R"({"sql":"SELECT 1"})";
  char size[8];
  std::snprintf(size, sizeof size, "%zx", body.size());
  const std::string chunked = exchange(server->port(), "POST /v1/query HTTP/1.1\r\nhost: x\r\nconnection: close\r\n"
                                                       "transfer-encoding: chunked\r\n\r\n" +
                                                           std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.starts_with("HTTP/1.1 401")) << chunked;
}

// A body in a content coding would be read as its coded bytes: every route but the S3 front
// (which keeps or refuses the coding of an object itself) refuses it 415, before any handler.
TEST_F(HttpFront, ContentCodingsAreRefused415) {
  struct Case {
    std::string method, target, coding;
    int status;
  };
  const Case cases[] = {
      {"POST", "/v1/query", "gzip", 415},
      {"POST", "/v1/query", "GZIP", 415},
      {"POST", "/v1/query", "identity, br", 415},
      {"PUT", "/v1/db/shop/cache/k", "deflate", 415},
      {"PUT", "/v1/db/shop/objects/b/k", "gzip", 415},  // a streamed body, not read at all
      {"POST", "/v1/query", "identity", 401},            // no coding: the handler asks for a credential
      {"POST", "/v1/query", "", 401},
      {"PUT", "/s3/b/k", "gzip", 403},  // the S3 front's own answer: the signature is checked first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.coding);
    auto r = http_request(server->port(), c.method, c.target, "\x1f\x8b\x08\x00", {{"content-encoding", c.coding}});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 415) {
      EXPECT_EQ(r.body, "Unsupported Content-Encoding: send the request body uncompressed");
      EXPECT_EQ(r.headers["accept-encoding"], "identity");
    }
  }
}

// HTTP/1.1 needs exactly one Host header (HTTP/1.0 none): the host is what links and the
// console's origin check are built from. Also on a connection a blocking thread serves.
TEST_F(HttpFront, HostHeaderIsRequiredOfHttp11) {
  const std::string before = "POST /v1/query HTTP/1.1\r\nhost: x\r\ncontent-length: 2\r\n\r\n{}";
  struct Case {
    std::string head;
    std::string status;
  };
  const Case cases[] = {
      {"GET /v1/health HTTP/1.1\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /v1/health HTTP/1.1\r\nhost: a\r\nhost: b\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /v1/health HTTP/1.0\r\nhost: a\r\nhost: b\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /v1/health HTTP/1.0\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /v1/health HTTP/1.1\r\nHost: a\r\nconnection: close\r\n", "HTTP/1.1 200 OK\r\n"},
  };
  for (const Case& c : cases) {
    for (bool after_another : {false, true}) {
      SCOPED_TRACE(c.head + (after_another ? " after another request" : ""));
      const std::string got = exchange(server->port(), (after_another ? before : "") + c.head + "\r\n");
      const auto at = got.find(c.status);
      ASSERT_NE(at, std::string::npos) << got;
      EXPECT_EQ(at == 0, !after_another) << got;
      if (c.status.find("400") != std::string::npos)
        EXPECT_NE(got.find("Bad request: an HTTP/1.1 request needs one Host header", at), std::string::npos) << got;
    }
  }
}

// A target in absolute form is routed by its path and query, and its authority is the host the
// answer's links are made from, whatever the Host header said; on a connection's first request
// and on one that follows another (which the blocking pool may take from the buffer).
TEST_F(HttpFront, AbsoluteFormTargets) {
  const std::string admin = "authorization: Bearer " + server->admin_key() + "\r\n";
  const std::string made = exchange(server->port(),
                                    "POST /v1/databases HTTP/1.1\r\nhost: x\r\n" + admin +
                                        "content-length: 16\r\nconnection: close\r\n\r\n{\"name\":\"absol\"}");
  ASSERT_EQ(made.rfind("HTTP/1.1 201", 0), 0u) << made;
  const std::string before = "GET /v1/health HTTP/1.1\r\nhost: x\r\n\r\n";
  struct Case {
    std::string target, status, body_has;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/v1/health", "HTTP/1.1 200 OK", R"({"status":"ok")"},
      {"HTTP://Tarvik.Example:7/v1/databases/absol/url", "HTTP/1.1 200 OK", "@Tarvik.Example:7/absol"},
      {"https://user@named.example/v1/databases/absol/url?x=1", "HTTP/1.1 200 OK", "@named.example/absol"},
      {"http://127.0.0.1:1/v1/health/", "HTTP/1.1 404", "no such endpoint"},
      {"http://127.0.0.1:1", "HTTP/1.1 404", "no such endpoint"},
  };
  for (const Case& c : cases) {
    for (bool after_another : {false, true}) {
      SCOPED_TRACE(c.target + (after_another ? " after another request" : ""));
      const std::string got = exchange(server->port(), (after_another ? before : "") + "GET " + c.target +
                                                           " HTTP/1.1\r\nhost: other.example\r\n" + admin +
                                                           "connection: close\r\n\r\n");
      const auto at = after_another ? got.find("HTTP/1.1", 1) : 0;
      ASSERT_NE(at, std::string::npos) << got;
      EXPECT_EQ(got.compare(at, c.status.size(), c.status), 0) << got;
      EXPECT_NE(got.find(c.body_has, at), std::string::npos) << got;
      EXPECT_EQ(got.find("other.example"), std::string::npos) << got;
    }
  }
}

// A path parameter reaches its handler with its escapes resolved once; one that then is not
// text is refused 400 before any handler, as is an escaped database name, stream name or id,
// which the layers before routing read as sent. A group keeps the slash it was sent with, and
// the rest of a path (a cache key) is its handler's to read.
TEST_F(HttpFront, PathSegmentsAreDecodedOnce) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const std::string escaped = "Bad request: the path's db is sent as it is, without percent-escapes";
  const std::string not_text = "Bad request: a path segment does not decode to text";
  const Case cases[] = {
      {"GET", "/v1/db/sh%6Fp/schema", 400, escaped},
      {"GET", "/v1/db/shop%2F..%2Fother/schema", 400, escaped},
      {"DELETE", "/v1/databases/sh%6Fp", 400, "Bad request: the path's name is sent as it is, without percent-escapes"},
      {"POST", "/v1/tx/tx%5F1/commit", 400, "Bad request: the path's id is sent as it is, without percent-escapes"},
      {"GET", "/v1/db/shop/groups/a%00b", 400, not_text},
      {"DELETE", "/v1/db/shop/search/indexes/%FF", 400, not_text},
      {"DELETE", "/v1/db/shop/search/indexes/caf%C3", 400, not_text},
      {"GET", "/v1/db/shop/groups/a%2Fb", 401, "missing, invalid or revoked API key or token"},
      {"DELETE", "/v1/db/shop/search/indexes/caf%C3%A9", 401, "missing, invalid or revoked API key or token"},
      {"GET", "/v1/db/shop/cache/a%00%FF", 401, "missing, invalid or revoked API key or token"},
      {"GET", "/v1/db/shop/schema%", 404, "no such endpoint"},  // a literal matches as sent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = http_request(server->port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
  }
}

// Requests sent back to back in one segment, bodies included, are each answered in turn: a
// body taken from the buffer leaves the next request's bytes where they are.
TEST_F(HttpFront, PipelinedRequestsWithBodies) {
  int fd = tarvik_test::connect_loopback(server->port());
  ASSERT_GE(fd, 0);
  auto post = [](const std::string& body, bool last) {
    return "POST /v1/query HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(body.size()) +
           (last ? "\r\nconnection: close" : "") + "\r\n\r\n" + body;
  };
  const std::string requests = post(R"({"sql":"SELECT 1"})", false) + post("", false) + post("{}", true);
  ASSERT_EQ(::send(fd, requests.data(), requests.size(), 0), static_cast<ssize_t>(requests.size()));
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  std::size_t answers = 0;
  for (auto at = got.find("HTTP/1.1 401"); at != std::string::npos; at = got.find("HTTP/1.1 401", at + 1)) ++answers;
  EXPECT_EQ(answers, 3u) << got;
}

TEST_F(HttpFront, RequestLog) {
  get("/v1/health?x=1");
  get("/nowhere");
  auto out = server->wait_for_output("path=/nowhere");
  ASSERT_TRUE(out);
  // The milliseconds depend on how busy the machine is; the rest of the line does not.
  EXPECT_TRUE(std::regex_search(*out, std::regex("INFO tarvik::api: request method=GET path=/v1/health status=200 ms=\\d+\n")))
      << *out;
  EXPECT_TRUE(std::regex_search(
      *out, std::regex("request method=GET path=/nowhere status=404 ms=\\d+ error=\"42704 no such endpoint\"\n")))
      << *out;
  EXPECT_NE(out->find("INFO tarvik: Tarvik 0.2.9 listening on http addr=127.0.0.1:"), std::string::npos);
}

TEST(Serve, FingerprintAndShutdown) {
  Server s;
  ASSERT_TRUE(s.started()) << s.output();
  std::ifstream in(tarvik_binary(), std::ios::binary);
  std::ostringstream whole;
  whole << in.rdbuf();
  std::string bytes = std::move(whole).str();
  EXPECT_NE(s.output().find("running binary fingerprint (compare with the release SHA256SUMS) binary_sha256=" +
                            tarvik::server::sha256_hex(bytes)),
            std::string::npos)
      << s.output();
  EXPECT_EQ(s.stop(SIGTERM), 0);
  const std::string out = s.output();
  const auto down = out.find("INFO tarvik: shutting down");
  ASSERT_NE(down, std::string::npos) << out;
  EXPECT_NE(out.find("INFO tarvik: stopped\n", down), std::string::npos) << out;
}

// A stop while queries keep coming on a connection that a blocking thread serves: the server
// answers what it has, closes the connection and ends in time.
TEST(Serve, StopsWhileAConnectionKeepsSendingQueries) {
  Server s;
  ASSERT_TRUE(s.started()) << s.output();
  int fd = tarvik_test::connect_loopback(s.port());
  ASSERT_GE(fd, 0);
  const std::string request = "POST /v1/query HTTP/1.1\r\nhost: x\r\ncontent-length: 2\r\n\r\n{}";
  std::atomic<int> answers{0};
  std::thread client([&] {
    char buf[4096];
    for (;;) {
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      ++answers;
    }
  });
  while (answers.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(s.stop(SIGTERM), 0);
  client.join();
  ::close(fd);
}

// A stop while an HTTP transaction holds the writer slot and a write waits for it, in the two
// ways a busy client meets it: a BEGIN that was waiting for the slot gets it once the open
// transaction is rolled back, and a transaction is in the middle of a statement. Either held the
// slot after the stop's rollback pass, with nobody left to end it, and the waiting write held
// the stop for ever.
TEST(Serve, StopEndsTransactionsBegunOrBusyAtTheStop) {
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "a statement running at the stop" : "a BEGIN waiting at the stop");
    Server s({"--no-console"});
    ASSERT_TRUE(s.started()) << s.output();
    const std::string key = s.admin_key();
    auto call = [&](const std::string& target, const std::string& body) {
      return bearer_request(s.port(), "POST", target, key, body);
    };
    ASSERT_EQ(call("/v1/databases", R"({"name":"shop"})").status, 201);
    ASSERT_EQ(call("/v1/db/shop/query", R"j({"sql":"CREATE TABLE t (id int PRIMARY KEY)"})j").status, 200);
    const auto begun = call("/v1/db/shop/tx", "{}");
    ASSERT_EQ(begun.status, 201) << begun.body;
    const std::string id = begun.body.substr(begun.body.find("tx_"), 27);
    HttpResponse other, write;
    std::thread other_client([&] {
      // A statement of a few seconds; or a second BEGIN, which waits for the slot.
      other = busy ? call("/v1/tx/" + id + "/query",
                          R"j({"sql":"select count(*) from generate_series(1, 12000) a, generate_series(1, 12000) b"})j")
                   : call("/v1/db/shop/tx", "{}");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread writer([&] { write = call("/v1/db/shop/query", R"j({"sql":"INSERT INTO t VALUES (2)"})j"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(s.stop(SIGTERM), 0) << s.output();
    other_client.join();
    writer.join();
    if (busy) {
      // The waiting write runs once the open transaction is rolled back, unless the stop's
      // patience ran out first (a slow build): then every statement is stopped, it too.
      EXPECT_TRUE(write.status == 200 || write.body.find("\"57P01\"") != std::string::npos)
          << write.status << " " << write.body;
      // The statement ends within the stop's patience, or is stopped when it is spent (a slow
      // build): answered either way.
      EXPECT_TRUE(other.status == 200 || other.body.find("\"57P01\"") != std::string::npos)
          << other.status << " " << other.body;
    } else {
      EXPECT_EQ(write.status, 200) << write.body;
      EXPECT_EQ(other.body, R"({"error":{"code":"57P01","message":"the server is shutting down"}})");
      EXPECT_EQ(other.status, 503);
      EXPECT_EQ(other.headers["retry-after"], "1");
    }
  }
}

// A statement that the stop ends was sound: its client is told to ask again (503 with
// Retry-After), as for a server that is not ready, and not that its request was at fault.
TEST(Serve, AStatementEndedByTheStopIsRetryable) {
  Server s({"--no-console"});
  ASSERT_TRUE(s.started()) << s.output();
  const std::string key = s.admin_key();
  ASSERT_EQ(bearer_request(s.port(), "POST", "/v1/databases", key, R"({"name":"shop"})").status, 201);
  HttpResponse stopped;
  std::thread client([&] {
    stopped = bearer_request(s.port(), "POST", "/v1/db/shop/query", key,
                             R"j({"sql":"select count(*) from generate_series(1, 100000) a, generate_series(1, 100000) b"})j");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(s.stop(SIGTERM, std::chrono::seconds(40)), 0) << s.output();
  client.join();
  EXPECT_EQ(stopped.body, error_body("57P01", "terminating connection due to administrator command"));
  EXPECT_EQ(stopped.status, 503);
  EXPECT_EQ(stopped.headers["retry-after"], "1");
}

TEST(Serve, HardeningOffAndInterrupt) {
  Server s({}, {{"TARVIK_NO_HARDEN", ""}});
  ASSERT_TRUE(s.started()) << s.output();
  EXPECT_NE(s.output().find("process hardening off (TARVIK_NO_HARDEN set)"), std::string::npos);
  EXPECT_EQ(s.output().find("binary_sha256"), std::string::npos);
  EXPECT_EQ(s.stop(SIGINT), 0);
}

TEST(Serve, StartupRefusals) {
  TempDir dir;
  ASSERT_FALSE(init_data_dir(dir.path()).empty());
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.path() / name) << text;
    return (dir.path() / name).string();
  };
  std::string short_secret = write("short", "  123456789012345 \n");
  std::string secret = write("secret", "0123456789abcdef\n");
  std::string data = dir.path().string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--listen", "localhost:7900"}, "--listen must be address:port"},
      {{"--listen", "127.0.0.1"}, "--listen must be address:port"},
      {{"--listen", "127.0.0.1:0", "--pg-listen", "db:5432"}, "--pg-listen must be address:port"},
      {{"--listen", "127.0.0.1:0", "--cache-listen", "1.2.3.4"}, "--cache-listen must be address:port"},
      {{"--replica-of", "http://p"}, "--replica-of needs --replication-secret-file (the primary's)"},
      {{"--synchronous-replicas", "1"}, "--synchronous-replicas needs --replication-secret-file"},
      {{"--replication-secret-file", short_secret}, "the replication secret must be at least 16 characters"},
      {{"--replication-secret-file", secret, "--replica-of", "http://p", "--synchronous-replicas", "1"},
       "--synchronous-replicas is set on the primary, not on a replica"},
      {{"--listen", "127.0.0.1:0", "--tls-key", "k.pem"}, "--tls-cert and --tls-key go together"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"serve", "--data", data};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_tarvik(args, {{"TARVIK_NO_HARDEN", "1"}, {"NO_COLOR", "1"}});
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, "tarvik: " + c.err + "\n");
  }
  auto missing = run_tarvik({"serve", "--data", data, "--replication-secret-file", data + "/none"},
                            {{"TARVIK_NO_HARDEN", "1"}});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(missing.err.starts_with("tarvik: cannot read the replication secret " + data + "/none: ")) << missing.err;
}

TEST(Serve, ListenAddressInUse) {
  Server first;
  ASSERT_TRUE(first.started());
  TempDir dir;
  ASSERT_FALSE(init_data_dir(dir.path()).empty());
  auto r = run_tarvik({"serve", "--data", dir.path().string(), "--listen", "127.0.0.1:" + std::to_string(first.port())},
                      {{"TARVIK_NO_HARDEN", "1"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 2);
  // Only a bound listener is announced: the taken port is said once, as the refusal.
  EXPECT_EQ(r.out.find("listening on"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "tarvik: cannot listen on 127.0.0.1:" + std::to_string(first.port()) + ": Address already in use\n");
}

}  // namespace
