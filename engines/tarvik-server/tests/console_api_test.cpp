#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "tarvik_process.hpp"

namespace {

using namespace tarvik_test;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string password = "correct horse battery";

// One server whose console account the suite creates; each test signs in from its own
// forwarded client address, so that failed attempts of one test never lock another out.
class ConsoleApi : public ::testing::Test {
 protected:
  // The test client is the proxy in front of the server, so that the forwarded addresses hold.
  static void SetUpTestSuite() { server = new Server({"--trusted-proxy", "127.0.0.1"}, {{"TARVIK_NO_HARDEN", "1"}}); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server->started()) << server->output(); }

  static HttpResponse call(const std::string& method, const std::string& target, const std::string& body = {},
                           Headers headers = {}) {
    return http_request(server->port(), method, target, body, headers);
  }
  // A console call: the console header and the client address of the test.
  static HttpResponse console(const std::string& method, const std::string& target, const std::string& body,
                              const std::string& address, Headers more = {}) {
    Headers h{{"x-tarvik-console", "1"}, {"x-forwarded-for", address}, {"content-type", "application/json"}};
    h.insert(h.end(), more.begin(), more.end());
    return call(method, target, body, h);
  }
  static std::string setup_code() {
    std::ifstream in(server->data_dir() / "Create your account.url", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::smatch m;
    std::string s = text.str();
    if (!std::regex_search(s, m, std::regex("#(su_[0-9a-f]{48})\r\n"))) return {};
    return m[1];
  }
  static std::string setup_body(const std::string& code, const std::string& terms) {
    return R"({"setupCode":")" + code + R"(","email":" Ops@Example.com ","name":"Ops","password":")" + password +
           R"(")" + terms + "}";
  }
  // The account, made once by the first test that needs it.
  static void ensure_account() {
    if (account_made) return;
    auto r = console("POST", "/api/setup", setup_body(setup_code(), R"(,"acceptedTermsVersion":"2026-10-22")"),
                     "10.0.0.1");
    ASSERT_EQ(r.status, 201) << r.body;
    account_made = true;
  }
  // Signs in and returns the session cookie's value.
  static std::string sign_in(const std::string& address) {
    auto r = console("POST", "/api/session", R"({"email":"ops@example.com","password":")" + password + R"("})",
                     address);
    std::smatch m;
    std::string cookie = r.headers["set-cookie"];
    if (r.status != 200 || !std::regex_search(cookie, m, std::regex("^tarvik_session=(ts_[0-9a-f]{64});"))) return {};
    return m[1];
  }
  static HttpResponse proxied(const std::string& method, const std::string& target, const std::string& token,
                              const std::string& body = {}, Headers more = {}) {
    Headers h{{"x-tarvik-console", "1"}};
    if (!token.empty()) h.emplace_back("cookie", "theme=dark; tarvik_session=" + token + "; other=1");
    h.insert(h.end(), more.begin(), more.end());
    return call(method, target, body, h);
  }

  static Server* server;
  static bool account_made;
};
Server* ConsoleApi::server = nullptr;
bool ConsoleApi::account_made = false;

