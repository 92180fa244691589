#pragma once

// The Kafka-protocol listener: accepts TCP connections, optionally under TLS, and runs one
// task per connection that drives the stream engine's request handler. Engine work and the
// credential check run on the blocking pool; waits sleep on timers and wake-up handles.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "kafka/kafka_credentials.hpp"
#include "kafka/stream_logs.hpp"
#include "http/connection_cap.hpp"
#include "access/lockout.hpp"
#include "runtime/runtime.hpp"

namespace tarvik::server {

class BlockingPool;

struct KafkaAddress {
  std::string host;
  std::int32_t port = 0;
  bool operator==(const KafkaAddress&) const = default;
};

// The host and port that Metadata and FindCoordinator answers name: the public setting split
// at its last ":" (brackets around the host dropped; a port that is no number gives the bound
// one), else the bound address with the unspecified address shown as 127.0.0.1.
KafkaAddress kafka_advertised_address(const boost::asio::ip::tcp::endpoint& bound,
                                      const std::optional<std::string>& public_text);

// "tarvik-" and the first 8 bytes of SHA-256 of the token-signing secret in lower-case hex:
// the same on every connection and after every restart.
std::string kafka_cluster_id(std::string_view token_secret);

// "a.b.c.d:port" or "[v6]:port".
std::string peer_text(const boost::asio::ip::tcp::endpoint& peer);

struct KafkaListenerParts {
  std::shared_ptr<StreamLogs> logs;
  KafkaCredentialCheck check;
  BlockingPool* pool = nullptr;
  std::shared_ptr<boost::asio::ssl::context> tls;  // every connection speaks TLS when set
  std::string cluster_id;
  ConnectionContexts connections;  // where accepted connections run
  // Where failed SASL logins are counted, per address and user name (the server's table, shared
  // with the other listeners); null: not counted.
  FailedAttempts* attempts = nullptr;
  std::shared_ptr<ConnectionCap> cap;  // none: no cap
  std::shared_ptr<AddressCap> pending_cap;  // connections of one address not logged in; none: no cap
  // For a secret this member does not know that opens a spread database homed on another
  // member: the error that names where the database runs (or that its home could not be
  // asked), asked on the blocking pool; none when no home takes it. None: no cluster.
  std::function<std::optional<std::string>(const std::string& secret)> login_elsewhere;
};

// Binds the address and spawns the accept loop on `io`; the result is the bound address. A
// bind failure is logged ("cannot listen for the Kafka protocol") and returned; the rest of
// the server goes on without the Kafka protocol.
std::expected<boost::asio::ip::tcp::endpoint, std::string> start_kafka_listener(
    boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& listen,
    const std::optional<std::string>& public_text, KafkaListenerParts parts);

}  // namespace tarvik::server
