/*
 * Turns on TCP keep-alive for one accepted socket, then sets its timings through the native
 * descriptor.
 */
#include "http/tcp_keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tarvik::server {

void probe_idle_peer(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(boost::asio::socket_base::keep_alive(true), ec);
  // The timings mean nothing without keep-alive itself. Below, each option is set independently,
  // so one refusal leaves the others in force.
  if (ec) return;
  const int fd = socket.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_idle_seconds, sizeof keepalive_idle_seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_interval_seconds, sizeof keepalive_interval_seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepalive_probes, sizeof keepalive_probes);
}

}  // namespace tarvik::server