TEST_F(ConsoleApi, SetupFromTheShortcutThenStatusAndCookie) {
  const std::string fresh = R"({"minPasswordLength":12,"setupRequired":true,"termsVersion":"2026-10-22","version":"0.2.9"})";
  EXPECT_EQ(call("GET", "/api/status").body, fresh);
  EXPECT_EQ(call("GET", "/v1/console/status").body, fresh);

  // The shortcut holds a link that creates the server's admin account: owner-only.
  struct stat st {};
  ASSERT_EQ(::stat((server->data_dir() / "Create your account.url").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string code = setup_code();
  ASSERT_FALSE(code.empty());

  // Terms not accepted, in every form: refused, nothing counted, the code still good.
  for (std::string terms : {std::string(), std::string(R"(,"acceptedTermsVersion":null)"),
                            std::string(R"(,"acceptedTermsVersion":"2025-01-01")"),
                            std::string(R"(,"acceptedTermsVersion":" 2026-10-22")")}) {
    auto r = console("POST", "/api/setup", setup_body(code, terms), "10.0.0.1");
    EXPECT_EQ(r.status, 400) << terms;
    EXPECT_EQ(r.body, error_body("22023", "please read and accept the current Terms of Use to continue"));
  }
  const std::string accepted = R"(,"acceptedTermsVersion":"2026-10-22")";
  auto no_header = call("POST", "/api/setup", setup_body(code, accepted), {{"content-type", "application/json"}});
  EXPECT_EQ(no_header.status, 403);
  EXPECT_EQ(no_header.body, error_body("42501", "request refused"));
  auto wrong = console("POST", "/api/setup", setup_body("su_" + std::string(48, '0'), accepted), "10.0.0.1");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, error_body("28000", "this setup link is not valid any more; get a new one with `tarvik "
                                            "setup-link` on the server"));

  // An address or a name that cannot be shown whole is refused, and the code stays good.
  struct Refused {
    std::string email, name, error;
  };
  const Refused refused[] = {
      {"ops\\u0000x@example.com", "Ops", error_body("22023", "enter a valid email address")},
      {"ops\\u0007@example.com", "Ops", error_body("22023", "enter a valid email address")},
      {"ops@example.com", "O\\u0000ps", error_body("22023", "a name cannot contain a zero byte")},
  };
  for (const Refused& c : refused) {
    const std::string body = R"({"setupCode":")" + code + R"(","email":")" + c.email + R"(","name":")" + c.name +
                             R"(","password":")" + password + R"(")" + accepted + "}";
    EXPECT_EQ(console("POST", "/api/setup", body, "10.0.0.9").body, c.error) << body;
  }

  auto made = console("POST", "/api/setup", setup_body(code, accepted), "10.0.0.1");
  ASSERT_EQ(made.status, 201) << made.body;
  account_made = true;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(made.body, m,
                               std::regex(R"re(\{"expiresAt":"([^"]+)","operator":\{"createdAt":"[^"]+","email":"ops@example.com","id":"op_[0-9a-f]{16}","lastLoginAt":"[^"]+","name":"Ops"\}\})re")))
      << made.body;
  const std::string cookie = made.headers["set-cookie"];
  ASSERT_TRUE(std::regex_match(cookie, m, std::regex(R"re(tarvik_session=ts_[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict; Max-Age=(\d+))re")))
      << cookie;
  EXPECT_NEAR(std::stoi(m[1]), 43200, 3);
  EXPECT_EQ(made.body.find("passwordHash"), std::string::npos);

  EXPECT_NE(call("GET", "/api/status").body.find(R"("setupRequired":false)"), std::string::npos);
  auto second = console("POST", "/api/setup", setup_body(code, accepted), "10.0.0.1");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, error_body("42710", "this server already has its account; sign in instead"));
}

TEST_F(ConsoleApi, SignInGuardsAndBodies) {
  ensure_account();
  const std::string ok_body = R"({"email":"  OPS@example.COM ","password":")" + password + R"("})";
  // The guard comes first: a missing or wrong header, or a foreign origin, whatever the body.
  const Headers refused[] = {
      {},
      {{"x-tarvik-console", "yes"}},
      {{"x-tarvik-console", ""}},
      // The test client names the server "127.0.0.1" in its host header.
      {{"x-tarvik-console", "1"}, {"origin", "http://evil.example"}},
      {{"x-tarvik-console", "1"}, {"origin", "http://127.0.0.1:7900"}},
      {{"x-tarvik-console", "1"}, {"origin", "127.0.0.1"}},
  };
  for (const Headers& h : refused) {
    auto r = call("POST", "/api/session", ok_body, h);
    EXPECT_EQ(r.status, 403) << (h.empty() ? "none" : h[0].second);
  }
  auto big = call("POST", "/api/session", std::string(1048577, ' '), {});
  EXPECT_EQ(big.body, error_body("42501", "request refused")) << "refused before the body";
  auto too_large = console("POST", "/api/session", std::string(1048577, ' '), "10.0.1.1");
  EXPECT_EQ(too_large.body, error_body("08P01", "request too large"));
  auto empty = console("POST", "/api/session", "", "10.0.1.1");
  EXPECT_EQ(empty.status, 400);
  EXPECT_TRUE(empty.body.find("invalid request body: ") != std::string::npos) << empty.body;

  auto same_origin = console("POST", "/api/session", ok_body, "10.0.1.1",
                             {{"origin", "http://127.0.0.1"}});
  EXPECT_EQ(same_origin.status, 200) << same_origin.body;
  auto forwarded = console("POST", "/api/session", ok_body, "10.0.1.1",
                           {{"origin", "https://front.test"}, {"x-forwarded-host", "front.test"},
                            {"x-forwarded-proto", "https"}});
  EXPECT_EQ(forwarded.status, 200) << forwarded.body;
  EXPECT_TRUE(forwarded.headers["set-cookie"].ends_with("; Secure"));
  auto capitals = console("POST", "/api/session", ok_body, "10.0.1.1", {{"x-forwarded-proto", "HTTPS"}});
  EXPECT_FALSE(capitals.headers["set-cookie"].ends_with("; Secure"));

  // The token form of the API carries the session in the body and sets no cookie.
  auto v1 = call("POST", "/v1/console/login", ok_body, {{"x-forwarded-for", "10.0.1.1"}});
  EXPECT_EQ(v1.status, 200);
  EXPECT_TRUE(std::regex_search(v1.body, std::regex(R"re("session":"ts_[0-9a-f]{64}"\}$)re"))) << v1.body;
  EXPECT_EQ(v1.headers.count("set-cookie"), 0u);
}

