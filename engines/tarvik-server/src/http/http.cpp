#include "http/http_head.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "http/client_gone.hpp"
#include "http/socket_wait.hpp"
#include "http/tcp_keepalive.hpp"
#include "http/http2.hpp"
#include "runtime/text.hpp"
#include "tarvik-core/session/statement_memory.hpp"

namespace tarvik::server {
namespace beast = boost::beast;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

std::vector<std::string_view> split_path(std::string_view path) {
  // "/a/b" -> {"a","b"}; "/" -> {""}; a trailing "/" gives a last empty segment.
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string_view verb_text(http::verb v) { return http::to_string(v); }

// Whether the request's content comes in a coding (gzip, deflate, ...) rather than as itself.
bool content_coded(const Request& request) {
  auto [first, last] = request.headers.equal_range(http::field::content_encoding);
  for (auto it = first; it != last; ++it) {
    for (std::string_view rest(it->value().data(), it->value().size()); !rest.empty();) {
      const auto comma = rest.find(',');
      const std::string_view coding = trim_ascii_space(rest.substr(0, comma));
      if (!coding.empty() && !boost::beast::iequals(coding, "identity")) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return false;
}

// After refusing a body that the client is still sending, read and drop what follows for a
// moment before closing, so that the client reads the answer instead of a reset connection.
template <class Stream>
asio::awaitable<void> linger(Stream& stream, beast::tcp_stream& lowest, beast::flat_buffer& buffer) {
  boost::system::error_code ec;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
  buffer.clear();
  std::size_t dropped = 0;
  lowest.expires_after(std::chrono::seconds(2));
  while (dropped < 64 * 1024 * 1024) {
    auto [read_ec, n] = co_await stream.async_read_some(buffer.prepare(64 * 1024), use_nothrow);
    if (read_ec) break;
    dropped += n;
  }
  lowest.expires_never();
}


// At most this many blocking threads wait on HTTP sockets at a time (see socket_wait.hpp).
LingerSlots lingerers(64);
// What a blocking thread reads of a next request before it leaves the rest to the I/O thread.
constexpr std::size_t kMaxBufferedOnPool = 1024 * 1024 + 64 * 1024;

// The whole message as it goes out.
template <class Body>
std::string serialized(http::response<Body>& msg) {
  std::string out;
  http::response_serializer<Body> sr{msg};
  beast::error_code ec;
  while (!ec && !sr.is_done()) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (auto b : beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
  return out;
}

// The answer as both serving loops send it: its head and body, or its head alone for HEAD (an
// answer that announces its length, an object's, keeps it; the others announce their body's)
// and for an answer from a file, whose bytes follow from the file.
std::string answer_bytes(Reply& reply, http::verb method, bool keep_alive) {
  reply.msg.version(11);
  reply.msg.keep_alive(keep_alive);
  if (method == http::verb::head || reply.file) {
    http::response<http::empty_body> head{reply.msg.base()};
    if (method != http::verb::head)
      head.content_length(reply.file->length);
    else if (reply.msg.find(http::field::content_length) == reply.msg.end())
      head.content_length(reply.msg.body().size());
    return serialized(head);
  }
  reply.msg.prepare_payload();
  return serialized(reply.msg);
}

// The limits of a request's head; the route decides on the body once the head is known.
void limit_head(http::request_parser<http::empty_body>& head) {
  head.header_limit(64 * 1024);
  head.body_limit(boost::none);
}

// The body that follows the head is read under the route's limit (none: no limit).
void limit_body(http::request_parser<http::string_body>& parser, std::optional<std::size_t> limit) {
  parser.body_limit(limit ? boost::optional<std::uint64_t>(*limit) : boost::none);
}

// Parses the body from what the buffer holds; need_more when the buffer ends first.
beast::error_code take_buffered_body(http::request_parser<http::string_body>& parser, beast::flat_buffer& buffer) {
  beast::error_code ec;
  while (!ec && !parser.is_done()) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (used == 0 && !ec) ec = http::error::need_more;
  }
  return ec;
}

// Reads the rest of a collected body. Each read waits at most the head's time limit for bytes,
// so a client that stops sending halfway gives its connection back; one that keeps sending,
// however slowly, is not cut off.
template <class Stream>
asio::awaitable<beast::error_code> read_body(Stream& stream, beast::tcp_stream& lowest, beast::flat_buffer& buffer,
                                             http::request_parser<http::string_body>& parser) {
  beast::error_code ec;
  while (!ec && !parser.is_done()) {
    lowest.expires_after(header_time_limit);
    auto [read_ec, n] = co_await http::async_read_some(stream, buffer, parser, use_nothrow);
    lowest.expires_never();
    ec = read_ec;
  }
  co_return ec;
}

// The request's headers and body from its parser, and the refusal its body's reading earned.
void take_message(Request& req, http::request_parser<http::string_body>& parser, beast::error_code body_ec) {
  auto msg = parser.release();
  req.headers = msg.base();
  req.body = std::move(msg.body());
  if (body_ec == http::error::body_limit)
    req.body_refusal = BodyRefusal::too_large;
  else if (body_ec)
    req.body_refusal = BodyRefusal::unreadable;
}

// A head the parser refused, as against a peer that went away or a deadline that passed.
bool malformed_head(const beast::error_code& ec) {
  if (ec.category() != beast::error_code(http::error::bad_content_length).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more;
}

// A Transfer-Encoding whose last coding is not a single "chunked" leaves the body's length
// unknown: read as bodiless, its bytes would be taken for the next request (behind a proxy that
// frames it otherwise, another client's).
bool unframed_body(const http::request_parser<http::empty_body>& head) {
  return head.get().find(http::field::transfer_encoding) != head.get().end() && !head.chunked();
}

// A body in a transfer coding besides its final "chunked" (gzip, chunked): its framing is
// known, but its bytes are not what the client means, and this server decodes no such coding.
bool coded_transfer(const http::request_parser<http::empty_body>& head) {
  if (!head.chunked()) return false;
  const auto te = head.get()[http::field::transfer_encoding];
  std::size_t codings = 0;
  for (std::string_view rest(te.data(), te.size()); !rest.empty();) {
    const auto comma = rest.find(',');
    const std::string_view coding = rest.substr(0, comma);
    if (coding.find_first_not_of(" \t") != std::string_view::npos) ++codings;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return codings > 1;
}

// An HTTP/1.1 request names its host in exactly one Host header, and no request has two: the
// host is what links and the console's origin check are built from, so a request without one
// (or with two to choose from) is refused rather than guessed at. HTTP/1.0 may leave it out.
bool host_header_kept(const http::request_header<>& h) {
  const auto hosts = h.count(http::field::host);
  return hosts == 1 || (hosts == 0 && h.version() < 11);
}

// The answer to a refused head, written as the connection closes.
template <class Stream>
asio::awaitable<void> refuse_head(Stream& stream, std::string_view status_line, std::string_view body) {
  const std::string bytes = std::string(status_line) +
                            "\r\ncontent-type: text/plain; charset=utf-8\r\nconnection: close\r\ncontent-length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  co_await asio::async_write(stream, asio::buffer(bytes), use_nothrow);
}

template <class Stream>
asio::awaitable<void> refuse_bad_head(Stream& stream, const beast::error_code& ec) {
  const bool too_big = ec == http::error::header_limit || ec == http::error::buffer_overflow;
  const std::string body = too_big ? "Request header fields too large" : "Bad request: " + ec.message();
  co_await refuse_head(stream, too_big ? "HTTP/1.1 431 Request Header Fields Too Large" : "HTTP/1.1 400 Bad Request", body);
}

enum class Lingered { more, quiet, closed };

// Waits up to the linger time for more bytes and adds them to the buffer.
Lingered linger_read(int fd, beast::flat_buffer& buffer) {
  if (!lingerers.enter()) return Lingered::quiet;
  auto space = buffer.prepare(64 * 1024);
  std::size_t got = 0;
  const SocketWait waited = wait_for_bytes(fd, linger_wait, static_cast<char*>(space.data()), space.size(), got);
  lingerers.leave();
  if (waited == SocketWait::bytes) {
    buffer.commit(got);
    return Lingered::more;
  }
  // The I/O thread sees the end or the failure at its next read.
  return waited == SocketWait::quiet ? Lingered::quiet : Lingered::closed;
}

// The body of a streamed route, parsed as the handler asks for it.
template <class Stream>
class StreamedBody final : public BodyStream {
 public:
  StreamedBody(Stream& stream, beast::flat_buffer& buffer, http::request_parser<http::empty_body>&& head,
               bool send_continue)
      : stream_(stream), buffer_(buffer), parser_(std::move(head)), send_continue_(send_continue), chunk_(256 * 1024) {
    parser_.body_limit(boost::none);
  }

  asio::awaitable<std::expected<std::string_view, std::string>> next() override {
    if (done()) co_return std::string_view{};
    if (send_continue_) {
      send_continue_ = false;
      http::response<http::empty_body> cont{http::status::continue_, 11};
      auto [ec, n] = co_await http::async_write(stream_, cont, use_nothrow);
      if (ec) co_return std::unexpected(ec.message());
    }
    for (;;) {
      auto& body = parser_.get().body();
      body.data = chunk_.data();
      body.size = chunk_.size();
      body.more = true;
      // A client that stops sending its body gives its connection back, as one that stops
      // sending its head does; a slow one is not hurried as long as its bytes keep coming.
      beast::get_lowest_layer(stream_).expires_after(header_time_limit);
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, use_nothrow);
      beast::get_lowest_layer(stream_).expires_never();
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        co_return std::unexpected(ec.message());
      }
      const std::size_t got = chunk_.size() - parser_.get().body().size;
      if (got > 0) co_return std::string_view(chunk_.data(), got);
      if (parser_.is_done()) co_return std::string_view{};
    }
  }
  bool done() const override { return failed_ || parser_.is_done(); }
  bool complete() const { return parser_.is_done(); }

 private:
  Stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body> parser_;
  bool send_continue_;
  bool failed_ = false;
  std::vector<char> chunk_;
};

// A cap's 503 refusal, written as the connection closes. A full server is a passing state, so
// it says when to ask again, as every other 503 of the server does.
std::string refusal_answer(std::string_view message) {
  const std::string body = R"({"error":{"code":"53300","message":")" + std::string(message) + R"("}})";
  return "HTTP/1.1 503 Service Unavailable\r\ncontent-type: application/json\r\nretry-after: 1\r\nconnection: close\r\n"
         "content-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// How a plain connection opens: with the HTTP/2 preface, with anything else (HTTP/1.1), or not
// at all, its peer gone or its deadline passed before it sent a byte more.
enum class Opening : std::uint8_t { http2, http1, gone };

// Reads the connection's first bytes, until they either are or cannot be the HTTP/2 preface;
// what was read stays in the buffer for whichever protocol serves the connection. A connection
// whose read ended is gone: another read would wait for a readiness that the end already
// used up, so its place would stay taken until the deadline.
asio::awaitable<Opening> opening_of(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  stream.expires_after(header_time_limit);
  Opening opening = Opening::http1;
  for (;;) {
    const std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t n = std::min(got.size(), http2_preface.size());
    if (got.substr(0, n) != http2_preface.substr(0, n)) break;
    if (n == http2_preface.size()) {
      opening = Opening::http2;
      break;
    }
    auto [ec, read] = co_await stream.async_read_some(buffer.prepare(64 * 1024), use_nothrow);
    if (ec) {
      opening = Opening::gone;
      break;
    }
    buffer.commit(read);
  }
  stream.expires_never();
  co_return opening;
}

// Writes the bytes 64 KiB at a time, each write within the head's time limit: a client that
// stops reading its answer gives its connection back, one that reads slowly is not cut off.
// False when the answer was cut off.
template <class Stream>
asio::awaitable<bool> write_in_time(Stream& stream, beast::tcp_stream& lowest, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), file_body_chunk);
    lowest.expires_after(header_time_limit);
    auto [ec, w] = co_await asio::async_write(stream, asio::buffer(bytes.data(), n), use_nothrow);
    lowest.expires_never();
    if (ec) co_return false;
    bytes.remove_prefix(n);
  }
  co_return true;
}

// Writes an answer made whole in memory. Until the client has taken it, it is held here as
// surely as a running statement holds its rows: it counts against the memory all statements
// share, so that many slow readers cannot pile up answers past that limit.
template <class Stream>
asio::awaitable<bool> write_answer(Stream& stream, beast::tcp_stream& lowest, std::string& bytes) {
  const core::AnswerCharge held(bytes.size() >= counted_answer_min_bytes ? bytes.capacity() : 0);
  const bool sent = co_await write_in_time(stream, lowest, bytes);
  std::string().swap(bytes);
  co_return sent;
}

// Sends the file's bytes after the head; false when the answer was cut off.
template <class Stream>
asio::awaitable<bool> send_file_body(Stream& stream, beast::tcp_stream& lowest, FileBody& file) {
  std::vector<char> chunk(file_body_chunk);
  std::uint64_t left = file.length;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    ssize_t n;
    do {
      n = ::read(file.fd, chunk.data(), want);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) co_return false;
    if (!co_await write_in_time(stream, lowest, std::string_view(chunk.data(), static_cast<std::size_t>(n))))
      co_return false;
    left -= static_cast<std::uint64_t>(n);
  }
  co_return true;
}

}  // namespace

