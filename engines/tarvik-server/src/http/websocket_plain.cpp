/*
 * Compiles the session template for unencrypted TCP: the handshake runs first, and a failed one
 * skips the session.
 */
#include "http/websocket_stream.hpp"

namespace tarvik::server::websocket_detail {

asio::awaitable<void> run_plain(beast::tcp_stream& stream, const http::request<http::empty_body>& request,
                                const WebSocketSession& session) {
  co_await run_session(stream, request, session);
}

}  // namespace tarvik::server::websocket_detail