TEST_F(ConsoleApi, ProxyPassesTheSessionAsABearerCredential) {
  ensure_account();
  auto v1 = call("POST", "/v1/console/login",
                 R"({"email":"OPS@example.com","password":")" + password + R"("})", {{"x-forwarded-for", "10.0.3.1"}});
  std::smatch m;
  std::string body = v1.body;
  ASSERT_TRUE(std::regex_search(body, m, std::regex(R"re("session":"(ts_[0-9a-f]{64})")re"))) << body;
  const std::string token = m[1];

  auto me = proxied("GET", "/api/tarvik/v1/console/me", token, {}, {{"authorization", "Bearer tk_browser"}});
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_NE(me.body.find(R"("email":"ops@example.com")"), std::string::npos);
  EXPECT_EQ(proxied("GET", "/api/tarvik//api/tarvik/v1/console/me", token).status, 200);
  auto dbs = proxied("GET", "/api/tarvik/v1/databases?x=1", token);
  EXPECT_EQ(dbs.status, 200) << dbs.body;

  const char* not_found[] = {"/api/tarvik/v1/console/login", "/api/tarvik/v1/console/setup",
                             "/api/tarvik/v1/console/recover", "/api/tarvik/v1/", "/api/tarvik/v1//stats",
                             "/api/tarvik/v1/db/../stats", "/api/tarvik/stats", "/api/tarvik/v2/x"};
  for (const char* path : not_found) {
    auto r = proxied("GET", path, token);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, error_body("42704", "no such endpoint")) << path;
  }
  auto no_cookie = proxied("GET", "/api/tarvik/v1/console/me", "");
  EXPECT_EQ(no_cookie.body, error_body("28000", "sign in first"));
  EXPECT_EQ(no_cookie.headers.count("set-cookie"), 0u);
  auto no_header = call("GET", "/api/tarvik/v1/nowhere//", {}, {{"cookie", "tarvik_session=" + token}});
  EXPECT_EQ(no_header.body, error_body("42501", "request refused")) << "refused before the path is looked at";

  // Signing out ends the session in the store; the browser's stale cookie is then cleared.
  auto out = proxied("DELETE", "/api/session", token);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"signedOut":true})");
  EXPECT_EQ(out.headers["set-cookie"], "tarvik_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  auto stale = proxied("GET", "/api/tarvik/v1/console/me", token);
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(stale.body, error_body("28000", "your console session has ended; sign in again"));
  EXPECT_EQ(stale.headers["set-cookie"], "tarvik_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  auto again = proxied("DELETE", "/api/session", "");
  EXPECT_EQ(again.body, R"({"signedOut":true})");
}

// A body the reader refuses is answered with the value it could not take, but the request log
// keeps only where the body went wrong: a password sent as a number must not land in the log.
TEST_F(ConsoleApi, ARefusedBodyLeavesItsValuesOutOfTheLog) {
  auto r = console("POST", "/api/session", R"({"email":"ops@example.com","password":987654321098765})", "10.0.0.9");
  EXPECT_EQ(r.body, R"({"error":{"code":"08P01","message":"invalid request body: invalid type: integer `987654321098765`, )"
                    R"(expected a string at line 1 column 39"}})");
  auto logged = server->wait_for_output("08P01 invalid request body at line 1 column 39");
  ASSERT_TRUE(logged) << server->output();
  EXPECT_EQ(logged->find("987654321098765"), std::string::npos) << *logged;
}