namespace {

// The authority and the rest of an "http://" or "https://" target (scheme in any case); none
// for a target in any other form.
std::optional<std::pair<std::string_view, std::string_view>> absolute_target(std::string_view target) {
  const auto colon = target.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme(target.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = target.substr(colon + 3);
  const auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  // User information has no place in a Host header; what follows its "@" is the host.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::pair{authority, end == std::string_view::npos ? std::string_view() : rest.substr(end)};
}

}  // namespace

Request request_of_head(http::request_header<>& h, const std::optional<tcp::endpoint>& peer) {
  if (auto absolute = absolute_target(std::string_view(h.target().data(), h.target().size()))) {
    std::string origin(absolute->second);
    if (origin.empty() || origin.front() != '/') origin.insert(0, "/");
    if (!absolute->first.empty()) h.set(http::field::host, absolute->first);
    h.target(origin);
  }
  Request req;
  req.method = h.method();
  req.method_text = std::string(h.method_string());
  req.target = std::string(h.target());
  std::string_view target = req.target;
  auto q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  if (req.path.empty()) req.path = "/";
  req.peer = peer;
  return req;
}

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

Reply json_reply(http::status status, std::string body) {
  Reply r;
  r.msg.result(status);
  r.msg.version(11);
  r.msg.set(http::field::content_type, "application/json");
  r.msg.body() = std::move(body);
  return r;
}

Reply text_reply(http::status status, std::string body) {
  Reply r;
  r.msg.result(status);
  r.msg.version(11);
  r.msg.set(http::field::content_type, "text/plain; charset=utf-8");
  r.msg.body() = std::move(body);
  return r;
}

Router::Route& Router::route_for(std::string_view pattern) {
  for (auto& r : routes_)
    if (r.pattern == pattern) return r;
  Route r;
  r.pattern = std::string(pattern);
  for (std::string_view seg : split_path(pattern)) {
    if (seg.starts_with("{*") && seg.ends_with("}"))
      r.segments.push_back({Segment::rest, std::string(seg.substr(2, seg.size() - 3))});
    else if (seg.starts_with("{") && seg.ends_with("}"))
      r.segments.push_back({Segment::param, std::string(seg.substr(1, seg.size() - 2))});
    else
      r.segments.push_back({Segment::literal, std::string(seg)});
  }
  routes_.push_back(std::move(r));
  return routes_.back();
}

void Router::add(std::string_view pattern, http::verb method, Handler handler, BodyLimit limit, RunOn run_on) {
  route_for(pattern).methods.push_back(
      {method, std::move(handler), limit.bytes, run_on, limit.handler_refuses, limit.handler_reads_coding});
}

void Router::add_any(std::string_view pattern, Handler handler, BodyLimit limit) {
  route_for(pattern).any = MethodEntry{http::verb::unknown, std::move(handler),       limit.bytes,
                                       RunOn::io_thread,    limit.handler_refuses, limit.handler_reads_coding};
}

void Router::set_fallback(Handler handler, BodyLimit limit) {
  fallback_ = std::move(handler);
  fallback_limit_ = limit.bytes;
}

// Of the routes whose pattern matches, the most specific wins, segment by segment: a literal
// before a parameter before the rest of the path. The method is checked only afterwards, so a
// path that a route matches never reaches the fallback.
std::optional<Router::Found> Router::find(std::string_view path) const {
  auto segs = split_path(path);
  // A route's rank: per segment 0 for a literal, 1 for a parameter, 2 for the rest. Ranks are
  // compared without building anything; only the winner's parameters are taken.
  auto rank_of = [&](const Route& r, std::vector<int>& rank) {
    rank.clear();
    // Without a rest segment a route matches only paths of its own length.
    const bool rest = std::any_of(r.segments.begin(), r.segments.end(),
                                  [](const Segment& s) { return s.kind == Segment::rest; });
    if (!rest && r.segments.size() != segs.size()) return false;
    std::size_t i = 0;
    for (const Segment& s : r.segments) {
      if (i >= segs.size()) return false;
      if (s.kind == Segment::rest) {
        // The rest: everything from this segment on, slashes included, not empty.
        if (path.data() + path.size() == segs[i].data()) return false;
        rank.push_back(2);
        return true;
      }
      if (s.kind == Segment::literal ? segs[i] != s.text : segs[i].empty()) return false;
      rank.push_back(s.kind == Segment::literal ? 0 : 1);
      ++i;
    }
    return i == segs.size();
  };
  const Route* best = nullptr;
  std::vector<int> best_rank, rank;
  for (const Route& r : routes_) {
    if (!rank_of(r, rank)) continue;
    if (!best || rank < best_rank) {
      best = &r;
      best_rank.swap(rank);
    }
  }
  if (!best) return std::nullopt;
  Found f{best, {}};
  for (std::size_t k = 0; k < best->segments.size(); ++k) {
    const Segment& s = best->segments[k];
    if (s.kind == Segment::rest) {
      const char* start = segs[k].data();
      f.params[s.text] = std::string(start, static_cast<std::size_t>(path.data() + path.size() - start));
      break;
    }
    if (s.kind != Segment::param) continue;
    std::string value = percent_decoded(segs[k]);
    if (value != segs[k] && std::find(unescaped_.begin(), unescaped_.end(), s.text) != unescaped_.end())
      f.refusal = "Bad request: the path's " + s.text + " is sent as it is, without percent-escapes";
    else if (value.find('\0') != std::string::npos || !valid_utf8(value))
      f.refusal = "Bad request: a path segment does not decode to text";
    f.params[s.text] = std::move(value);
  }
  return f;
}

const Router::MethodEntry* Router::entry_for(const Route& route, http::verb method) {
  for (auto& m : route.methods)
    if (m.method == method) return &m;
  if (method == http::verb::head)
    for (auto& m : route.methods)
      if (m.method == http::verb::get) return &m;
  if (route.any) return &*route.any;
  return nullptr;
}

std::optional<std::size_t> Router::body_limit(http::verb method, std::string_view path) const {
  return head_route(method, path).body_limit;
}

void Router::set_limit_alias(std::function<std::optional<std::string>(std::string_view)> alias) {
  limit_alias_ = std::move(alias);
}

void Router::set_pass_limit(std::function<std::optional<std::size_t>(std::string_view)> limit) {
  pass_limit_ = std::move(limit);
}

std::optional<std::size_t> Router::route_body_limit(http::verb method, std::string_view path) const {
  if (limit_alias_)
    if (auto target = limit_alias_(path)) return route_body_limit(method, *target);
  auto found = find(path);
  if (!found) return fallback_limit_;
  const MethodEntry* e = entry_for(*found->route, method);
  return e ? e->limit : std::optional<std::size_t>(0);
}

Router::HeadRoute Router::head_route(http::verb method, std::string_view path) const {
  if (pass_limit_)
    if (auto limit = pass_limit_(path)) return {*limit, RunOn::io_thread};
  if (limit_alias_)
    if (auto target = limit_alias_(path)) return {head_route(method, *target).body_limit, RunOn::io_thread};
  auto found = find(path);
  if (!found) return {fallback_limit_};
  const MethodEntry* e = entry_for(*found->route, method);
  if (e == nullptr) return {0};  // answered 405 without reading a body
  return {e->limit, e->run_on};
}

asio::awaitable<Reply> Router::dispatch(Request& request) const {
  auto found = find(request.path);
  const MethodEntry* e = found ? entry_for(*found->route, request.method) : nullptr;
  // A body that could not be buffered is refused before any handler, and before credentials.
  if (!(e && e->handler_refuses)) {
    if (request.body_refusal == BodyRefusal::too_large)
      co_return text_reply(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
    if (request.body_refusal == BodyRefusal::unreadable)
      co_return text_reply(http::status::bad_request, "Failed to buffer the request body: the body could not be read");
  }
  if (!found) co_return co_await fallback_(request);
  if (e == nullptr) {
    std::vector<std::string_view> allowed;
    for (auto& m : found->route->methods) {
      allowed.push_back(verb_text(m.method));
      if (m.method == http::verb::get) allowed.push_back("HEAD");
    }
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (auto a : allowed) allow += (allow.empty() ? "" : ",") + std::string(a);
    Reply r;
    r.msg.result(http::status::method_not_allowed);
    r.msg.version(11);
    r.msg.set(http::field::allow, allow);
    co_return r;
  }
  if (found->refusal) co_return text_reply(http::status::bad_request, *found->refusal);
  if (!e->handler_reads_coding && content_coded(request)) {
    Reply r = text_reply(http::status::unsupported_media_type,
                         "Unsupported Content-Encoding: send the request body uncompressed");
    r.msg.set(http::field::accept_encoding, "identity");
    co_return r;
  }
  request.params = std::move(found->params);
  co_return co_await e->handler(request);
}

struct HttpServer::Connection {
  explicit Connection(tcp::socket s) : plain(std::move(s)) {}
  beast::tcp_stream plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  bool busy = false;                  // between a request's head and the end of its response
  std::atomic<bool> stopping = false;  // close after the response in flight; read on the pool too
  // While a blocking thread serves the connection its socket is that thread's alone: a close
  // asked for meanwhile waits until the connection is back.
  bool on_loan = false;
  bool close_after_loan = false;
  // Its place among its address's connections that have sent no request yet.
  std::shared_ptr<void> pending;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : plain; }
  asio::any_io_executor executor() { return lowest().get_executor(); }
};

// What a blocking thread hands back with the connection.
struct HttpServer::PoolTurn {
  std::string unsent;      // the end of the last answer, which the socket did not take at once
  bool keep_open = false;  // the I/O thread goes on reading requests
};

struct HttpServer::Taken {
  enum { request, more, elsewhere } kind = elsewhere;
  Request req;
};

// The next request when the buffer holds all of it and it runs whole on the pool; `more` when
// its beginning is buffered and it may still; otherwise it is left for the I/O thread, which
// reads the buffer from the start. Nothing is consumed unless a request is taken.
HttpServer::Taken HttpServer::take_buffered_request(beast::flat_buffer& buffer,
                                                    const std::optional<tcp::endpoint>& peer) const {
  Taken out;
  if (buffer.size() == 0) {
    out.kind = Taken::more;
    return out;
  }
  http::request_parser<http::empty_body> head;
  limit_head(head);
  beast::error_code ec;
  const std::size_t head_bytes = head.put(buffer.data(), ec);
  if (ec == http::error::need_more) {
    if (buffer.size() < kMaxBufferedOnPool) out.kind = Taken::more;
    return out;
  }
  if (ec || !head.is_header_done()) return out;
  auto& h = head.get();
  if (!h.keep_alive() || head.chunked() || unframed_body(head) || !host_header_kept(h) ||
      h[http::field::expect] == "100-continue")
    return out;
  Request req = request_of_head(h, peer);
  const auto route = router_.head_route(req.method, req.path);
  if (route.run_on != RunOn::whole_on_pool) return out;
  const std::uint64_t length = head.content_length().value_or(0);
  if (route.body_limit && length > *route.body_limit) return out;
  if (buffer.size() - head_bytes < length) {
    if (buffer.size() < kMaxBufferedOnPool) out.kind = Taken::more;
    return out;
  }
  http::request_parser<http::string_body> parser(std::move(head));
  limit_body(parser, route.body_limit);
  buffer.consume(head_bytes);
  // A body that its own length covers but that cannot be read is what the I/O thread's reader
  // refuses too.
  take_message(req, parser, take_buffered_body(parser, buffer));
  out.kind = Taken::request;
  out.req = std::move(req);
  return out;
}

// Serves the request on this blocking thread, then the connection's next ones for as long as
// they come quickly and run whole on the pool. The coroutines of the layers and the handler
// run on a context of this thread's own; whatever they hand to the pool runs in place.
HttpServer::PoolTurn HttpServer::serve_on_pool(Connection& c, beast::flat_buffer& buffer, Request req,
                                               bool keep_alive) {
  thread_local asio::io_context here(1);
  PoolTurn out;
  const int fd = c.plain.socket().native_handle();
  int rounds = 0;
  for (;;) {
    std::optional<Reply> reply;
    std::string failure;
    req.client_gone = client_gone_check(fd);
    asio::co_spawn(here, service_(req), [&](std::exception_ptr e, Reply r) {
      if (!e) {
        reply = std::move(r);
        return;
      }
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        failure = ex.what();
      } catch (...) {
        failure = "unknown";
      }
    });
    here.restart();
    here.run();
    if (!reply) {
      // As on the I/O thread: a connection that fails in an unforeseen way ends alone.
      std::fprintf(stderr, "connection failed: %s\n", failure.c_str());
      return out;
    }
    if (req.body_refusal != BodyRefusal::none) keep_alive = false;
    std::string bytes = answer_bytes(*reply, req.method, keep_alive && !c.stopping.load());
    const bool sent = send_without_waiting(fd, bytes);
    BlockingPool::run_deferred();
    if (!sent) return out;
    out.keep_open = keep_alive && !c.stopping.load();
    if (!bytes.empty() || !out.keep_open) {
      out.unsent = std::move(bytes);
      return out;
    }
    Taken next;
    for (;;) {
      next = take_buffered_request(buffer, req.peer);
      if (next.kind != Taken::more) break;
      if (++rounds > max_linger_rounds) break;
      const Lingered got = linger_read(fd, buffer);
      if (got != Lingered::more) break;
    }
    if (next.kind != Taken::request) return out;
    req = std::move(next.req);
    keep_alive = true;
  }
}

