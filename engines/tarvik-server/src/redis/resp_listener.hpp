#pragma once

// The Redis-protocol listener: a TCP listener (TLS when the protocol certificate is set) that
// runs one task per accepted connection. A connection is served only after it logged in with a
// database's connection secret; it is then bound to that database's cache for its whole life.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "http/connection_cap.hpp"
#include "access/lockout.hpp"
#include "redis/answers_in_flight.hpp"
#include "redis/cache_login.hpp"
#include "redis/database_homes.hpp"
#include "redis/open_caches.hpp"
#include "redis/script_wait_slots.hpp"
#include "runtime/runtime.hpp"

namespace tarvik::server {


struct RespContext {
  std::shared_ptr<const CacheAuthenticator> auth;
  std::shared_ptr<OpenCaches> caches;
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain TCP
  BlockingPool* blocking = nullptr;  // where credentials are resolved; null: inline
  ConnectionContexts connections;    // where accepted connections run
  // Where each database's connections run once logged in (see DatabaseHomes); set by the
  // listener when there are several contexts.
  std::shared_ptr<DatabaseHomes> homes;
  // Where failed logins are counted, per address and AUTH user name (the server's table, shared
  // with the other listeners); null: not counted.
  FailedAttempts* attempts = nullptr;
  std::shared_ptr<ConnectionCap> cap;  // none: no cap
  std::shared_ptr<AddressCap> pending_cap;  // connections of one address not logged in; none: no cap
  // For a password this member does not know that opens a spread database homed on another
  // member: the error that names where the database runs (or that its home could not be
  // asked), asked on the blocking pool; none when no home takes it. None: no cluster.
  std::function<std::optional<std::string>(const std::string& credential)> login_elsewhere;
  // Where answers of requests run off their connection's thread are counted; none: not counted.
  std::shared_ptr<AnswersInFlight> in_flight;
  // The pool threads that the listener's connections may hold waiting behind scripts.
  std::shared_ptr<ScriptWaitSlots> script_waits = std::make_shared<ScriptWaitSlots>(cache_script_waiters_on_pool);
};

// Binds synchronously and spawns the accept loop; the bound endpoint, or after a failure
// (logged as "cannot listen for the Redis protocol") the reason.
std::expected<boost::asio::ip::tcp::endpoint, std::string> start_resp_listener(boost::asio::io_context& io,
                                                                               boost::asio::ip::tcp::endpoint address,
                                                                               RespContext context);

}  // namespace tarvik::server
