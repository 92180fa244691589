#pragma once

// The PostgreSQL protocol listener: one async task accepting connections, one task per
// connection for its start-up negotiation (SSLRequest, GSSENCRequest, CancelRequest, protocol
// version), the password exchange and then the session's message loop. Engine work (the key
// lookup and every statement) runs on the blocking pool, never on an I/O thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// The stop of a server's PostgreSQL sessions. A session that holds a transaction keeps the
// store's writer slot, which queued writes wait for, and the blocking pool's threads that wait
// for those writes keep a stopping process from ending; so once stopped, every session that
// holds a transaction or runs a statement rolls back and ends, telling its client why.
class PgSessionStop {
 public:
  bool stopping() const { return stopping_.load(); }
  // A session counts as busy while it runs a statement or holds a transaction.
  void busy(bool on) {
    if (on) busy_.fetch_add(1);
    else busy_.fetch_sub(1);
  }
  std::size_t busy_sessions() const { return busy_.load(); }
  // Registers the wake-up of a session that waits for its client inside a transaction; the
  // session looks at `stopping` after registering, so no stop goes unseen.
  std::uint64_t watch(std::function<void()> wake);
  void unwatch(std::uint64_t id);
  // Sets `stopping` and wakes every registered session.
  void stop();

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> busy_{0};
  std::mutex mu_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::function<void()>> waiters_;
};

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
  // For a database spread over the cluster and homed on another member: the home's answer to a
  // password this member does not know (the error the login ends with), asked on the blocking
  // pool; none for any other name. None: no cluster.
  std::function<std::optional<values::SqlError>(const std::string& database, const std::string& credential)> home_login;
  std::shared_ptr<PgSessionStop> stop;  // none: sessions are never asked to stop
};

// Binds and listens; the error is the system's text.
std::expected<asio::ip::tcp::acceptor, std::string> pg_bind(asio::io_context& io, const asio::ip::tcp::endpoint& addr);

// Accepts until the runtime ends; no two handlers of one connection ever run at once.
asio::awaitable<void> pg_accept_loop(asio::ip::tcp::acceptor acceptor, std::shared_ptr<const PgServerContext> ctx);

}  // namespace tarvik::server