namespace {

// A connection past a cap is not served, with one exception: a health check or a metrics
// scrape, so that a listener whose caps a flood has filled can still say how it is. Such a
// connection takes a place of a small reserve of the process (a share of it per address), must
// send its request within a few seconds, and gets that one answer or the cap's refusal, then
// is closed.
constexpr std::size_t past_caps_reserve = 64, past_caps_per_address = 2;
constexpr std::chrono::seconds past_caps_time_limit{5};
ConnectionCap past_caps_places(past_caps_reserve);
AddressCap past_caps_shares(past_caps_per_address);

template <class Stream>
asio::awaitable<void> answer_probe_only(Stream& stream, const tcp::endpoint& peer, const Service& service,
                                        const std::string& refusal) {
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> head;
  limit_head(head);
  auto [read_ec, _] = co_await http::async_read_header(stream, buffer, head, use_nothrow);
  if (read_ec) co_return;
  auto& h = head.get();
  Request req = request_of_head(h, peer);
  const bool probe = (req.method == http::verb::get || req.method == http::verb::head) &&
                     (req.path == "/v1/health" || req.path == "/metrics") && !h.has_content_length() && !h.chunked() &&
                     host_header_kept(h);
  if (!probe) {
    co_await asio::async_write(stream, asio::buffer(refusal), use_nothrow);
    co_return;
  }
  req.headers = h.base();
  req.client_gone = client_gone_check(beast::get_lowest_layer(stream).socket().native_handle());
  Reply reply = co_await service(req);
  const std::string bytes = answer_bytes(reply, req.method, false);
  co_await asio::async_write(stream, asio::buffer(bytes), use_nothrow);
}

// `server` keeps the service and the TLS context alive while the answer is made.
asio::awaitable<void> serve_past_caps(tcp::socket socket, tcp::endpoint peer,
                                      [[maybe_unused]] std::shared_ptr<void> server, const Service& service,
                                      asio::ssl::context* tls_context, const std::string& refusal) {
  beast::tcp_stream plain(std::move(socket));
  plain.expires_after(past_caps_time_limit);
  boost::system::error_code ec;
  if (tls_context == nullptr) {
    co_await answer_probe_only(plain, peer, service, refusal);
    plain.socket().shutdown(tcp::socket::shutdown_send, ec);
    plain.socket().close(ec);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> tls(std::move(plain), *tls_context);
  auto [hs_ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, use_nothrow);
  if (!hs_ec) {
    co_await answer_probe_only(tls, peer, service, refusal);
    co_await tls.async_shutdown(use_nothrow);
  }
  beast::get_lowest_layer(tls).socket().close(ec);
}

void answer_past_caps(tcp::socket socket, std::shared_ptr<void> server, const Service& service,
                      asio::ssl::context* tls_context, const std::string& refusal) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  std::shared_ptr<void> place, share;
  if (!ec && (place = past_caps_places.take())) share = past_caps_shares.take(endpoint_address(peer));
  if (!share) {
    refuse_connection(socket, refusal);
    return;
  }
  auto ex = socket.get_executor();
  asio::co_spawn(ex, serve_past_caps(std::move(socket), peer, std::move(server), service, tls_context, refusal),
                 [place = std::move(place), share = std::move(share)](std::exception_ptr) {});
}

}  // namespace

