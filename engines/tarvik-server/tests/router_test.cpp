/*
 * Sends requests through a Router in memory, with no socket, and checks which handler answers,
 * with what status and Allow header. Handlers built by `named` echo their name and the path
 * parameters, so a reply body shows both the route taken and what was captured from the path.
 * `run` drives one dispatch to its end on an io_context of its own. The last two tests cover
 * request bodies: the limit a route gives, and a refusal noted on the request before dispatch.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/http.hpp"

namespace {

using namespace tarvik::server;

// The coroutine reads `name` from the closure, not from its own frame, so the stored handler has
// to outlive the dispatch.
Handler named(std::string name) {
  return [name](Request& req) -> asio::awaitable<Reply> {
    std::string params;
    // Every parameter ends in a semicolon and a space always follows the name: "cache-key
    // db=shop;key=a/b/c;" with two parameters, "health " with none.
    for (auto& [k, v] : req.params) params += k + "=" + v + ";";
    co_return text_reply(http::status::ok, name + " " + params);
  };
}

struct Outcome {
  int status;
  std::string body;
  std::string allow;
};

Outcome run(const Router& router, http::verb method, std::string path) {
  asio::io_context io;
  Request req;
  req.method = method;
  req.path = std::move(path);
  Outcome out{};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Reply r = co_await router.dispatch(req);
        // Copied out here because the reply dies with the coroutine. A reply without an Allow
        // header gives an empty string.
        out = {r.msg.result_int(), r.msg.body(), std::string(r.msg[http::field::allow])};
      },
      [](std::exception_ptr e) {
        // Rethrown out of io.run(), so a dispatch that throws fails the test instead of leaving an
        // empty Outcome.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return out;
}

TEST(Router, MatchingParametersAndFallback) {
  Router r;
  r.add("/v1/health", http::verb::get, named("health"));
  r.add("/v1/db/{db}/query", http::verb::post, named("query"));
  r.add("/v1/query", http::verb::post, named("query"));
  r.add("/v1/db/{db}/cache/{*key}", http::verb::get, named("cache-key"));
  r.add("/v1/db/{db}/cache/command", http::verb::post, named("cache-command"));
  r.add("/v1/databases", http::verb::get, named("list"));
  r.add("/v1/databases", http::verb::post, named("create"));
  r.add("/v1/databases/{name}", http::verb::delete_, named("drop"));
  // Three entries cover the prefix, because a {*path} tail does not match an empty rest.
  r.add_any("/s3", named("s3"));
  r.add_any("/s3/", named("s3"));
  r.add_any("/s3/{*path}", named("s3"));
  r.set_fallback(named("fallback"));

  // The 405 rows expect an empty body, since no named handler ran, and list the path's methods in
  // `allow`.
  struct Case {
    http::verb method;
    std::string path;
    int status;
    std::string body;
    std::string allow;
  };
  using V = http::verb;
  const Case cases[] = {
      {V::get, "/v1/health", 200, "health ", ""},
      {V::head, "/v1/health", 200, "health ", ""},  // HEAD is served by GET
      {V::get, "/v1/health/", 200, "fallback ", ""},
      {V::get, "/v1/healthz", 200, "fallback ", ""},
      {V::post, "/v1/query", 200, "query ", ""},
      {V::post, "/v1/db/shop/query", 200, "query db=shop;", ""},
      {V::post, "/v1/db//query", 200, "fallback ", ""},  // a parameter is never empty
      {V::get, "/v1/db/shop/query", 405, "", "POST"},
      {V::get, "/v1/db/shop/cache/a/b/c", 200, "cache-key db=shop;key=a/b/c;", ""},
      {V::get, "/v1/db/shop/cache/", 200, "fallback ", ""},
      {V::get, "/v1/db/shop/cache/command", 405, "", "POST"},  // the literal wins, then the method
      {V::put, "/v1/databases", 405, "", "GET,HEAD,POST"},
      {V::delete_, "/v1/databases/shop", 200, "drop name=shop;", ""},
      {V::patch, "/s3", 200, "s3 ", ""},
      {V::options, "/s3/", 200, "s3 ", ""},
      {V::delete_, "/s3/b/k/x", 200, "s3 path=b/k/x;", ""},
  };
  for (const Case& c : cases) {
    auto out = run(r, c.method, c.path);
    EXPECT_EQ(out.status, c.status) << c.path;
    EXPECT_EQ(out.body, c.body) << c.path;
    EXPECT_EQ(out.allow, c.allow) << c.path;
  }
}

TEST(Router, BodyLimitsByRoute) {
  Router r;
  r.add("/v1/query", http::verb::post, named("q"));
  r.add("/v1/objects/{b}/{*key}", http::verb::put, named("put"), BodyLimit::none());
  r.set_fallback(named("fallback"));
  EXPECT_EQ(r.body_limit(http::verb::post, "/v1/query"), default_body_limit);
  // nullopt stands for no limit at all, unlike the 0 of the 405 case below.
  EXPECT_EQ(r.body_limit(http::verb::put, "/v1/objects/b/k"), std::nullopt);
  EXPECT_EQ(r.body_limit(http::verb::post, "/elsewhere"), outer_body_limit);
  EXPECT_EQ(r.body_limit(http::verb::get, "/v1/query"), 0u);  // 405: no body is read
}

TEST(Router, RefusedBodiesNeverReachTheHandler) {
  Router r;
  r.add("/v1/query", http::verb::post, named("q"));
  asio::io_context io;
  Request req;
  req.method = http::verb::post;
  req.path = "/v1/query";
  // Set by hand, as if reading the body had already failed; the handler would have answered 200
  // with "q ".
  req.body_refusal = BodyRefusal::too_large;
  Reply out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await r.dispatch(req); }, asio::detached);
  io.run();
  EXPECT_EQ(out.msg.result_int(), 413u);
  EXPECT_EQ(out.msg.body(), "Failed to buffer the request body: length limit exceeded");
}

}  // namespace
