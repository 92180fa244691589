#pragma once

// WebSocket connections over the HTTP front. A handler checks the upgrade request first
// (`websocket_refusal`, before it looks at any credential), then answers with
// `websocket_upgrade`: the server hands the connection over, the handshake completes and the
// session runs on the connection until either side ends it. Over HTTP/2 the request is an
// extended CONNECT, answered 200, and the session runs on its stream alone.
//
// From the client the layer accepts messages of at most 64 MiB and frames of at most 16 MiB;
// a larger message is refused with close code 1009, a larger frame ends the connection as
// soon as its header arrives, before its payload is read. Pings are answered by the layer; the
// server sends none of its own and has no idle timeout.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/http.hpp"

namespace tarvik::server {

inline constexpr std::uint64_t websocket_message_limit = 64ull << 20;
inline constexpr std::uint64_t websocket_frame_limit = 16ull << 20;

// An upgraded connection as a session sees it. One receive and one send (or close) may be in
// flight at once, on the connection's own executor.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // One text message; false when the connection failed.
  virtual asio::awaitable<bool> send_text(std::string_view text) = 0;
  // Waits for the client's next message, whose content is dropped; false once the client
  // closed, the connection ended or a read failed.
  virtual asio::awaitable<bool> receive() = 0;
  // Called for every control frame (ping, pong, close) that arrives during a receive.
  virtual void on_control(std::function<void()> callback) = 0;
  // Sends a normal close and waits for it to go out.
  virtual asio::awaitable<void> close() = 0;
  // Sends a close with that code (4000 to 4999 are the application's own) and reason, cut to
  // the 123 bytes a close frame holds, and waits for it to go out.
  virtual asio::awaitable<void> close(std::uint16_t code, std::string_view reason) = 0;
  // Ends the connection at once; a receive in flight ends with false.
  virtual void abort() = 0;
};

// Runs once the handshake has completed; the connection ends when it returns, so it must not
// leave a receive or send of its own running.
using WebSocketSession = std::function<asio::awaitable<void>(WebSocket&)>;

// None when the request may be upgraded (GET, "connection" naming upgrade, "upgrade"
// websocket, "sec-websocket-version" 13, a "sec-websocket-key" of 16 bytes in Base64; over
// HTTP/2 an extended CONNECT with "sec-websocket-version" 13); else the refusal to answer it with.
std::optional<Reply> websocket_refusal(const Request& request);

// Browsers cannot set headers on a WebSocket, so a "token" query value stands in for the
// Authorization header and wins over one the request carries; a token that is no valid header
// value (a control character other than tab) is ignored.
http::fields websocket_credential_headers(const http::fields& headers, std::optional<std::string_view> token);

// Leaves the takeover in the request that completes the handshake on the connection and runs
// the session there; the reply is the 101 that the request log shows.
Reply websocket_upgrade(Request& request, WebSocketSession session);

// Sees the client's frame headers as their bytes pass and says when one announces a payload
// over the limit.
class FrameScanner {
 public:
  explicit FrameScanner(std::uint64_t limit) : limit_(limit) {}
  // False once a frame over the limit has been announced.
  bool feed(const std::uint8_t* bytes, std::size_t n);

 private:
  std::uint64_t limit_;
  std::uint64_t payload_left_ = 0;
  std::uint8_t head_[14] = {};
  std::size_t head_len_ = 0;
  bool refused_ = false;
};

}  // namespace tarvik::server
