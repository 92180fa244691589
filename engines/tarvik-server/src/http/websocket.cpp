/*
 * Checks WebSocket upgrade requests, prepares the takeover of their connection, and scans incoming
 * frame headers for oversized payloads. websocket_refusal judges the request; websocket_upgrade
 * then stores one coroutine for each kind of transport in the request, and the session starts when
 * one of them is run. FrameScanner works later, on the raw bytes of the open connection, and
 * carries its position from one read to the next.
 */
#include "http/websocket.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include <boost/beast/core/string.hpp>

#include "runtime/text.hpp"
#include "http/websocket_stream.hpp"

namespace tarvik::server {
namespace beast = boost::beast;

// Alternates between collecting a header in head_ and skipping the payload it announced. Both
// states survive the call, so a header or payload may be split across reads at any byte. Once a
// frame is refused the rest of the input is ignored, and later calls return false as well.
bool FrameScanner::feed(const std::uint8_t* p, std::size_t n) {
  while (n > 0 && !refused_) {
    if (payload_left_ > 0) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, n));
      payload_left_ -= take;
      p += take;
      n -= take;
      continue;
    }
    head_[head_len_++] = *p++;
    --n;
    if (head_len_ < 2) continue;
    const std::uint8_t len7 = head_[1] & 0x7f;
    const std::size_t extended = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    // A masked frame of 200 bytes has len7 = 126 and needs 2 + 2 + 4 = 8 header bytes. The largest
    // header is 2 + 8 + 4 = 14, the size of head_.
    const std::size_t need = 2 + extended + ((head_[1] & 0x80) ? 4 : 0);
    if (head_len_ < need) continue;
    std::uint64_t length = len7;
    if (extended) {
      length = 0;
      // The extended length is big-endian: bytes 0x00 0xC8 give 0 << 8 | 200 = 200.
      for (std::size_t i = 0; i < extended; ++i) length = length << 8 | head_[2 + i];
    }
    head_len_ = 0;
    if (length > limit_) refused_ = true;
    payload_left_ = length;
  }
  return !refused_;
}

http::fields websocket_credential_headers(const http::fields& headers, std::optional<std::string_view> token) {
  http::fields out = headers;
  const bool valid = token && std::ranges::none_of(*token, [](char ch) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters
    // without this cast.
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
  if (valid) out.set(http::field::authorization, "Bearer " + std::string(*token));
  return out;
}

namespace {

Reply plain_refusal(http::status status, std::string text) {
  Reply r = text_reply(status, std::move(text));
  if (status == http::status::upgrade_required) r.msg.set(http::field::sec_websocket_version, "13");
  return r;
}

// Compares whole list items without regard to case: "keep-alive, Upgrade" names "upgrade", while
// "upgraded" does not.
bool names_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = trim_ascii_space(list.substr(0, comma));
    if (beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// A key is the Base64 text of 16 bytes: 22 characters of the alphabet and "==".
bool valid_key(std::string_view key) {
  key = trim_ascii_space(key);
  if (key.size() != 24 || !key.ends_with("==")) return false;
  return std::all_of(key.begin(), key.end() - 2,
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; });
}

}  // namespace

std::optional<Reply> websocket_refusal(const Request& request) {
  // Over HTTP/2 the extended CONNECT itself asks for the WebSocket: no upgrade headers and no
  // key, since there is no 101 to prove that the server read the request.
  if (!request.h2_websocket) {
    if (request.method != http::verb::get)
      return plain_refusal(http::status::bad_request, "a WebSocket upgrade is a GET request");
    auto connection = request.header("connection");
    auto upgrade = request.header("upgrade");
    if (!connection || !names_token(*connection, "upgrade") || !upgrade || !names_token(*upgrade, "websocket"))
      return plain_refusal(http::status::upgrade_required, "this endpoint speaks WebSocket only");
  }
  auto version = request.header("sec-websocket-version");
  if (!version || trim_ascii_space(*version) != "13")
    return plain_refusal(http::status::upgrade_required, "WebSocket version 13 is required");
  // The version check above applies to both transports; the key check below is for HTTP/1.1 only.
  if (request.h2_websocket) return std::nullopt;
  auto key = request.header("sec-websocket-key");
  if (!key || !valid_key(*key)) return plain_refusal(http::status::bad_request, "missing or bad sec-websocket-key");
  return std::nullopt;
}

Reply websocket_upgrade(Request& request, WebSocketSession session) {
  // The takeover runs after this function has returned, so it gets its own copy of the request
  // line and headers, shared by the three coroutines.
  auto head = std::make_shared<http::request<http::empty_body>>();
  head->method(request.method);
  head->target(request.target);
  head->version(11);
  // insert keeps repeated fields as separate entries, where set would leave only the last one.
  for (const auto& field : request.headers) head->insert(field.name_string(), field.value());
  auto shared_session = std::make_shared<WebSocketSession>(std::move(session));

  auto takeover = std::make_shared<ConnectionTakeover>();
  // A coroutine lambda reads its captures through the lambda object, so the takeover must stay
  // alive until the coroutine it started has finished.
  takeover->plain = [head, shared_session](beast::tcp_stream& stream) -> asio::awaitable<void> {
    co_await websocket_detail::run_plain(stream, *head, *shared_session);
  };
  takeover->tls = [head, shared_session](beast::ssl_stream<beast::tcp_stream>& stream) -> asio::awaitable<void> {
    co_await websocket_detail::run_tls(stream, *head, *shared_session);
  };
  takeover->h2 = [head, shared_session](H2Tunnel& tunnel) -> asio::awaitable<void> {
    co_await websocket_detail::run_h2(tunnel, *head, *shared_session);
  };
  request.takeover = std::move(takeover);
  Reply reply;
  reply.msg.result(request.h2_websocket ? http::status::ok : http::status::switching_protocols);
  return reply;
}

}  // namespace tarvik::server