HttpServer::HttpServer(asio::io_context& io, tcp::acceptor acceptor, Service service, const Router& router,
                       asio::ssl::context* tls, ConnectionContexts connections, BlockingPool* pool)
    : io_(io), connections_(std::move(connections)), acceptor_(std::move(acceptor)), service_(std::move(service)), router_(router), tls_(tls), pool_(pool) {
  local_ = acceptor_.local_endpoint();
}

asio::awaitable<void> HttpServer::run() {
  auto self = shared_from_this();
  for (;;) {
    tcp::socket socket(connections_.connection_executor(io_.get_executor()));
    auto [ec] = co_await acceptor_.async_accept(socket, use_nothrow);
    if (ec) {
      std::lock_guard lock(mu_);
      if (stopping_ || ec == asio::error::operation_aborted) break;
    }
    if (ec) {
      // A failed accept (out of descriptors, reset peer) does not end the server.
      co_await pause_after_failed_accept(io_.get_executor());
      continue;
    }
    static const std::string too_many = refusal_answer("too many connections; try again shortly");
    static const std::string too_many_pending = refusal_answer(too_many_pending_text);
    std::shared_ptr<void> place;
    if (cap_ && !(place = cap_->take())) {
      answer_past_caps(std::move(socket), self, service_, tls_, too_many);
      continue;
    }
    std::shared_ptr<void> pending;
    if (pending_cap_) {
      auto peer = socket.remote_endpoint(ec);
      if (ec) {
        refuse_connection(socket, too_many_pending);
        continue;
      }
      if (!(pending = pending_cap_->take(endpoint_address(peer)))) {
        answer_past_caps(std::move(socket), self, service_, tls_, too_many_pending);
        continue;
      }
    }
    socket.set_option(tcp::no_delay(true), ec);
    probe_idle_peer(socket);
    auto connection = std::make_shared<Connection>(std::move(socket));
    connection->pending = std::move(pending);
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      open_[connection.get()] = connection;
    }
    auto ex = connection->executor();
    asio::co_spawn(ex, serve(connection), [place = std::move(place)](std::exception_ptr e) {
      // A connection that fails in an unforeseen way ends alone; the server goes on.
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "connection failed: %s\n", ex.what());
      } catch (...) {
      }
    });
  }
  // Wait until every connection has ended.
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(mu_);
    if (open_.empty()) co_return;
    drained_ = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
    timer = drained_;
  }
  co_await timer->async_wait(use_nothrow);
}

