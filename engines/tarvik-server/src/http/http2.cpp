#include "http/http2.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include "http/h2_tunnel.hpp"
#include "tarvik-core/session/statement_memory.hpp"

namespace tarvik::server {

namespace beast = boost::beast;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Streams a client may have open at once; more are refused by the session.
constexpr std::uint32_t max_open_streams = 100;
// Receive windows: a stream's, and the connection's over all of its streams. A body that its
// handler reads as it comes gives its window back only as the handler takes it, so a slow
// reader holds its client back instead of filling the server's memory.
constexpr std::int32_t stream_window = 1 << 20;
constexpr std::int32_t connection_window = 16 << 20;
// As for HTTP/1.1: the head of a request, names and values together.
constexpr std::size_t max_head_bytes = 64 * 1024;
// What one write to the socket carries at most.
constexpr std::size_t max_write = 256 * 1024;
// An answer sent before its request has ended: what the client still sends is dropped for this
// long and up to this much, as HTTP/1.1 lingers before it closes, so that a client that sends
// its whole body reads the answer whole; then the stream is reset to stop the rest.
constexpr auto linger_time = std::chrono::seconds(2);
constexpr std::size_t linger_bytes = 64 * 1024 * 1024;

struct Session;

// The body of a route without a body limit, handed to its handler as the DATA frames come.
class StreamedH2Body final : public BodyStream {
 public:
  StreamedH2Body(std::weak_ptr<Session> session, std::int32_t id, const asio::any_io_executor& ex)
      : session_(std::move(session)), id_(id), arrived_(ex) {}

  asio::awaitable<std::expected<std::string_view, std::string>> next() override;
  bool done() const override { return finished_ || failed_; }
  bool complete() const { return ended_ && chunks_.empty() && taken_ == 0; }

  // From the session: bytes of the body, its end, or the stream's reset.
  void push(const std::uint8_t* data, std::size_t len);
  void end() {
    ended_ = true;
    arrived_.cancel();
  }
  void fail() {
    failed_ = true;
    arrived_.cancel();
  }
  // The handler has answered: what still comes is dropped, its window given back at once.
  void abandon();

 private:
  void give_back(std::size_t n);

  std::weak_ptr<Session> session_;
  std::int32_t id_;
  asio::steady_timer arrived_;
  std::deque<std::string> chunks_;
  std::string current_;
  std::size_t taken_ = 0;  // bytes handed out whose window is not given back yet
  bool ended_ = false, finished_ = false, failed_ = false, abandoned_ = false;
};

// A stream taken over by its handler (a WebSocket). What the client sends waits here, its
// window given back only as it is read; what the handler writes waits for the session to put
// it into frames, and the write completes then.
class StreamTunnel final : public H2Tunnel {
 public:
  StreamTunnel(std::weak_ptr<Session> session, std::int32_t id, const asio::any_io_executor& ex)
      : H2Tunnel(ex), session_(std::move(session)), id_(id) {}

  void finish() override;
  void reset() override;
  void drop_writes(bool drop) override { dropping_ = drop; }

  // From the session: the client's bytes, its END_STREAM, the stream's end; and once the
  // handler did not take the stream, that what came and still comes is dropped.
  void push(const std::uint8_t* data, std::size_t len);
  void end() {
    ended_ = true;
    try_read();
  }
  void fail();
  void abandon();
  // The session asks for the next bytes to send.
  ssize_t produce(std::uint8_t* buf, std::size_t length, std::uint32_t* flags);

 protected:
  void start_read(std::vector<asio::mutable_buffer> buffers, Done done) override;
  void start_write(std::vector<asio::const_buffer> buffers, Done done) override;

 private:
  void complete(Done& done, boost::system::error_code ec, std::size_t n);
  void try_read();
  void give_back(std::size_t n);
  void resume();