TEST_F(ConsoleApi, ConsoleFilesAreTheFallback) {
  const std::string csp =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
      "blob:; font-src 'self'; connect-src 'self'; frame-ancestors 'none'; form-action 'self'; base-uri 'self'; "
      "object-src 'none'";
  auto home = call("GET", "/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.headers["content-type"], "text/html");
  EXPECT_EQ(home.headers["content-security-policy"], csp);
  EXPECT_EQ(home.headers["x-frame-options"], "DENY");
  EXPECT_EQ(home.headers["referrer-policy"], "no-referrer");
  EXPECT_EQ(home.headers["permissions-policy"], "camera=(), microphone=(), geolocation=()");
  EXPECT_EQ(home.headers["cache-control"], "no-store");
  EXPECT_EQ(call("GET", "/index.html").body, home.body);
  auto login = call("GET", "/login");
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(call("GET", "/login/").body, login.body);
  EXPECT_NE(login.body, home.body);
  auto script = call("GET", "/static/app.js");
  EXPECT_EQ(script.headers["content-type"], "text/javascript");
  EXPECT_EQ(call("HEAD", "/static/app.js").headers["content-length"], std::to_string(script.body.size()));

  auto missing = call("GET", "/nowhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers["content-type"], "text/html");
  EXPECT_EQ(missing.headers["content-security-policy"], csp);
  for (auto [method, path] : {std::pair{"GET", "/v1/nowhere"}, {"POST", "/nowhere"}, {"GET", "/api/nowhere"}}) {
    auto r = call(method, path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, error_body("42704", "no such endpoint")) << path;
  }
  EXPECT_EQ(call("GET", "/api").headers["content-type"], "text/html");
  EXPECT_EQ(call("GET", "/v1").status, 404);
}

// Parallel wrong passwords from one address: each attempt is counted before its password is
// checked, so no more than the limit get a password check at all. The lock holds the e-mail at
// that address only: the operator signs in from another.
TEST_F(ConsoleApi, ParallelWrongPasswordsNeverPassTheLimit) {
  ensure_account();
  const std::string wrong = R"({"email":"ops@example.com","password":"wrong wrong wrong"})";
  std::vector<std::future<HttpResponse>> tries;
  for (int i = 0; i < 12; ++i)
    tries.push_back(std::async(std::launch::async, [&] { return console("POST", "/api/session", wrong, "10.0.2.1"); }));
  int refused = 0, locked = 0;
  for (auto& t : tries) {
    auto r = t.get();
    if (r.status == 401) ++refused;
    if (r.status == 429) {
      ++locked;
      EXPECT_EQ(r.body, error_body("53400", "too many failed attempts; wait 15 minutes and try again"));
    }
  }
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(locked, 7);
  // Locked for the e-mail at that address, even with the right password; served elsewhere.
  const std::string right = R"({"email":" OPS@example.com","password":")" + password + R"("})";
  EXPECT_EQ(console("POST", "/api/session", right, "10.0.2.1").status, 429);
  EXPECT_EQ(console("POST", "/api/session", right, "10.0.2.99").status, 200);
}

// Clients that reach the server directly (no proxy in front) count alone too: wrong passwords
// from one address never lock the operator out from another, and the address that a client
// names in X-Forwarded-For is not believed from a peer that is not a trusted proxy.
TEST_F(ConsoleApi, DirectClientsAreLockedOutAtTheirOwnAddress) {
  ensure_account();
  auto from = [&](const std::string& source, const std::string& pass, Headers more = {}) {
    Headers h{{"x-tarvik-console", "1"}, {"content-type", "application/json"}};
    h.insert(h.end(), more.begin(), more.end());
    return http_request_from(source, server->port(), "POST", "/api/session",
                             R"({"email":"ops@example.com","password":")" + pass + R"("})", h)
        .status;
  };
  for (int i = 0; i < 5; ++i) ASSERT_EQ(from("127.0.0.2", "wrong wrong wrong", {{"x-forwarded-for", "10.0.5." + std::to_string(i)}}), 401);
  EXPECT_EQ(from("127.0.0.2", password, {{"x-forwarded-for", "10.0.5.77"}}), 429);
  EXPECT_EQ(from("127.0.0.3", password), 200);
  EXPECT_EQ(from("127.0.0.1", password, {{"x-forwarded-for", "10.0.5.1"}}), 200);
}

TEST(ConsoleOff, NoConsoleLeavesOnlyTheApi) {
  Server server({"--no-console"}, {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(server.started()) << server.output();
  for (const char* path : {"/", "/api/status", "/login"}) {
    auto r = http_request(server.port(), "GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, error_body("42704", "no such endpoint")) << path;
  }
  EXPECT_EQ(http_request(server.port(), "GET", "/v1/console/status").status, 200);
}

}  // namespace