void HttpServer::stop(std::chrono::steady_clock::duration grace, std::function<void()> past_grace) {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& [_, weak] : open_)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
  for (auto& c : open) {
    asio::post(c->executor(), [c] {
      c->stopping = true;
      boost::system::error_code ec;
      if (!c->busy) c->lowest().socket().close(ec);
    });
  }
  auto close_left = [self = shared_from_this()] {
    std::vector<std::shared_ptr<Connection>> left;
    {
      std::lock_guard lock(self->mu_);
      for (auto& [_, weak] : self->open_)
        if (auto c = weak.lock()) left.push_back(std::move(c));
    }
    for (auto& c : left)
      asio::post(c->executor(), [c] {
        if (c->on_loan) {
          c->close_after_loan = true;
          return;
        }
        boost::system::error_code ec;
        c->lowest().socket().close(ec);
      });
  };
  auto timer = std::make_shared<asio::steady_timer>(io_, grace);
  timer->async_wait([timer, close_left, past_grace = std::move(past_grace)](boost::system::error_code ec) {
    if (ec || !past_grace) return close_left();
    past_grace();
    // What past_grace stopped gets a moment to send its answer before the connections close.
    timer->expires_after(std::chrono::seconds(2));
    timer->async_wait([timer, close_left](boost::system::error_code) { close_left(); });
  });
}

