#pragma once

// HTTP front: requests as the handlers see them, the router with its path parameters,
// method sets and body limits, and the server that serves connections with a router over
// HTTP/1.1 and HTTP/2.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "http/connection_cap.hpp"
#include "runtime/runtime.hpp"

namespace tarvik::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

inline constexpr std::size_t default_body_limit = 1024 * 1024;
// What body readers outside the limit layer fall back to (the console routes and fallback).
inline constexpr std::size_t outer_body_limit = 2 * 1024 * 1024;

enum class BodyRefusal { none, too_large, unreadable };

// The body of a route without a body limit, read by its handler piece by piece instead of being
// collected first. A client that asked for "100 Continue" gets it at the first read, so nothing
// is sent before the handler's own checks have passed. Valid while the handler runs; what it
// leaves unread makes the server close the connection after the answer.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next bytes, valid until the next call; empty once the body has ended. The error is the
  // transport's text.
  virtual asio::awaitable<std::expected<std::string_view, std::string>> next() = 0;
  virtual bool done() const = 0;
};

// An answer body sent from an open file, its bytes read as they go out.
struct FileBody {
  int fd = -1;
  std::uint64_t length = 0;
  FileBody(int f, std::uint64_t n) : fd(f), length(n) {}
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody();
};
inline constexpr std::size_t file_body_chunk = 65536;
// An answer made whole in memory counts in the memory all statements share while a client
// takes it (as a running statement's rows do), from this size on: smaller ones fit the
// socket's own buffers and are not worth counting.
inline constexpr std::size_t counted_answer_min_bytes = 64 * 1024;

class H2Tunnel;

// A handler that takes the connection over (a WebSocket upgrade) leaves this in its request:
// the server then writes nothing of its own, hands the connection to the one of the three that
// fits it and serves no further request on it; the reply only tells the request log the status.
// Over HTTP/2 only the request's stream is taken, as a tunnel of its own (h2_tunnel.hpp).
struct ConnectionTakeover {
  std::function<asio::awaitable<void>(boost::beast::tcp_stream&)> plain;
  std::function<asio::awaitable<void>(boost::beast::ssl_stream<boost::beast::tcp_stream>&)> tls;
  std::function<asio::awaitable<void>(H2Tunnel&)> h2;
};

// How long a connection may stay idle, or take to send a request's head.
inline constexpr std::chrono::seconds header_time_limit{60};

struct Request {
  http::verb method = http::verb::unknown;
  std::string method_text;
  std::string target;  // as sent
  std::string path;    // without the query; "/" for an empty path
  std::string query;   // after "?", without it
  http::fields headers;
  std::string body;
  std::map<std::string, std::string, std::less<>> params;
  std::optional<tcp::endpoint> peer;
  BodyRefusal body_refusal = BodyRefusal::none;
  std::shared_ptr<BodyStream> body_stream;  // routes without a body limit only
  std::shared_ptr<const ConnectionTakeover> takeover;
  // An HTTP/2 extended CONNECT with ":protocol" websocket: routed as the GET that opens a
  // WebSocket over HTTP/1.1, its stream then carrying the WebSocket's frames.
  bool h2_websocket = false;
  // Whether the client has gone, asked while the request's statements run (see
  // on_pool_for_client): its connection closed, or over HTTP/2 its stream reset.
  std::function<bool()> client_gone;

  std::optional<std::string_view> header(std::string_view name) const;
};

using Response = http::response<http::string_body>;


// A handler's answer. `error_log` is the note that the error response attaches for the request
// log; only error responses carry one.
struct Reply {
  Response msg;
  std::optional<std::string> error_log;
  std::shared_ptr<FileBody> file;  // sent in place of msg's body, at most file_body_chunk a write
};

Reply json_reply(http::status status, std::string body);
Reply text_reply(http::status status, std::string body);

using Handler = std::function<asio::awaitable<Reply>(Request&)>;
using Service = std::function<asio::awaitable<Reply>(Request&)>;
using Layer = std::function<Service(Service inner)>;

// Body limit of a route: a size, or none at all.
struct BodyLimit {
  std::optional<std::size_t> bytes = default_body_limit;
  // The handler answers a refused body itself, after the checks that come before reading it.
  bool handler_refuses = false;
  // The handler deals with a body's Content-Encoding itself; every other route refuses a body
  // in a content coding, since it would read the coded bytes as the content.
  bool handler_reads_coding = false;
  static BodyLimit none() { return BodyLimit{std::nullopt}; }
};

// Where a route's requests may be served. `whole_on_pool`: the handler is engine work from its
// first step to its last, so the server may run the whole request, layers and all, on a
// blocking thread, answer from there and read the connection's next request there too.
enum class RunOn { io_thread, whole_on_pool };

