#pragma once

// HTTP/2 on the HTTP listener: chosen by ALPN ("h2") over TLS, or by its connection preface
// over plain TCP (prior knowledge). Each stream becomes a Request for the same service, with
// the same router limits and refusals as HTTP/1.1, and its Reply goes back on that stream.

#include <atomic>
#include <optional>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "http/http.hpp"

namespace tarvik::server {

// The bytes every HTTP/2 connection opens with.
inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// What the connection's owner shares with the session: whether the server is stopping (the
// session then takes no new streams and ends once the open ones are answered) and whether any
// stream is open (a stopping server closes idle connections at once).
struct Http2Connection {
  const std::atomic<bool>& stopping;
  bool& busy;
};

// Serves the connection until the client ends it, it stays idle past the header time limit, or
// the server stops. `buffer` holds what was already read of it.
template <class Stream>
asio::awaitable<void> serve_http2(Stream& stream, boost::beast::flat_buffer& buffer, const Service& service,
                                  const Router& router, std::optional<tcp::endpoint> peer, Http2Connection conn);

extern template asio::awaitable<void> serve_http2(boost::beast::tcp_stream&, boost::beast::flat_buffer&,
                                                  const Service&, const Router&, std::optional<tcp::endpoint>,
                                                  Http2Connection);
extern template asio::awaitable<void> serve_http2(boost::beast::ssl_stream<boost::beast::tcp_stream>&,
                                                  boost::beast::flat_buffer&, const Service&, const Router&,
                                                  std::optional<tcp::endpoint>, Http2Connection);

}  // namespace tarvik::server