void HttpServer::forget(Connection* connection) {
  std::lock_guard lock(mu_);
  open_.erase(connection);
  // The waiter runs on io_, which one thread runs: posted there, the cancel cannot fall between
  // the waiter's check of open_ and its wait, and never touches the timer from another thread.
  if (open_.empty() && drained_) asio::post(io_, [timer = drained_] { timer->cancel(); });
}

asio::awaitable<void> HttpServer::serve(std::shared_ptr<Connection> c) {
  struct Forget {
    HttpServer* server;
    Connection* c;
    ~Forget() { server->forget(c); }
  } forget_on_exit{this, c.get()};
  auto self = shared_from_this();

  boost::system::error_code ec;
  std::optional<tcp::endpoint> peer;
  if (auto ep = c->plain.socket().remote_endpoint(ec); !ec) peer = ep;

  beast::flat_buffer buffer;
  const Http2Connection h2{c->stopping, c->busy};
  if (tls_ == nullptr) {
    // HTTP/2 with prior knowledge opens with its preface, which no HTTP/1.1 request begins with.
    const Opening opening = co_await opening_of(c->plain, buffer);
    if (opening == Opening::http2) {
      c->pending.reset();
      co_await serve_http2(c->plain, buffer, service_, router_, peer, h2);
    } else if (opening == Opening::http1) {
      co_await serve_requests(c->plain, *c, peer, buffer);
    }
  } else {
    c->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(c->plain), *tls_);
    c->lowest().expires_after(std::chrono::seconds(10));  // the handshake must finish in time
    auto [hs_ec] = co_await c->tls->async_handshake(asio::ssl::stream_base::server, use_nothrow);
    c->lowest().expires_never();
    if (!hs_ec) {
      const unsigned char* chosen = nullptr;
      unsigned chosen_len = 0;
      SSL_get0_alpn_selected(c->tls->native_handle(), &chosen, &chosen_len);
      if (std::string_view(reinterpret_cast<const char*>(chosen), chosen ? chosen_len : 0) == "h2") {
        c->pending.reset();
        co_await serve_http2(*c->tls, buffer, service_, router_, peer, h2);
      } else {
        co_await serve_requests(*c->tls, *c, peer, buffer);
      }
      c->lowest().expires_after(std::chrono::seconds(2));
      co_await c->tls->async_shutdown(use_nothrow);
    }
  }
  c->lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
  c->lowest().socket().close(ec);
}