  std::weak_ptr<Session> session_;
  std::int32_t id_;
  std::string in_;
  std::size_t in_at_ = 0;
  std::vector<asio::mutable_buffer> read_to_;
  Done reading_;
  std::string out_;
  std::size_t out_at_ = 0;
  std::size_t writing_n_ = 0;
  Done writing_;
  bool ended_ = false, failed_ = false, abandoned_ = false, finishing_ = false, dropping_ = false;
  bool deferred_ = false;  // the session waits for resume() before it asks again
};

struct H2Stream {
  std::int32_t id = 0;
  Request req;
  std::string authority;
  std::string protocol;  // of an extended CONNECT
  // Set once the stream has closed or the connection has ended: the request's statements stop.
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<StreamTunnel> tunnel;  // an extended CONNECT for a WebSocket
  bool tunnel_open = false;              // ... answered, and the handler's session running
  std::size_t head_bytes = 0;
  bool head_too_large = false;  // answered 431 as over HTTP/1.1, without the service
  std::optional<std::size_t> limit;  // none: the handler reads the body as it comes
  bool dispatched = false;
  bool closed = false;
  std::shared_ptr<StreamedH2Body> body;
  // The answer, read out by the session as the window allows.
  std::string out;
  std::size_t out_at = 0;
  // A large answer is counted as held until its last byte is handed to the session: a client
  // that lets its window stay shut keeps it here as surely as a running statement keeps rows.
  std::unique_ptr<core::AnswerCharge> out_held;
  std::shared_ptr<FileBody> file;
  std::uint64_t file_start = 0;  // where the file stood when handed over: a range starts inside it
  std::uint64_t file_at = 0;
  // Set once the answer has ended while the request had not.
  std::shared_ptr<asio::steady_timer> linger;
  std::size_t dropped = 0;
};

// Everything the connection's loops and its streams' handlers share. They all run on the
// connection's executor, one at a time, so nothing here needs a lock.
struct Session {
  Session(const asio::any_io_executor& ex, Service svc, const Router& r, std::optional<tcp::endpoint> p)
      : wake(ex), idle(ex), service(std::move(svc)), router(r), peer(std::move(p)) {}
  ~Session() { nghttp2_session_del(ng); }

  void signal() { wake.cancel(); }

