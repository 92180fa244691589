#include "http/websocket_stream.hpp"

namespace tarvik::server::websocket_detail {

asio::awaitable<void> run_h2(H2Tunnel& tunnel, const http::request<http::empty_body>& request,
                             const WebSocketSession& session) {
  // The stream is open once its 200 has been sent, but the WebSocket stream only opens through
  // its handshake: it is given the HTTP/1.1 form of the request, and its 101 is dropped.
  http::request<http::empty_body> upgrade{http::verb::get, request.target(), 11};
  upgrade.set(http::field::host, request[http::field::host]);
  upgrade.set(http::field::connection, "upgrade");
  upgrade.set(http::field::upgrade, "websocket");
  upgrade.set(http::field::sec_websocket_version, "13");
  upgrade.set(http::field::sec_websocket_key, "AAAAAAAAAAAAAAAAAAAAAA==");
  BeastWebSocket<H2Tunnel> ws(tunnel);
  tunnel.drop_writes(true);
  const bool opened = co_await ws.accept(upgrade);
  tunnel.drop_writes(false);
  if (!opened) co_return;
  co_await session(ws);
}

}  // namespace tarvik::server::websocket_detail