template <class Stream>
asio::awaitable<void> HttpServer::serve_requests(Stream& stream, Connection& conn, std::optional<tcp::endpoint> peer,
                                                 beast::flat_buffer& buffer) {
  Connection* c = &conn;

  for (;;) {
    if (c->stopping) break;
    http::request_parser<http::empty_body> head;
    limit_head(head);
    // The wait for the next request and its whole head share one deadline: an idle connection
    // or one that sends its head a byte at a time gives its descriptor back.
    c->lowest().expires_after(header_time_limit);
    auto [read_ec, _] = co_await http::async_read_header(stream, buffer, head, use_nothrow);
    c->lowest().expires_never();
    if (read_ec) {
      // A head that cannot be read (a malformed Content-Length, a bad line) is answered before
      // the connection closes, so the client learns why; a peer that went away gets nothing.
      if (malformed_head(read_ec)) co_await refuse_bad_head(stream, read_ec);
      break;
    }
    if (unframed_body(head)) {
      co_await refuse_bad_head(stream, http::error::bad_transfer_encoding);
      break;
    }
    if (!host_header_kept(head.get())) {
      co_await refuse_head(stream, "HTTP/1.1 400 Bad Request", "Bad request: an HTTP/1.1 request needs one Host header");
      break;
    }
    if (coded_transfer(head)) {
      co_await refuse_head(stream, "HTTP/1.1 501 Not Implemented",
                           "Not implemented: the only transfer coding this server reads is chunked");
      // Its body is still on its way: dropped for a moment, so that the client reads the answer
      // instead of a reset connection.
      co_await linger(stream, c->lowest(), buffer);
      break;
    }
    c->pending.reset();
    c->busy = true;

    auto& h = head.get();
    Request req = request_of_head(h, peer);
    req.client_gone = client_gone_check(c->lowest().socket().native_handle());
    bool keep_alive = h.keep_alive();

    const auto route = router_.head_route(req.method, req.path);
    const auto& limit = route.body_limit;
    bool too_large = false;
    if (limit && *limit != 0 && head.content_length() && *head.content_length() > *limit) {
      // Refused from the head alone; the body is not read.
      too_large = true;
      keep_alive = false;
      req.headers = h.base();
    } else if (!limit) {
      // No limit: the handler reads the body itself, as it arrives.
      req.headers = h.base();
      const bool expects = h[http::field::expect] == "100-continue";
      req.body_stream = std::make_shared<StreamedBody<Stream>>(stream, buffer, std::move(head), expects);
    } else if (limit && *limit == 0) {
      // No handler reads it; a body that was sent makes the connection unusable afterwards.
      if (h.has_content_length() || h.chunked()) keep_alive = false;
      req.headers = h.base();
    } else {
      if (h[http::field::expect] == "100-continue") {
        http::response<http::empty_body> cont{http::status::continue_, 11};
        co_await http::async_write(stream, cont, use_nothrow);
      }
      http::request_parser<http::string_body> parser(std::move(head));
      limit_body(parser, limit);
      // A body that came with its head is taken from the buffer here: the composed read would
      // finish through the queue, and maybe on another thread, without reading anything.
      beast::error_code body_ec;
      const auto length = parser.content_length();
      if (!parser.is_done() && length && !parser.chunked() && buffer.size() >= *length)
        body_ec = take_buffered_body(parser, buffer);
      if (body_ec == http::error::need_more || (!body_ec && !parser.is_done()))
        body_ec = co_await read_body(stream, c->lowest(), buffer, parser);
      // A client that let its body stall has its connection closed unanswered: the deadline
      // closed the socket already.
      if (body_ec == beast::error::timeout) break;
      take_message(req, parser, body_ec);
      if (req.body_refusal != BodyRefusal::none) keep_alive = false;
    }

    if (too_large) req.body_refusal = BodyRefusal::too_large;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      if (pool_ && route.run_on == RunOn::whole_on_pool && req.body_refusal == BodyRefusal::none && keep_alive) {
        c->on_loan = true;
        auto job = [this, c, &buffer, req = std::move(req)]() mutable {
          return serve_on_pool(*c, buffer, std::move(req), true);
        };
        PoolTurn back = co_await on_blocking_pool(*pool_, std::move(job));
        c->on_loan = false;
        if (!back.unsent.empty()) {
          if (!co_await write_answer(stream, c->lowest(), back.unsent)) break;
        }
        c->busy = false;
        if (!back.keep_open || c->close_after_loan) break;
        continue;
      }
    }
    Reply reply = co_await service_(req);
    if (req.takeover) {
      // The connection is the session's now; a stop closes it at once instead of waiting
      // for an answer that never comes.
      c->busy = false;
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>)
        co_await req.takeover->plain(stream);
      else
        co_await req.takeover->tls(stream);
      break;
    }
    bool unread_body = false;
    if (req.body_stream) {
      auto* body = static_cast<StreamedBody<Stream>*>(req.body_stream.get());
      unread_body = !body->complete();
      req.body_stream.reset();
      if (unread_body) keep_alive = false;
    }

    std::string bytes = answer_bytes(reply, req.method, keep_alive && !c->stopping);
    // The answer is in `bytes` now; its body need not be held beside it while it is written.
    std::string().swap(reply.msg.body());
    if (!co_await write_answer(stream, c->lowest(), bytes)) break;
    if (reply.file && req.method != http::verb::head) {
      const bool sent = co_await send_file_body(stream, c->lowest(), *reply.file);
      reply.file.reset();
      if (!sent) break;
    }
    c->busy = false;
    if (!keep_alive) {
      if (req.body_refusal != BodyRefusal::none || unread_body) co_await linger(stream, c->lowest(), buffer);
      break;
    }
  }
}

}  // namespace tarvik::server
