// HTTP/2 on the HTTP listener, with real clients: curl with prior knowledge over plain TCP and
// by ALPN over TLS, and h2load for many streams on one connection. The answers, limits and
// refusals are those of HTTP/1.1.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include "h2_client.hpp"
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
  const std::string shop = string_member(made, "key");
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
  // A head past 64 KiB once decoded, in a small block (one field indexed, then repeated by its
  // index: nghttp2's own clients refuse to send such a head, others do), is answered 431 as
  // over HTTP/1.1, and the connection goes on.
  {
    auto frame = [](std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
      std::string f;
      for (int shift : {16, 8, 0}) f += static_cast<char>((payload.size() >> shift) & 0xff);
      f += static_cast<char>(type);
      f += static_cast<char>(flags);
      for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xff);
      return f + payload;
    };
    // Literal fields without indexing; lengths below 127 fit the 7-bit prefix.
    auto field = [](const std::string& name, const std::string& value) {
      return std::string(1, '\0') + static_cast<char>(name.size()) + name + static_cast<char>(value.size()) + value;
    };
    const std::string get = field(":method", "GET") + field(":scheme", "http") + field(":path", "/v1/health") +
                            field(":authority", "x");
    // "x-repeated" with a 3000-byte value, added to the table (index 62), then 29 references.
    std::string big = get + "\x40\x0ax-repeated\x7f" + static_cast<char>(3000 - 127 - 128 * 22 + 128) +
                      static_cast<char>(22) + std::string(3000, 'a') + std::string(29, '\xbe');
    const int fd = connect_loopback(server->port());
    ASSERT_GE(fd, 0);
    const std::string bytes = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(4, 0, 0, "") + frame(1, 5, 1, big) + frame(1, 5, 3, get);
    ASSERT_TRUE(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()));
    std::string got;
    char buf[65536];
    pollfd p{fd, POLLIN, 0};
    while (got.find("\"status\":\"ok\"") == std::string::npos && ::poll(&p, 1, 5000) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_NE(got.find("Request header fields too large"), std::string::npos);
    EXPECT_NE(got.find("\"status\":\"ok\""), std::string::npos);
  }
  auto head = curl("--http2-prior-knowledge -I", url("/v1/health"));
  EXPECT_NE(head.find("content-length: 33"), std::string::npos) << head;
}

// What a client saw of one request whose body it began and then held open.
struct HeldUpload {
  int status = 0;
  std::string body;
  bool answered = false;                   // the answer ended (END_STREAM) ...
  bool answered_before_reset = false;      // ... before the stream was reset
  std::optional<std::uint32_t> reset;      // the reset's error code
};

