#pragma once

// The PostgreSQL protocol listener: one async task accepting connections, one task per
// connection for its start-up negotiation (SSLRequest, GSSENCRequest, CancelRequest, protocol
// version), the password exchange and then the session's message loop. Engine work (the key
// lookup and every statement) runs on the blocking pool, never on an I/O thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "access/lockout.hpp"
#include "http/connection_cap.hpp"
#include "runtime/runtime.hpp"
#include "wire/pg_cancel_keys.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-core/session/spread_database.hpp"
#include "http/reloading_cert.hpp"

namespace tarvik::server {

struct PgServerContext {
  std::shared_ptr<Engine> engine;
  BlockingPool* pool = nullptr;
  // How long a client may keep a transaction open without sending anything.
  std::chrono::steady_clock::duration tx_idle = std::chrono::seconds(60);
  std::int64_t statement_timeout_ms = 0;  // the sessions' default statement_timeout
  std::shared_ptr<ProtocolTls> tls;  // none: SSLRequest is answered "N"
  std::int32_t process_id = 0;
  // The sessions' cancel keys; shared by every connection of the listener.
  std::shared_ptr<PgCancelKeys> cancel_keys = std::make_shared<PgCancelKeys>();
  ConnectionContexts connections;  // where accepted connections run
  std::shared_ptr<ConnectionCap> cap;  // none: no cap
  FailedAttempts* attempts = nullptr;  // none: no lock-out
  std::shared_ptr<AddressCap> pending_cap;  // connections of one address not logged in; none: no cap
  // A database spread over the cluster and homed here: its handle, run in place of the local
  // record; null for any other name; an error refuses the session. None: no cluster.
  std::function<values::SqlResult<std::shared_ptr<core::SpreadDatabase>>(const std::string&)> spread_lookup;
  // True while this server, a cluster member, has not caught up since it started: a password
  // it does not know may be a key of a database it has not heard of yet. None: no cluster.
  std::function<bool()> catching_up;
};

// Binds and listens; the error is the system's text.
std::expected<asio::ip::tcp::acceptor, std::string> pg_bind(asio::io_context& io, const asio::ip::tcp::endpoint& addr);

// Accepts until the runtime ends; no two handlers of one connection ever run at once.
asio::awaitable<void> pg_accept_loop(asio::ip::tcp::acceptor acceptor, std::shared_ptr<const PgServerContext> ctx);

// Binds (logging "cannot listen for the Postgres protocol" and returning when it cannot), logs
// "Postgres protocol listening" and accepts.
asio::awaitable<void> pg_listener(asio::ip::tcp::endpoint addr, std::shared_ptr<const PgServerContext> ctx);

}  // namespace tarvik::server
