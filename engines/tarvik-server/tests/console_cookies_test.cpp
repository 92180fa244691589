/*
 * Pins the console's HTTP edge: how the session cookie is read, written and cleared, which
 * requests the guard lets through, and which asset answers a path. The cookie and guard tests walk
 * tables of header lists, which a helper turns into a fresh header block for every row. The asset
 * tests run the lookup and the serving function over a three-entry table, so the expected bodies
 * are known exactly. Nothing here opens a socket or a store, and the tests share only constants.
 */
#include <gtest/gtest.h>

#include "console/console_assets.hpp"
#include "console/console_cookies.hpp"

namespace tarvik::server {
namespace {

// Uses insert rather than set because insert keeps repeated names: the row with two cookie lines
// needs both to survive, where set would leave the second alone.
http::fields with(std::vector<std::pair<std::string, std::string>> headers) {
  http::fields f;
  for (auto& [k, v] : headers) f.insert(k, v);
  return f;
}

// The name matches case and all, blanks around a piece are dropped, and an empty value is passed
// over in favour of a later one. The value runs from the first equals sign, so "ts_a=b" comes back
// whole.
TEST(ConsoleCookie, SessionIsTheFirstNonEmptyPieceOfItsName) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> token;
  } cases[] = {
      {{{"cookie", "a=1;  tarvik_session=ts_x ; b=2"}}, "ts_x"},
      {{{"cookie", "tarvik_session=; tarvik_session=ts_later"}}, "ts_later"},
      {{{"cookie", "Tarvik_Session=ts_x"}}, std::nullopt},
      {{{"cookie", "theme=dark"}, {"cookie", "tarvik_session=ts_second"}}, "ts_second"},
      {{{"cookie", "tarvik_session"}}, std::nullopt},
      {{{"cookie", "tarvik_session=ts_a=b"}}, "ts_a=b"},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = read_session_cookie(with(c.headers));
    // The row without headers has no first element to print, hence the check before indexing.
    EXPECT_EQ(got, c.token) << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

// Max-Age is the expiry less the current time: 1000 - 400 gives 600. At 1001 the expiry has passed
// and the age stops at 0 instead of wrapping to a huge number.
TEST(ConsoleCookie, SetAndClearTexts) {
  EXPECT_EQ(session_set_cookie("ts_1", 1000, false, 400),
            "tarvik_session=ts_1; Path=/; HttpOnly; SameSite=Strict; Max-Age=600");
  EXPECT_EQ(session_set_cookie("ts_1", 1000, true, 1001),
            "tarvik_session=ts_1; Path=/; HttpOnly; SameSite=Strict; Max-Age=0; Secure");
  EXPECT_EQ(clear_session_cookie(true), "tarvik_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0; Secure");
}

TEST(ConsoleCookie, GuardWantsTheHeaderAndTheSameOrigin) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool passes;
  } cases[] = {
      {{{"x-tarvik-console", "1"}}, true},
      {{{"x-tarvik-console", "2"}}, false},
      {{{"x-tarvik-console", "true"}}, false},
      {{}, false},
      {{{"x-tarvik-console", "1"}, {"origin", "http://h:7900"}, {"host", "h:7900"}}, true},
      {{{"x-tarvik-console", "1"}, {"origin", "http://h:7900"}, {"host", "127.0.0.1:7900"}}, false},
      {{{"x-tarvik-console", "1"}, {"origin", "http://H:7900"}, {"host", "h:7900"}}, false},
      {{{"x-tarvik-console", "1"}, {"origin", "https://front"}, {"host", "back:1"}, {"x-forwarded-host", "front"}}, true},
      {{{"x-tarvik-console", "1"}, {"origin", "https://back:1"}, {"host", "back:1"}, {"x-forwarded-host", "front"}}, false},
      {{{"x-tarvik-console", "1"}, {"origin", "null"}, {"host", "h"}}, false},
      {{{"x-tarvik-console", "1"}, {"origin", "null"}}, true},
  };
  for (const Case& c : cases) {
    auto f = with(c.headers);
    EXPECT_EQ(console_request_guard(f).has_value(), c.passes) << (c.headers.size() > 1 ? c.headers[1].second : "");
  }
}

// A small table stands in for the build's files.
const unsigned char index_bytes[] = {'h', 'o', 'm', 'e'};
const unsigned char login_bytes[] = {'i', 'n'};
const unsigned char script_bytes[] = {'j', 's'};
// The byte arrays carry no terminating zero, so a body equal to "home" also shows that the length
// comes from the array.
const ConsoleAsset fixture[] = {
    {"index.html", index_bytes, {}, 1, 1, "text/html"},
    {"login/index.html", login_bytes, {}, 1, 1, "text/html"},
    {"static/a.js", script_bytes, {}, 1, 1, "text/javascript"},
};

Request get(std::string path) {
  Request r;
  r.method = http::verb::get;
  r.path = std::move(path);
  return r;
}

TEST(ConsoleAssets, LookupOrderAndTheMissingConsole) {
  // A backslash counts as a slash, and the result points into the table itself instead of at a
  // copy.
  EXPECT_EQ(find_console_asset(fixture, "login\\index.html"), &fixture[1]);
  EXPECT_EQ(find_console_asset(fixture, "login/index.htm"), nullptr);
  EXPECT_EQ(find_console_asset(fixture, "Login/index.html"), nullptr);
  // Extra slashes fall away, and a path may leave out ".html" or the whole "index.html": "/index"
  // and "/" reach the same entry.
  for (const char* path : {"/", "//", "/index.html", "/index"}) EXPECT_EQ(serve_console_asset(fixture, get(path)).msg.body(), "home") << path;
  for (const char* path : {"/login", "/login/", "//login//"}) EXPECT_EQ(serve_console_asset(fixture, get(path)).msg.body(), "in") << path;
  // No 404 page in the table: the plain text.
  auto missing = serve_console_asset(fixture, get("/nowhere"));
  EXPECT_EQ(missing.msg.result(), http::status::not_found);
  EXPECT_EQ(missing.msg.body(), "The console is not part of this build.");
  // With an empty table even the root path gets the plain text.
  auto empty = serve_console_asset({}, get("/"));
  EXPECT_EQ(empty.msg.body(), "The console is not part of this build.");
  EXPECT_EQ(std::string(empty.msg[http::field::content_type]), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace tarvik::server
