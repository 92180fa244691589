#pragma once

// The WebSocket stream over one connection stream, kept apart so that the plain and the TLS
// forms compile in translation units of their own (each is heavy to instantiate).

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/websocket.hpp>

#include "http/h2_tunnel.hpp"
#include "http/websocket.hpp"

namespace tarvik::server::websocket_detail {
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// The connection's stream as the WebSocket stream reads it: every byte read passes the frame
// scanner, and a frame over the limit fails the read that brings its header.
template <class Next>
class FrameLimitedStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  FrameLimitedStream(Next& next, std::uint64_t frame_limit) : next_(&next), scanner_(frame_limit) {}

  executor_type get_executor() noexcept { return next_->get_executor(); }
  Next& next_layer() noexcept { return *next_; }
  const Next& next_layer() const noexcept { return *next_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            next_->async_read_some(buffers, std::move(self));
            return;
          }
          std::size_t left = n;
          for (auto b : beast::buffers_range_ref(buffers)) {
            if (left == 0 || ec) break;
            const std::size_t part = std::min(left, b.size());
            if (!scanner_.feed(static_cast<const std::uint8_t*>(b.data()), part))
              ec = websocket::error::message_too_big;
            left -= part;
          }
          self.complete(ec, n);
        },
        token, *next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_->async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Next* next_;
  FrameScanner scanner_;
};

template <class Next>
void teardown(beast::role_type role, FrameLimitedStream<Next>& stream, boost::system::error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

// The teardown of a TLS stream, done here rather than by the library's own: clang takes that
// one's friend declaration and its definition for two functions and refuses the call. As the
// library does: the TLS shutdown, then the teardown of the connection under it; the first
// failure is the answer.
template <class Tls>
struct TlsTeardown {
  Tls& tls;
  beast::role_type role;
  boost::system::error_code first{};
  int step = 0;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    if (step == 0) {
      step = 1;
      tls.async_shutdown(std::move(self));
    } else if (step == 1) {
      step = 2;
      first = ec;
      using websocket::async_teardown;
      async_teardown(role, tls.next_layer(), std::move(self));
    } else {
      self.complete(first ? first : ec);
    }
  }
};

template <class Next, class Handler>
void async_teardown(beast::role_type role, FrameLimitedStream<Next>& stream, Handler&& handler) {
  if constexpr (requires { stream.next_layer().async_shutdown(handler); }) {
    asio::async_compose<Handler, void(boost::system::error_code)>(TlsTeardown<Next>{stream.next_layer(), role},
                                                                   handler, stream.next_layer());
  } else {
    using websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
  }
}

template <class Stream>
class BeastWebSocket final : public WebSocket {
 public:
  explicit BeastWebSocket(Stream& stream) : ws_(stream, websocket_frame_limit) {
    ws_.read_message_max(websocket_message_limit);
    // A handshake must finish in time; an open session has no idle limit and gets no pings.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.control_callback([this](websocket::frame_type, beast::string_view) {
      if (control_) control_();
    });
  }

  asio::awaitable<bool> accept(const http::request<http::empty_body>& request) {
    auto [ec] = co_await ws_.async_accept(request, use_nothrow);
    co_return !ec;
  }

  asio::awaitable<bool> send_text(std::string_view text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), use_nothrow);
    co_return !ec;
  }

  asio::awaitable<bool> receive() override {
    in_.clear();
    auto [ec, n] = co_await ws_.async_read(in_, use_nothrow);
    in_.clear();
    co_return !ec;
  }

  void on_control(std::function<void()> callback) override { control_ = std::move(callback); }

  asio::awaitable<void> close() override {
    if (!ws_.is_open()) co_return;
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal, use_nothrow);
    (void)ec;
  }

  asio::awaitable<void> close(std::uint16_t code, std::string_view reason) override {
    if (!ws_.is_open()) co_return;
    websocket::close_reason why(code);
    why.reason.assign(reason.data(), std::min(reason.size(), why.reason.max_size()));
    auto [ec] = co_await ws_.async_close(why, use_nothrow);
    (void)ec;
  }

  void abort() override { beast::close_socket(beast::get_lowest_layer(ws_)); }

 private:
  websocket::stream<FrameLimitedStream<Stream>, false> ws_;  // no permessage-deflate
  beast::flat_buffer in_;
  std::function<void()> control_;
};

template <class Stream>
asio::awaitable<void> run_session(Stream& stream, const http::request<http::empty_body>& request,
                                  const WebSocketSession& session) {
  BeastWebSocket<Stream> ws(stream);
  if (!co_await ws.accept(request)) co_return;
  co_await session(ws);
}


asio::awaitable<void> run_plain(beast::tcp_stream& stream, const http::request<http::empty_body>& request,
                                const WebSocketSession& session);
asio::awaitable<void> run_tls(beast::ssl_stream<beast::tcp_stream>& stream,
                              const http::request<http::empty_body>& request, const WebSocketSession& session);
asio::awaitable<void> run_h2(H2Tunnel& tunnel, const http::request<http::empty_body>& request,
                             const WebSocketSession& session);

}  // namespace tarvik::server::websocket_detail
