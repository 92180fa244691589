// WebSockets over HTTP/2: an extended CONNECT on the routes that open one over HTTP/1.1, by a
// client of the test's own over plain TCP (prior knowledge) and over TLS (ALPN).

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "h2_client.hpp"
#include "tarvik_process.hpp"

namespace tarvik_test {
namespace {

std::string shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

H2Client::Seen call(H2Client& c, const std::string& method, const std::string& path, const std::string& key,
                    const std::string& body = {}) {
  return c.request(method, path, key, body);
}

H2Client::Headers websocket(const std::string& path, const std::string& key) {
  return {{":method", "CONNECT"}, {":protocol", "websocket"}, {":path", path},
          {"authorization", "Bearer " + key}, {"sec-websocket-version", "13"}};
}

// A database "shop" with a table of 20 rows of 1,000 bytes each: its change records take more
// than one window of a client that reads 4 KiB at a time.
std::string make_shop(H2Client& c, const std::string& admin) {
  const auto made = call(c, "POST", "/v1/databases", admin, R"({"name":"shop"})");
  const std::string key = capture(made.data, R"re("key":"([^"]+)")re");
  if (key.empty()) ADD_FAILURE() << made.status << " " << made.data;
  call(c, "POST", "/v1/db/shop/query", key, R"j({"sql":"CREATE TABLE notes (id int PRIMARY KEY, body text)"})j");
  call(c, "POST", "/v1/db/shop/query", key,
       R"j({"sql":"INSERT INTO notes SELECT g, repeat('x', 1000) FROM generate_series(1, 20) g"})j");
  return key;
}

struct TlsFiles {
  TempDir dir;
  std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
  TlsFiles() {
    shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
          key + " -out " + cert);
  }
};

// The change feed's WebSocket: the server announces extended CONNECT, answers 200 without an
// accept key, replays the records across the client's small window, drops what the client
// sends (a message over the stream's own window among them), serves other streams alongside,
// pushes what is committed later, and answers the client's close with its own and END_STREAM.
TEST(Http2WebSocket, OpensExchangesAndClosesOverPlainAndTls) {
  TlsFiles tls;
  for (const bool over_tls : {false, true}) {
    SCOPED_TRACE(over_tls ? "TLS" : "plain");
    std::vector<std::string> args;
    if (over_tls) args = {"--tls-cert", tls.cert, "--tls-key", tls.key};
    Server s(args, {{"TARVIK_NO_HARDEN", "1"}});
    ASSERT_TRUE(s.started()) << s.output();
    H2Client c(s.port(), over_tls, 4096);
    ASSERT_TRUE(c.connected());
    const std::string key = make_shop(c, s.admin_key());
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(c.setting(NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL), std::optional<std::uint32_t>(1));

    const std::int32_t ws = c.open(websocket("/v1/db/shop/changes/ws", key));
    ASSERT_TRUE(c.pump_until([&] { return ws_frames(c.seen(ws).data).size() >= 21; })) << c.seen(ws).status;
    EXPECT_EQ(c.seen(ws).status, 200);
    EXPECT_EQ(c.seen(ws).headers.count("sec-websocket-accept"), 0u);
    auto frames = ws_frames(c.seen(ws).data);
    EXPECT_EQ(frames[0].first, ws_text);
    EXPECT_NE(frames[0].second.find(R"("op":"ddl")"), std::string::npos) << frames[0].second;
    EXPECT_NE(frames[20].second.find(R"("op":"insert")"), std::string::npos) << frames[20].second;

    c.send(ws, ws_frame(ws_text, std::string(3 << 20, 'y')) + ws_frame(ws_text, "hello"));
    EXPECT_EQ(call(c, "GET", "/v1/health", {}).status, 200);
    call(c, "POST", "/v1/db/shop/query", key, R"j({"sql":"INSERT INTO notes VALUES (21, 'late')"})j");
    ASSERT_TRUE(c.pump_until([&] { return ws_frames(c.seen(ws).data).size() >= 22; }));
    EXPECT_NE(ws_frames(c.seen(ws).data)[21].second.find("late"), std::string::npos);

    c.send(ws, ws_frame(ws_close, std::string("\x03\xe8", 2)));
    ASSERT_TRUE(c.pump_until([&] { return c.seen(ws).ended; }));
    frames = ws_frames(c.seen(ws).data);
    ASSERT_EQ(frames.size(), 23u);
    EXPECT_EQ(frames[22], std::make_pair(ws_close, std::string("\x03\xe8", 2)));
    EXPECT_FALSE(c.seen(ws).reset);
  }
}

// Each refusal is an ordinary whole answer on its stream, never an open tunnel.
TEST(Http2WebSocket, RefusalsAreAnsweredAsOverHttp1) {
  Server s({}, {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(s.started()) << s.output();
  H2Client c(s.port(), false);
  const std::string key = make_shop(c, s.admin_key());
  ASSERT_FALSE(key.empty());
  auto with = [](H2Client::Headers h, const std::string& name, const std::string& value) {
    for (auto& [n, v] : h)
      if (n == name) v = value;
    return h;
  };
  auto without = [](H2Client::Headers h, const std::string& name) {
    std::erase_if(h, [&](const auto& f) { return f.first == name; });
    return h;
  };
  const auto good = websocket("/v1/db/shop/changes/ws", key);
  struct Case {
    std::string what;
    H2Client::Headers head;
    int status;
  };
  const Case cases[] = {
      {"a wrong key", websocket("/v1/db/shop/changes/ws", "tk_wrong"), 401},
      {"a wrong token, which wins over the header", websocket("/v1/db/shop/changes/ws?token=nope", key), 401},
      {"another database's stream", websocket("/v1/db/system/streams/live/ws", key), 403},
      {"another protocol", with(good, ":protocol", "chat"), 405},
      {"no version", without(good, "sec-websocket-version"), 426},
      {"a plain GET", with(without(good, ":protocol"), ":method", "GET"), 426},
      {"a route that is no WebSocket", websocket("/v1/health", key), 400},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    const std::int32_t id = c.open(t.head);
    if (t.head[0].second == "GET") c.end(id);  // a tunnel's request has no end
    ASSERT_TRUE(c.pump_until([&] { return c.seen(id).ended || c.seen(id).reset; }));
    EXPECT_EQ(c.seen(id).status, t.status) << c.seen(id).data;
    EXPECT_TRUE(c.seen(id).ended);
  }
  EXPECT_EQ(s.output().find(key), std::string::npos);
}

// A reset stream and a dropped connection end their sessions: the connection goes on serving,
// and the server stops at once and cleanly, with nothing left running or held.
TEST(Http2WebSocket, AResetOrADroppedConnectionEndsTheSession) {
  Server s({}, {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(s.started()) << s.output();
  H2Client c(s.port(), false);
  const std::string key = make_shop(c, s.admin_key());
  for (const char* path : {"/v1/db/shop/changes/ws", "/v1/db/shop/flow/ws", "/v1/db/shop/streams/live/ws"}) {
    SCOPED_TRACE(path);
    const std::int32_t ws = c.open(websocket(path, key));
    ASSERT_TRUE(c.pump_until([&] { return c.seen(ws).status != 0; }));
    EXPECT_EQ(c.seen(ws).status, 200);
    c.send(ws, ws_frame(ws_text, "hello"));
    c.reset(ws);
    EXPECT_EQ(call(c, "GET", "/v1/health", {}).status, 200);
  }
  {
    H2Client gone(s.port(), false);
    const std::int32_t ws = gone.open(websocket("/v1/db/shop/flow/ws", key));
    ASSERT_TRUE(gone.pump_until([&] { return gone.seen(ws).status == 200; }));
    gone.drop();
  }
  EXPECT_EQ(call(c, "GET", "/v1/health", {}).status, 200);
  c.drop();
  EXPECT_EQ(s.stop(SIGTERM, std::chrono::seconds(5)), 0) << s.output();
}

}  // namespace
}  // namespace tarvik_test