// A client of its own over libnghttp2 (curl blocks on a body it reads from a pipe): the head,
// with `announced` as content-length when given, then `sent` bytes of body, and the body never
// ended. It reads until the stream closes or 20 s pass.
HeldUpload held_upload(int port, const std::string& path, const std::string& key,
                       std::optional<std::size_t> announced, std::size_t sent) {
  struct Client {
    HeldUpload seen;
    std::size_t left;
    bool closed = false;
  } c{{}, sent};
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(
      cb, [](nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name, std::size_t namelen,
             const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
          static_cast<Client*>(user)->seen.status = std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cb, [](nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t* data, std::size_t len, void* user) {
        static_cast<Client*>(user)->seen.body.append(reinterpret_cast<const char*>(data), len);
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto& seen = static_cast<Client*>(user)->seen;
    if (f->hd.stream_id != 1) return 0;
    if (f->hd.type == NGHTTP2_RST_STREAM) {
      seen.reset = f->rst_stream.error_code;
      seen.answered_before_reset = seen.answered;
    } else if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      seen.answered = true;
    }
    return 0;
  });
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, [](nghttp2_session*, std::int32_t, std::uint32_t, void* user) {
    static_cast<Client*>(user)->closed = true;
    return 0;
  });
  nghttp2_session* ng = nullptr;
  nghttp2_session_client_new(&ng, cb, &c);
  nghttp2_session_callbacks_del(cb);
  nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, nullptr, 0);

  const std::string authority = "127.0.0.1:" + std::to_string(port), bearer = "Bearer " + key;
  const std::string length = announced ? std::to_string(*announced) : std::string();
  std::vector<std::pair<std::string, std::string>> head = {
      {":method", "POST"}, {":scheme", "http"}, {":path", path}, {":authority", authority}, {"authorization", bearer}};
  if (announced) head.emplace_back("content-length", length);
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : head)
    nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                   v.size(), NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider body{};
  body.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t*,
                          nghttp2_data_source*, void* user) -> ssize_t {
    auto& left = static_cast<Client*>(user)->left;
    if (left == 0) return NGHTTP2_ERR_DEFERRED;  // held open: never the end of the body
    const std::size_t n = std::min(length, left);
    std::memset(buf, 'x', n);
    left -= n;
    return static_cast<ssize_t>(n);
  };
  nghttp2_submit_request(ng, nullptr, nva.data(), nva.size(), &body, nullptr);

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    while (!c.closed && std::chrono::steady_clock::now() < until) {
      const std::uint8_t* out = nullptr;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(ng, &out)) > 0)
        if (::send(fd, out, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      std::uint8_t in[65536];
      const ssize_t got = ::recv(fd, in, sizeof in, 0);
      if (got <= 0 || nghttp2_session_mem_recv(ng, in, static_cast<std::size_t>(got)) < 0) break;
    }
  }
  ::close(fd);
  nghttp2_session_del(ng);
  return c.seen;
}

