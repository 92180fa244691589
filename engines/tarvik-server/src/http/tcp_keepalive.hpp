#pragma once

// Every client connection a listener accepts asks the kernel to probe its peer while the
// connection is idle. A client whose machine or network went away sends no FIN or RST: without
// probes, a session that waits for its client's next request (an idle PostgreSQL session, a
// cache subscriber, a Kafka connection between fetches, a WebSocket with nothing to push) would
// hold its place under the listener's cap, and what it holds, for as long as the server runs.

#include <boost/asio/ip/tcp.hpp>

namespace tarvik::server {

// Quiet time before the first probe, the time between probes, and how many unanswered probes
// end the connection: a peer gone silent is noticed about a minute after its last packet.
inline constexpr int keepalive_idle_seconds = 30;
inline constexpr int keepalive_interval_seconds = 10;
inline constexpr int keepalive_probes = 3;

// Turns the probes on for an accepted connection; a socket that refuses an option keeps the
// system's defaults for it.
void probe_idle_peer(boost::asio::ip::tcp::socket& socket);

}  // namespace tarvik::server
