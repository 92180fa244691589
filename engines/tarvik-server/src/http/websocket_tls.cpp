/*
 * Hands a WebSocket session on a TLS stream to run_session; Beast's websocket/ssl.hpp brings the
 * teardown that WebSocket over SSL needs.
 */
#include <boost/beast/websocket/ssl.hpp>

#include "http/websocket_stream.hpp"

namespace tarvik::server::websocket_detail {

asio::awaitable<void> run_tls(beast::ssl_stream<beast::tcp_stream>& stream,
                              const http::request<http::empty_body>& request, const WebSocketSession& session) {
  co_await run_session(stream, request, session);
}

}  // namespace tarvik::server::websocket_detail