// A body over the route's limit is answered 413 while the client is still sending it, whether
// the announced length or the data received passes the limit; a client that goes on sending is
// then asked to stop with a reset without error, and keeps the answer it has.
TEST_F(Http2Plain, AnOversizedBodyIsRefusedBeforeItEnds) {
  const std::string key = string_member(h2("/v1/databases", server->admin_key(), R"(-d '{"name":"early"}')"), "key");
  ASSERT_FALSE(key.empty());
  struct Case {
    std::string what;
    std::optional<std::size_t> announced;
    std::size_t sent;
  };
  const Case cases[] = {
      {"announced length", 5000000, 1000},
      {"data received", std::nullopt, 1500000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HeldUpload seen = held_upload(server->port(), "/v1/db/early/query", key, c.announced, c.sent);
    EXPECT_EQ(seen.status, 413);
    EXPECT_EQ(seen.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_TRUE(seen.answered_before_reset);
    EXPECT_EQ(seen.reset, std::optional<std::uint32_t>(NGHTTP2_NO_ERROR));
  }
  EXPECT_EQ(h2("/v1/health"), "{\"status\":\"ok\",\"version\":\"0.2.9\"}\n2 200");
}

TEST_F(Http2Plain, AStreamedUploadAndAFileAnswerCrossTheWindowsWhole) {
  const std::string admin = server->admin_key();
  const std::string key =
      string_member(h2("/v1/databases", admin, R"(-d '{"name":"files"}')"), "key");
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
  // A range starts inside the file: its bytes are those of the range, as over HTTP/1.1.
  for (const char* range : {"1000000-1999999", "5999990-", "-7"}) {
    const std::string part = dir.path() / "part.bin", want = dir.path() / "want.bin";
    shell("curl -s -r " + std::string(range) + " -H 'authorization: Bearer " + key + "' -o " + want + " '" +
          url("/v1/db/files/objects/blobs/big.bin") + "'");
    auto ranged = curl("--http2-prior-knowledge -r " + std::string(range) + " -o " + part,
                       url("/v1/db/files/objects/blobs/big.bin"), key);
    EXPECT_TRUE(ranged.ends_with("2 206")) << range << ": " << ranged;
    EXPECT_EQ(shell("cmp " + want + " " + part + " && echo same"), "same\n") << range;
  }
  // And HTTP/1.1 itself gives the bytes of the file.
  const std::string slice = dir.path() / "slice.bin", want = dir.path() / "want.bin";
  shell("dd if=" + payload.string() + " of=" + slice + " bs=1000000 skip=1 count=1 2>/dev/null");
  shell("curl -s -r 1000000-1999999 -H 'authorization: Bearer " + key + "' -o " + want + " '" +
        url("/v1/db/files/objects/blobs/big.bin") + "'");
  EXPECT_EQ(shell("cmp " + slice + " " + want + " && echo same"), "same\n");
}

// A body may end with trailers, in a HEADERS frame of their own that ends the stream: the
// request is answered as if its last DATA frame had ended it, collected or streamed.
TEST_F(Http2Plain, ABodyEndedByTrailersIsAnswered) {
  const std::string key = string_member(h2("/v1/databases", server->admin_key(), R"(-d '{"name":"trailed"}')"), "key");
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(h2("/v1/db/trailed/buckets", key, R"(-d '{"name":"blobs"}')").ends_with("\n2 201"));
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer_has;
  };
  const Case cases[] = {
      {"POST", "/v1/db/trailed/query", R"({"sql":"SELECT 6 AS n"})", 200, R"("rows":[[6]])"},
      {"PUT", "/v1/db/trailed/objects/blobs/t.txt", "trailed bytes", 201, R"("size":13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    H2Client client(server->port(), false);
    const auto id = client.open({{":method", c.method}, {":path", c.path}, {"authorization", "Bearer " + key}});
    client.send(id, c.body);
    client.end(id, {{"x-checksum", "none"}});
    client.pump_until([&] { return client.seen(id).closed; }, std::chrono::seconds(10));
    EXPECT_EQ(client.seen(id).status, c.status);
    EXPECT_NE(client.seen(id).data.find(c.answer_has), std::string::npos) << client.seen(id).data;
  }
  auto got = curl("", url("/v1/db/trailed/objects/blobs/t.txt"), key);
  EXPECT_EQ(got, "trailed bytes\n1.1 200");
}

// Seconds until the server closed the connection, what it sent meanwhile dropped; nothing
// when it was still open after `limit`.
std::optional<double> seconds_until_closed(int fd, std::chrono::seconds limit) {
  const auto start = std::chrono::steady_clock::now();
  char buf[4096];
  while (std::chrono::steady_clock::now() < start + limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0)
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  return std::nullopt;
}

bool send_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// A client that stops halfway through its request, stays silent after its answer or stops
// reading it gives its connection (HTTP/1.1) or stream (HTTP/2) back after the head's time
// limit of 60 s, while a body that keeps coming, however slowly, is read whole. All cases wait
// at once.
TEST_F(Http2Plain, StalledRequestsGiveTheirConnectionsBack) {
  const std::string key = string_member(h2("/v1/databases", server->admin_key(), R"(-d '{"name":"stalls"}')"), "key");
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(h2("/v1/db/stalls/buckets", key, R"(-d '{"name":"blobs"}')").ends_with("\n2 201"));
  const auto port = server->port();
  const std::string auth = "authorization: Bearer " + key + "\r\n";
  constexpr auto bound = std::chrono::seconds(100);
  TempDir dir;
  const auto payload = dir.path() / "payload.bin";
  constexpr std::size_t payload_size = 20000000;
  shell("head -c " + std::to_string(payload_size) + " /dev/urandom > " + payload.string());
  ASSERT_TRUE(h2("/v1/db/stalls/objects/blobs/big.bin", key, "-X PUT --data-binary @" + payload.string())
                  .ends_with("\n2 201"));

  struct Http1Case {
    std::string what, bytes;
  };
  const std::vector<Http1Case> http1 = {
      {"announced body", "POST /v1/db/stalls/query HTTP/1.1\r\nhost: x\r\n" + auth + "content-length: 100\r\n\r\n{"},
      {"chunked body", "POST /v1/db/stalls/query HTTP/1.1\r\nhost: x\r\n" + auth +
                           "transfer-encoding: chunked\r\n\r\n5\r\nab"},
      {"streamed upload", "PUT /v1/db/stalls/objects/blobs/held HTTP/1.1\r\nhost: x\r\n" + auth +
                              "content-length: 100\r\n\r\nab"},
  };
  std::vector<std::optional<double>> http1_closed(http1.size());
  std::vector<std::thread> waiting;
  for (std::size_t i = 0; i < http1.size(); ++i)
    waiting.emplace_back([&, i] {
      const int fd = connect_loopback(port);
      if (fd >= 0 && send_all(fd, http1[i].bytes)) http1_closed[i] = seconds_until_closed(fd, bound);
      if (fd >= 0) ::close(fd);
    });

  // HTTP/2: a request whose body never comes, and a connection silent after its answer.
  std::optional<double> h2_held, h2_idle;
  std::optional<std::uint32_t> h2_upload_reset;
  auto h2_wait = [&](std::optional<double>& out, bool answer_first) {
    H2Client c(port, false);
    const auto start = std::chrono::steady_clock::now();
    if (answer_first) {
      if (c.request("GET", "/v1/health", {}).status != 200) return;
    } else {
      c.open({{":method", "POST"}, {":path", "/v1/db/stalls/query"}, {"authorization", "Bearer " + key}});
    }
    c.pump_until([] { return false; }, bound);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (took < bound.count() - 1) out = took;
  };
  waiting.emplace_back([&] { h2_wait(h2_held, false); });
  waiting.emplace_back([&] { h2_wait(h2_idle, true); });
  // A streamed upload whose data stops: its stream is reset, its handler freed.
  waiting.emplace_back([&] {
    H2Client c(port, false);
    const auto id = c.open({{":method", "PUT"}, {":path", "/v1/db/stalls/objects/blobs/h2held"},
                            {"authorization", "Bearer " + key}});
    c.send(id, "ab");
    c.pump_until([&] { return c.seen(id).closed; }, bound);
    h2_upload_reset = c.seen(id).reset;
  });

  // A body sent six bytes every 25 s, longer than the limit in all, is read whole.
  HttpResponse slow;
  waiting.emplace_back([&] {
    const std::string body = R"({"sql":"SELECT 7 AS n"})";
    const int fd = connect_loopback(port);
    if (fd < 0) return;
    std::string head = "POST /v1/db/stalls/query HTTP/1.1\r\nhost: x\r\n" + auth +
                       "connection: close\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n";
    bool ok = send_all(fd, head);
    for (std::size_t at = 0; ok && at < body.size(); at += 6) {
      if (at > 0) std::this_thread::sleep_for(std::chrono::seconds(25));
      ok = send_all(fd, body.substr(at, 6));
    }
    std::string got;
    char buf[4096];
    ssize_t n;
    while (ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    slow.status = std::atoi(capture(got, R"(^HTTP/1\.1 (\d+))").c_str());
    slow.body = got.substr(std::min(got.size(), got.find("\r\n\r\n") + 4));
  });

  // An answer its client does not read for longer than the limit is cut off.
  std::size_t unread_got = 0;
  waiting.emplace_back([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        !send_all(fd, "GET /v1/db/stalls/objects/blobs/big.bin HTTP/1.1\r\nhost: x\r\n" + auth + "\r\n")) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(75));
    char buf[65536];
    ssize_t n;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) unread_got += static_cast<std::size_t>(n);
    ::close(fd);
  });

  // Meanwhile everyone else is served.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(h2("/v1/health"), "{\"status\":\"ok\",\"version\":\"0.2.9\"}\n2 200");
  for (auto& t : waiting) t.join();

  // Closed, and not before the limit (0: still open at the bound).
  for (std::size_t i = 0; i < http1.size(); ++i) EXPECT_GE(http1_closed[i].value_or(0), 55) << http1[i].what;
  EXPECT_GE(h2_held.value_or(0), 55) << "HTTP/2 request without its body";
  EXPECT_GE(h2_idle.value_or(0), 55) << "HTTP/2 connection silent after its answer";
  EXPECT_EQ(h2_upload_reset, std::optional<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_GT(unread_got, 0u);
  EXPECT_LT(unread_got, payload_size);
  EXPECT_EQ(slow.status, 200);
  EXPECT_NE(slow.body.find(R"("rows":[[7]])"), std::string::npos) << slow.body;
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