class Router {
 public:
  // Patterns: literal segments, "{name}" for one non-empty segment, a final "{*name}" for the
  // non-empty rest of the path. A pattern added again joins the methods of the first. Literal
  // segments match the path as sent; a "{name}" reaches the handler with its percent-escapes
  // resolved once, and one that then is not text (a zero byte, bytes that are not UTF-8) is
  // refused 400 before any handler. The rest of a path goes to its handler as sent, each of
  // them reading it by its own rules (cache keys are bytes, the S3 front signs the path).
  void add(std::string_view pattern, http::verb method, Handler handler, BodyLimit limit = {},
           RunOn run_on = RunOn::io_thread);
  void add_any(std::string_view pattern, Handler handler, BodyLimit limit = {});
  void set_fallback(Handler handler, BodyLimit limit = BodyLimit{outer_body_limit});
  // A route that hands its requests on under another path (the console's API proxy) reads
  // their bodies with the limit of the route they go to.
  void set_limit_alias(std::function<std::optional<std::string>(std::string_view path)> alias);
  // A request this server passes on to another is read whole under the pass's own limit, since
  // no route of this server serves it.
  void set_pass_limit(std::function<std::optional<std::size_t>(std::string_view path)> limit);
  // A parameter that must come unescaped: a name the layers before routing read from the path
  // as sent (the forwarding layer, the lock-out), so that an escaped form could be one name to
  // them and another to the handler. Its rules leave nothing that needs escaping.
  void keep_unescaped(std::string name) { unescaped_.push_back(std::move(name)); }
  // The route's own limit, whatever a pass would allow.
  std::optional<std::size_t> route_body_limit(http::verb method, std::string_view path) const;

  // The body limit that applies to a request, known from its head alone.
  std::optional<std::size_t> body_limit(http::verb method, std::string_view path) const;
  struct HeadRoute {
    std::optional<std::size_t> body_limit;
    RunOn run_on = RunOn::io_thread;
  };
  // The body limit and where the request may run, from one look at the routes.
  HeadRoute head_route(http::verb method, std::string_view path) const;

  // Routes the request: the handler, 405 with "allow", or the fallback.
  asio::awaitable<Reply> dispatch(Request& request) const;

 private:
  struct Segment {
    enum Kind { literal, param, rest } kind;
    std::string text;
  };
  struct MethodEntry {
    http::verb method;
    Handler handler;
    std::optional<std::size_t> limit;
    RunOn run_on = RunOn::io_thread;
    bool handler_refuses = false;
    bool handler_reads_coding = false;
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<MethodEntry> methods;
    std::optional<MethodEntry> any;
  };
  struct Found {
    const Route* route = nullptr;
    std::map<std::string, std::string, std::less<>> params;
    std::optional<std::string> refusal;  // a parameter that cannot be taken, why
  };

  Route& route_for(std::string_view pattern);
  std::optional<Found> find(std::string_view path) const;
  static const MethodEntry* entry_for(const Route& route, http::verb method);

  std::vector<Route> routes_;
  Handler fallback_;
  std::optional<std::size_t> fallback_limit_ = outer_body_limit;
  std::function<std::optional<std::string>(std::string_view)> limit_alias_;
  std::function<std::optional<std::size_t>(std::string_view)> pass_limit_;
  std::vector<std::string> unescaped_;
};

// Serves HTTP/1.1 and HTTP/2 connections with the service until asked to stop. A stop closes the listener
// at once, closes idle connections, lets busy ones finish their response and closes what is
// still open after the grace period.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // With a TLS context every connection is served over TLS, with HTTP/2 when ALPN chose it;
  // without, a connection that opens with the HTTP/2 preface is served as HTTP/2.
  // Accepted connections are dealt over `connections`; without them they stay on `io`.
  // With a pool, the requests of routes that run whole on the pool are served there (plain
  // connections only).
  HttpServer(asio::io_context& io, tcp::acceptor acceptor, Service service, const Router& router,
             asio::ssl::context* tls = nullptr, ConnectionContexts connections = {}, BlockingPool* pool = nullptr);

  asio::awaitable<void> run();
  // Stops accepting, closes idle connections and, once `grace` has passed, the busy ones too;
  // `past_grace` runs then, before they are closed (the server stops the statements that
  // their requests still run).
  void stop(std::chrono::steady_clock::duration grace, std::function<void()> past_grace = {});
  // At most `limit` open connections; past it a new one is answered 503 and closed. Before run.
  void cap_connections(std::size_t limit) { cap_ = std::make_shared<ConnectionCap>(limit); }
  // At most `limit` connections of one address that have not sent a request yet. Before run.
  void cap_pending_per_address(std::size_t limit) { pending_cap_ = std::make_shared<AddressCap>(limit); }
  tcp::endpoint local_endpoint() const { return local_; }

 private:
  struct Connection;
  asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
  template <class Stream>
  asio::awaitable<void> serve_requests(Stream& stream, Connection& connection, std::optional<tcp::endpoint> peer,
                                       boost::beast::flat_buffer& buffer);
  void forget(Connection* connection);
  struct PoolTurn;
  struct Taken;
  PoolTurn serve_on_pool(Connection& connection, boost::beast::flat_buffer& buffer, Request request, bool keep_alive);
  Taken take_buffered_request(boost::beast::flat_buffer& buffer, const std::optional<tcp::endpoint>& peer) const;

  asio::io_context& io_;
  ConnectionContexts connections_;
  tcp::acceptor acceptor_;
  tcp::endpoint local_;
  Service service_;
  const Router& router_;
  asio::ssl::context* tls_;
  BlockingPool* pool_;
  std::mutex mu_;
  std::map<Connection*, std::weak_ptr<Connection>> open_;
  bool stopping_ = false;
  std::shared_ptr<asio::steady_timer> drained_;
  std::shared_ptr<ConnectionCap> cap_;
  std::shared_ptr<AddressCap> pending_cap_;
};

}  // namespace tarvik::server