  nghttp2_session* ng = nullptr;
  std::weak_ptr<Session> self;  // for the bodies, which may outlive the connection
  asio::steady_timer wake;  // the writer waits on it for something to send
  // While no stream is being answered, the client must send something within the head's time
  // limit: a connection idle after its last answer, or one whose requests stopped halfway,
  // gives its descriptor back. `transport` is what the deadline closes; null once it has gone.
  asio::steady_timer idle;
  beast::tcp_stream* transport = nullptr;
  Service service;
  const Router& router;
  std::optional<tcp::endpoint> peer;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams;
  std::vector<std::shared_ptr<H2Stream>> ready;  // requests to hand to the service
  bool closed = false;
  bool failed_read = false;
};

void StreamedH2Body::push(const std::uint8_t* data, std::size_t len) {
  if (abandoned_) {
    give_back(len);
    return;
  }
  chunks_.emplace_back(reinterpret_cast<const char*>(data), len);
  arrived_.cancel();
}

// Bytes of a stream its reader has taken: the client may send as many again.
void give_window_back(const std::weak_ptr<Session>& session, std::int32_t id, std::size_t n) {
  if (n == 0) return;
  if (auto s = session.lock(); s && !s->closed) {
    nghttp2_session_consume(s->ng, id, n);
    s->signal();
  }
}

void StreamedH2Body::give_back(std::size_t n) { give_window_back(session_, id_, n); }

void StreamedH2Body::abandon() {
  abandoned_ = true;
  std::size_t left = std::exchange(taken_, 0);
  for (const auto& c : chunks_) left += c.size();
  chunks_.clear();
  give_back(left);
}

asio::awaitable<std::expected<std::string_view, std::string>> StreamedH2Body::next() {
  give_back(std::exchange(taken_, 0));
  for (;;) {
    if (failed_) co_return std::unexpected(std::string("the stream was reset"));
    if (!chunks_.empty()) {
      current_ = std::move(chunks_.front());
      chunks_.pop_front();
      taken_ = current_.size();
      co_return std::string_view(current_);
    }
    if (ended_) {
      finished_ = true;
      co_return std::string_view{};
    }
    // Bytes, the end or a reset cancel the wait; a client that sends none of these within the
    // time limit has its stream reset.
    arrived_.expires_after(header_time_limit);
    auto [ec] = co_await arrived_.async_wait(use_nothrow);
    if (!ec && chunks_.empty() && !ended_ && !failed_) {
      failed_ = true;
      if (auto s = session_.lock(); s && !s->closed) {
        nghttp2_submit_rst_stream(s->ng, NGHTTP2_FLAG_NONE, id_, NGHTTP2_CANCEL);
        s->signal();
      }
      co_return std::unexpected(std::string("the body stopped arriving"));
    }
  }
}

void StreamTunnel::complete(Done& done, boost::system::error_code ec, std::size_t n) {
  if (!done) return;
  // Handed on by swap: this library version's move assignment wraps the handler in itself.
  Done handler;
  handler.swap(done);
  // Never from within the call that started the operation. All of the connection runs on its
  // one executor, the handler's own among it.
  asio::post(get_executor(), [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
}

void StreamTunnel::give_back(std::size_t n) { give_window_back(session_, id_, n); }

void StreamTunnel::resume() {
  auto s = session_.lock();
  if (!s || s->closed) return;
  if (std::exchange(deferred_, false)) nghttp2_session_resume_data(s->ng, id_);
  s->signal();
}

void StreamTunnel::push(const std::uint8_t* data, std::size_t len) {
  if (abandoned_ || failed_) {
    give_back(len);
    return;
  }
  in_.append(reinterpret_cast<const char*>(data), len);
  try_read();
}

void StreamTunnel::try_read() {
  if (!reading_) return;
  if (in_at_ < in_.size()) {
    const std::size_t n = asio::buffer_copy(read_to_, asio::buffer(in_.data() + in_at_, in_.size() - in_at_));
    in_at_ += n;
    if (in_at_ == in_.size()) {
      in_.clear();
      in_at_ = 0;
    }
    give_back(n);
    complete(reading_, {}, n);
  } else if (failed_) {
    complete(reading_, asio::error::connection_reset, 0);
  } else if (ended_) {
    complete(reading_, asio::error::eof, 0);
  }
}

void StreamTunnel::start_read(std::vector<asio::mutable_buffer> buffers, Done done) {
  reading_.swap(done);
  if (asio::buffer_size(buffers) == 0) {
    complete(reading_, {}, 0);
    return;
  }
  read_to_ = std::move(buffers);
  try_read();
}

void StreamTunnel::start_write(std::vector<asio::const_buffer> buffers, Done done) {
  writing_.swap(done);
  const std::size_t n = asio::buffer_size(buffers);
  if (failed_ || finishing_) {
    complete(writing_, asio::error::connection_reset, 0);
    return;
  }
  if (dropping_ || n == 0) {
    complete(writing_, {}, n);
    return;
  }
  const std::size_t at = out_.size();
  out_.resize(at + n);
  asio::buffer_copy(asio::buffer(out_.data() + at, n), buffers);
  writing_n_ = n;
  resume();
}

ssize_t StreamTunnel::produce(std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
  if (out_at_ < out_.size()) {
    const std::size_t n = std::min(length, out_.size() - out_at_);
    std::copy_n(out_.data() + out_at_, n, buf);
    out_at_ += n;
    if (out_at_ == out_.size()) {
      out_.clear();
      out_at_ = 0;
      complete(writing_, {}, writing_n_);
      if (finishing_) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }
  if (finishing_) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  deferred_ = true;
  return NGHTTP2_ERR_DEFERRED;
}

void StreamTunnel::finish() {
  if (finishing_ || failed_) return;
  finishing_ = true;
  resume();
}

void StreamTunnel::reset() {
  if (failed_) return;
  if (auto s = session_.lock(); s && !s->closed) {
    nghttp2_submit_rst_stream(s->ng, NGHTTP2_FLAG_NONE, id_, NGHTTP2_CANCEL);
    s->signal();
  }
  fail();
}

void StreamTunnel::fail() {
  failed_ = true;
  out_.clear();
  out_at_ = 0;
  complete(writing_, asio::error::connection_reset, 0);
  try_read();
}

void StreamTunnel::abandon() {
  abandoned_ = true;
  give_back(in_.size() - in_at_);
  in_.clear();
  in_at_ = 0;
}

Session& session_of(void* user_data) { return *static_cast<Session*>(user_data); }

// Arms the idle deadline from now when no stream is being answered, else lifts it: a handler
// at work, a long poll or an open WebSocket is the server's turn, not the client's.
void watch_idle(Session& s) {
  if (s.closed || s.transport == nullptr) return;
  const bool answering = std::ranges::any_of(s.streams, [](const auto& e) { return e.second->dispatched; });
  if (answering) {
    s.idle.cancel();
    return;
  }
  s.idle.expires_after(header_time_limit);
  s.idle.async_wait([session = s.self](const boost::system::error_code& ec) {
    auto s = session.lock();
    if (ec || !s || s->closed || s->transport == nullptr) return;
    // Re-armed after this wait had already fired: the client did send in time.
    if (s->idle.expiry() > asio::steady_timer::clock_type::now()) return;
    s->closed = true;
    s->transport->cancel();
    s->signal();
  });
}

H2Stream* stream_of(nghttp2_session* ng, std::int32_t id) {
  return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(ng, id));
}

int on_begin_headers(nghttp2_session* ng, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Session& s = session_of(user_data);
  auto stream = std::make_shared<H2Stream>();
  stream->id = frame->hd.stream_id;
  stream->req.peer = s.peer;
  stream->req.client_gone = [gone = stream->gone] { return gone->load(); };
  s.streams[stream->id] = stream;
  nghttp2_session_set_stream_user_data(ng, stream->id, stream.get());
  return 0;
}

int on_header(nghttp2_session* ng, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  H2Stream* st = stream_of(ng, frame->hd.stream_id);
  if (!st) return 0;
  st->head_bytes += namelen + valuelen;
  if (st->head_bytes > max_head_bytes) {
    // The rest of the block is decoded (the session's header table needs it) and dropped.
    st->head_too_large = true;
    return 0;
  }
  if (st->head_too_large) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method")
    st->req.method_text = std::string(v);
  else if (n == ":path")
    st->req.target = std::string(v);
  else if (n == ":authority")
    st->authority = std::string(v);
  else if (n == ":protocol")
    st->protocol = std::string(v);
  else if (!n.starts_with(':'))
    st->req.headers.insert(n, v);
  return 0;
}

// The head is complete: the request line as HTTP/1.1 has it, and the route's body limit.
void finish_head(Session& s, H2Stream& st) {
  Request& req = st.req;
  req.method = http::string_to_verb(req.method_text);
  std::string_view target = req.target;
  const auto q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  if (req.path.empty()) req.path = "/";
  if (req.method == http::verb::connect && beast::iequals(st.protocol, "websocket")) {
    // The stream becomes the WebSocket's connection; the request is routed as the GET that
    // opens one over HTTP/1.1, through the same checks. Any other CONNECT stays refused.
    req.method = http::verb::get;
    req.h2_websocket = true;
  }
  if (!st.authority.empty() && req.headers.find(http::field::host) == req.headers.end())
    req.headers.set(http::field::host, st.authority);
  st.limit = s.router.head_route(req.method, req.path).body_limit;
  if (st.limit && *st.limit != 0)
    if (auto length = req.header("content-length")) {
      std::uint64_t n = 0;
      const auto* end = length->data() + length->size();
      if (std::from_chars(length->data(), end, n).ptr == end && n > *st.limit) req.body_refusal = BodyRefusal::too_large;
    }
}

void make_ready(Session& s, H2Stream& st) {
  if (st.dispatched) return;
  st.dispatched = true;
  if (auto it = s.streams.find(st.id); it != s.streams.end()) s.ready.push_back(it->second);
}

int on_frame_recv(nghttp2_session* ng, const nghttp2_frame* frame, void* user_data) {
  Session& s = session_of(user_data);
  H2Stream* st = stream_of(ng, frame->hd.stream_id);
  if (!st) return 0;
  const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    finish_head(s, *st);
    if (st->head_too_large) {
      // Answered from the head alone; a body that follows is dropped.
      st->limit = 0;
      st->req.h2_websocket = false;
      make_ready(s, *st);
    } else if (st->req.h2_websocket) {
      // Answered at once; what the client sends before the answer waits for the session.
      st->tunnel = std::make_shared<StreamTunnel>(s.self, st->id, s.wake.get_executor());
      if (ends) st->tunnel->end();
      make_ready(s, *st);
    } else if (st->req.method == http::verb::connect) {
      // Any other tunnel is refused from its head; what it sends is dropped.
      st->limit = 0;
      make_ready(s, *st);
    } else if (!st->limit && st->req.body_refusal == BodyRefusal::none) {
      // The handler reads the body itself, as it arrives.
      st->body = std::make_shared<StreamedH2Body>(s.self, st->id, s.wake.get_executor());
      st->req.body_stream = st->body;
      if (ends) st->body->end();
      make_ready(s, *st);
    } else if (ends || st->req.body_refusal != BodyRefusal::none) {
      // A body refused by its announced length is answered now, not once it has all come.
      make_ready(s, *st);
    }
  } else if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && ends) {
    // The body's end: its last DATA frame, or the trailers' HEADERS frame after it (their
    // fields are not read).
    if (st->tunnel)
      st->tunnel->end();
    else if (st->body)
      st->body->end();
    else
      make_ready(s, *st);
  }
  return 0;
}

int on_data_chunk(nghttp2_session* ng, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                  void* user_data) {
  H2Stream* st = stream_of(ng, id);
  if (st && st->linger) {
    nghttp2_session_consume(ng, id, len);
    st->dropped += len;
    if (st->dropped > linger_bytes) nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    return 0;
  }
  if (st && st->tunnel) {
    st->tunnel->push(data, len);
    return 0;
  }
  if (st && st->body) {
    st->body->push(data, len);
    return 0;
  }
  // Collected bodies give their window back at once; the limit decides what is kept.
  nghttp2_session_consume(ng, id, len);
  if (!st || st->req.body_refusal != BodyRefusal::none || !st->limit || *st->limit == 0) return 0;
  if (st->req.body.size() + len > *st->limit) {
    // Answered as soon as the limit is passed; what the client still sends is dropped.
    st->req.body_refusal = BodyRefusal::too_large;
    st->req.body.clear();
    make_ready(session_of(user_data), *st);
    return 0;
  }
  st->req.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

// An answer that is complete while its request is still coming (a refused body, a handler that
// did not need the rest) lingers, then asks the client to stop sending: a reset without error,
// which leaves the client the answer it already has.
int on_frame_send(nghttp2_session* ng, const nghttp2_frame* frame, void* user_data) {
  const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (!ends || (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)) return 0;
  const std::int32_t id = frame->hd.stream_id;
  H2Stream* st = stream_of(ng, id);
  if (!st || st->linger || nghttp2_session_get_stream_remote_close(ng, id) != 0) return 0;
  Session& s = session_of(user_data);
  st->linger = std::make_shared<asio::steady_timer>(s.wake.get_executor(), linger_time);
  st->linger->async_wait([session = s.self, id](const boost::system::error_code& ec) {
    auto s = session.lock();
    if (ec || !s || s->closed || nghttp2_session_get_stream_remote_close(s->ng, id) != 0) return;
    nghttp2_submit_rst_stream(s->ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    s->signal();
  });
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
  Session& s = session_of(user_data);
  auto it = s.streams.find(id);
  if (it == s.streams.end()) return 0;
  it->second->closed = true;
  it->second->gone->store(true);
  if (it->second->body) it->second->body->fail();
  if (it->second->tunnel) it->second->tunnel->fail();
  if (it->second->linger) it->second->linger->cancel();
  s.streams.erase(it);
  watch_idle(s);
  return 0;
}

ssize_t read_answer(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* st = static_cast<H2Stream*>(source->ptr);
  if (st->file) {
    const std::uint64_t left = st->file->length - st->file_at;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, length));
    ssize_t n = 0;
    if (want > 0) {
      do {
        n = ::pread(st->file->fd, buf, want, static_cast<off_t>(st->file_start + st->file_at));
      } while (n < 0 && errno == EINTR);
      // A file that shrank or cannot be read cuts the answer off.
      if (n <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    st->file_at += static_cast<std::uint64_t>(n);
    if (st->file_at == st->file->length) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return n;
  }
  const std::size_t n = std::min(length, st->out.size() - st->out_at);
  std::copy_n(st->out.data() + st->out_at, n, buf);
  st->out_at += n;
  if (st->out_at == st->out.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    st->out_held.reset();
  }
  return static_cast<ssize_t>(n);
}

// Headers that belong to one HTTP/1.1 connection and have no place in an HTTP/2 answer.
bool connection_header(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade";
}

ssize_t read_tunnel(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                    nghttp2_data_source* source, void*) {
  return static_cast<StreamTunnel*>(source->ptr)->produce(buf, length, flags);
}

// The status and headers of an answer, with its body or tunnel to follow when given.
void submit_head(Session& s, std::int32_t id, const Response& msg, const nghttp2_data_provider* provider,
                 bool tunnel) {
  std::vector<std::string> names;
  std::vector<std::string> values;
  names.emplace_back(":status");
  values.emplace_back(std::to_string(msg.result_int()));
  for (const auto& f : msg.base()) {
    std::string name(f.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (connection_header(name) || (tunnel && name == "content-length")) continue;
    names.push_back(std::move(name));
    values.emplace_back(f.value());
  }
  std::vector<nghttp2_nv> nva(names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    nva[i] = {reinterpret_cast<std::uint8_t*>(names[i].data()), reinterpret_cast<std::uint8_t*>(values[i].data()),
              names[i].size(), values[i].size(), NGHTTP2_NV_FLAG_NONE};
  nghttp2_submit_response(s.ng, id, nva.data(), nva.size(), provider);
}

void submit_answer(Session& s, H2Stream& st, Reply& reply) {
  Response& msg = reply.msg;
  const bool head = st.req.method == http::verb::head;
  if (head) {
    // An answer that announces its length (an object's) keeps it; the others announce its body's.
    if (msg.find(http::field::content_length) == msg.end()) msg.content_length(msg.body().size());
  } else if (reply.file) {
    msg.content_length(reply.file->length);
    st.file = std::move(reply.file);
    const off_t start = ::lseek(st.file->fd, 0, SEEK_CUR);
    st.file_start = start > 0 ? static_cast<std::uint64_t>(start) : 0;
  } else {
    msg.prepare_payload();
    st.out = std::move(msg.body());
    if (st.out.size() >= counted_answer_min_bytes) st.out_held = std::make_unique<core::AnswerCharge>(st.out.capacity());
  }
  const bool has_body = !head && (st.file ? st.file->length > 0 : !st.out.empty());
  nghttp2_data_provider provider{};
  provider.source.ptr = &st;
  provider.read_callback = read_answer;
  submit_head(s, st.id, msg, has_body ? &provider : nullptr, false);
}

// The WebSocket's 200, then its session over the stream for as long as it runs.
asio::awaitable<void> run_tunnel(std::shared_ptr<Session> s, std::shared_ptr<H2Stream> st, const Reply& reply) {
  st->tunnel_open = true;
  nghttp2_data_provider provider{};
  provider.source.ptr = st->tunnel.get();
  provider.read_callback = read_tunnel;
  submit_head(*s, st->id, reply.msg, &provider, true);
  s->signal();
  try {
    co_await st->req.takeover->h2(*st->tunnel);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "connection failed: %s\n", e.what());
    st->tunnel->reset();
  }
  st->tunnel->finish();
}

asio::awaitable<void> answer(std::shared_ptr<Session> s, std::shared_ptr<H2Stream> st) {
  std::optional<Reply> reply;
  try {
    if (st->head_too_large)
      reply = text_reply(http::status::request_header_fields_too_large, "Request header fields too large");
    else
      reply = co_await s->service(st->req);
  } catch (const std::exception& e) {
    // As on HTTP/1.1: a request that fails in an unforeseen way ends alone.
    std::fprintf(stderr, "connection failed: %s\n", e.what());
  }
  if (st->body && !st->body->complete()) st->body->abandon();
  const bool opens = reply && st->tunnel && st->req.takeover && st->req.takeover->h2;
  if (st->tunnel && !opens) st->tunnel->abandon();
  if (s->closed || st->closed) co_return;
  if (!reply) {
    nghttp2_submit_rst_stream(s->ng, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
  } else if (opens) {
    co_await run_tunnel(s, st, *reply);
  } else if (st->req.takeover) {
    // Taking the whole connection over needs HTTP/1.1.
    nghttp2_submit_rst_stream(s->ng, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_HTTP_1_1_REQUIRED);
  } else {
    // A 2xx would tell the client its WebSocket is open.
    if (st->tunnel && reply->msg.result_int() / 100 == 2)
      *reply = text_reply(http::status::bad_request, "this endpoint does not speak WebSocket");
    submit_answer(*s, *st, *reply);
  }
  s->signal();
}

// Feeds what was read to the session and hands the requests it completed to the service.
asio::awaitable<bool> feed(std::shared_ptr<Session> s, const std::uint8_t* data, std::size_t len) {
  const ssize_t used = nghttp2_session_mem_recv(s->ng, data, len);
  if (used < 0) co_return false;
  auto ex = co_await asio::this_coro::executor;
  for (auto& st : std::exchange(s->ready, {})) asio::co_spawn(ex, answer(s, st), asio::detached);
  s->signal();
  co_return true;
}

template <class Stream>
asio::awaitable<void> read_loop(Stream& stream, beast::flat_buffer& buffer, std::shared_ptr<Session> s) {
  bool ok = true;
  if (buffer.size() > 0) ok = co_await feed(s, static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size());
  buffer.consume(buffer.size());
  while (ok && !s->closed) {
    // Whatever the client sends moves its deadline on (see watch_idle). The transport's own
    // timer is the writer's: a deadline it left for reads is lifted.
    watch_idle(*s);
    beast::get_lowest_layer(stream).expires_never();
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(64 * 1024), use_nothrow);
    if (ec) break;
    buffer.commit(n);
    ok = co_await feed(s, static_cast<const std::uint8_t*>(buffer.data().data()), n);
    buffer.consume(n);
  }
  s->closed = true;
  s->idle.cancel();
  s->signal();
}

template <class Stream>
asio::awaitable<void> write_loop(Stream& stream, std::shared_ptr<Session> s, Http2Connection conn) {
  bool going_away = false;
  for (;;) {
    // An open WebSocket is no answer being waited for: a stop closes it at once, as over HTTP/1.1.
    conn.busy = std::ranges::any_of(s->streams, [](const auto& e) { return !e.second->tunnel_open; });
    if (conn.stopping.load() && !going_away) {
      nghttp2_submit_goaway(s->ng, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(s->ng),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      going_away = true;
    }
    std::string out;
    while (out.size() < max_write) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(s->ng, &data);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out.empty()) {
      // A client that stops reading altogether (its windows let us send, its socket takes
      // nothing) gives its connection back after the head's time limit.
      beast::get_lowest_layer(stream).expires_after(header_time_limit);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), use_nothrow);
      beast::get_lowest_layer(stream).expires_never();
      if (ec) break;
      continue;
    }
    if (s->closed) break;
    if (!nghttp2_session_want_read(s->ng) && !nghttp2_session_want_write(s->ng)) break;
    if (going_away && !conn.busy) break;
    s->wake.expires_at(asio::steady_timer::time_point::max());
    co_await s->wake.async_wait(use_nothrow);
  }
  s->closed = true;
  conn.busy = false;
  beast::get_lowest_layer(stream).cancel();  // ends the reader's wait
}

}  // namespace

template <class Stream>
asio::awaitable<void> serve_http2(Stream& stream, beast::flat_buffer& buffer, const Service& service,
                                  const Router& router, std::optional<tcp::endpoint> peer, Http2Connection conn) {
  using namespace asio::experimental::awaitable_operators;
  auto s = std::make_shared<Session>(co_await asio::this_coro::executor, service, router, std::move(peer));
  s->self = s;

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_option* options = nullptr;
  nghttp2_option_new(&options);
  nghttp2_option_set_no_auto_window_update(options, 1);
  const int made = nghttp2_session_server_new2(&s->ng, callbacks, s.get(), options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) co_return;

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_open_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(stream_window)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(max_head_bytes)},
      {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
  };
  nghttp2_submit_settings(s->ng, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(s->ng, NGHTTP2_FLAG_NONE, 0, connection_window);

  s->transport = &beast::get_lowest_layer(stream);
  co_await (read_loop(stream, buffer, s) && write_loop(stream, s, conn));
  s->closed = true;
  s->transport = nullptr;
  s->idle.cancel();
  // Streams still answering keep the session until they see it closed.
  for (auto& [id, st] : s->streams) {
    st->closed = true;
    st->gone->store(true);
    if (st->body) st->body->fail();
    if (st->tunnel) st->tunnel->fail();
    if (st->linger) st->linger->cancel();
  }
  s->streams.clear();
}

template asio::awaitable<void> serve_http2(beast::tcp_stream&, beast::flat_buffer&, const Service&, const Router&,
                                           std::optional<tcp::endpoint>, Http2Connection);
template asio::awaitable<void> serve_http2(beast::ssl_stream<beast::tcp_stream>&, beast::flat_buffer&,
                                           const Service&, const Router&, std::optional<tcp::endpoint>,
                                           Http2Connection);

}  // namespace tarvik::server
