// Feeds arbitrary bytes to the HTTP request reader as a connection's input: the head parser
// with the server's header limit, then what the server makes of a head it accepted (path and
// query, the query's strict and lenient readings, the forwarded client address, the route
// lookup). Whatever the bytes, nothing crashes and a route lookup answers.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "access/trusted_proxies.hpp"
#include "http/http_head.hpp"
#include "access/trusted_proxies.hpp"
#include "http/query_string.hpp"

using namespace tarvik::server;

namespace {

const Router& router() {
  static const Router r = [] {
    Router made;
    Handler none = [](Request&) -> asio::awaitable<Reply> { co_return Reply{}; };
    made.add("/v1/health", http::verb::get, none);
    made.add("/v1/db/{db}/sql", http::verb::post, none, BodyLimit{1 << 20}, RunOn::whole_on_pool);
    made.add("/v1/db/{db}/objects/{bucket}/{*key}", http::verb::put, none);
    made.add_any("/s3/{*path}", none);
    return made;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  http::request_parser<http::empty_body> head;
  head.header_limit(64 * 1024);
  head.body_limit(boost::none);
  boost::beast::error_code ec;
  head.put(boost::asio::buffer(in.data(), in.size()), ec);
  if (ec || !head.is_header_done()) return 0;
  const tcp::endpoint peer(boost::asio::ip::make_address("127.0.0.1"), 40000);
  Request req = request_of_head(head.get(), peer);
  req.headers = head.get().base();
  if (req.path.empty() || req.path.size() > req.target.size() + 1) std::abort();
  (void)parse_query(req.query);
  (void)parse_query_strict(req.query);
  (void)query_param(req.query, "limit");
  // Behind no proxy, and behind the loopback proxies, whose X-Forwarded-For is walked.
  static const TrustedProxies none = *TrustedProxies::parse("");
  static const TrustedProxies loopback = *TrustedProxies::parse("127.0.0.0/8, ::1");
  (void)client_address(req, none);
  (void)client_address(req, loopback);
  (void)router().head_route(req.method, req.path);
  (void)router().body_limit(req.method, req.path);
  return 0;
}
