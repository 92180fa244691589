/*
 * Binds a socket, accepts Kafka connections and runs one coroutine for each, over plain TCP or
 * TLS. An accepted socket first needs its places under the caps, then kafka_connection_task arms
 * the login deadline and calls drive. There the hooks are built through which the stream engine's
 * connection checks credentials, looks at the login again and runs its work on the blocking pool.
 * The settings are gathered in one Shared object before the accept loop starts and are only read
 * afterwards.
 */
#include "kafka/kafka_listener.hpp"

#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "access/crypto.hpp"
#include "http/tcp_keepalive.hpp"
#include "runtime/log.hpp"
#include "access/login_deadline.hpp"
#include "access/login_recheck.hpp"
#include "runtime/runtime.hpp"
#include "tarvik-stream/kafka/connection.hpp"

namespace tarvik::server {
namespace {

using tcp = asio::ip::tcp;

// Takes one leading plus and then nothing but a number: "+9092" gives 9092, while "++9092", "90x"
// and an empty text give none.
std::optional<std::int32_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Filled once in start_kafka_listener, then held as const by the accept loop and by every
// connection task, so it lives as long as the last of them.
struct Shared {
  KafkaListenerParts parts;
  KafkaAddress advertised;
};

// `elsewhere` is set when the secret opens a spread database homed on another member: the client
// is refused with where to connect, and the attempt is not counted.
stream::StreamResult<stream::BoundLog> check_secret(const Shared& shared, const std::string& secret,
                                                    bool* elsewhere = nullptr) {
  const auto refused = [] {
    return std::unexpected(stream::StreamError(stream::StreamError::Kind::SASL_AUTHENTICATION_FAILED));
  };
  // A listener without a check function refuses the secret here, unless another member takes it
  // below.
  auto database = shared.parts.check ? shared.parts.check(secret) : std::nullopt;
  // The check's empty result does not say why it refused, so the secret's characters are tested
  // again before another member is asked about it.
  if (!database && shared.parts.login_elsewhere && plausible_secret(secret))
    if (auto there = shared.parts.login_elsewhere(secret)) {
      // The error kind is the same as for a wrong secret; this flag is what lets check_counted
      // tell the two apart.
      if (elsewhere) *elsewhere = true;
      return std::unexpected(stream::StreamError(stream::StreamError::Kind::SASL_AUTHENTICATION_FAILED, *there));
    }
  if (!database) return refused();
  auto log = shared.parts.logs->log_for(*database);
  if (!log) {
    // The secret was right: the client is told that the server failed, not that its secret is
    // wrong, and the attempt is not counted against its address.
    log_warn("tarvik::stream", "the stream log cannot be opened", {{"database", *database}, {"error", log.error()}});
    return std::unexpected(stream::StreamError(stream::StreamError::Kind::UNKNOWN_SERVER_ERROR, log.error()));
  }
  // The log comes first and the database name second; drive reads the name back as bound->second.
  return stream::BoundLog{std::move(*log), std::move(*database)};
}

// Failed logins count per address and SASL user name (the database a client names): a
// locked-out address is refused for that name without its secret being looked at, and told that
// it is locked out; its logins under other names go on.
stream::StreamResult<stream::BoundLog> check_counted(const Shared& shared, const std::string& user,
                                                     const std::string& secret, const std::string& address) {
  FailedAttempts* attempts = shared.parts.attempts;
  if (!attempts) return check_secret(shared, secret);
  const std::string key = login_lockout_key("kafka", address, user);
  // Once begin_login has let the attempt in, its outcome is reported below under the same key.
  if (!attempts->begin_login(key))
    return std::unexpected(
        stream::StreamError(stream::StreamError::Kind::SASL_AUTHENTICATION_FAILED, too_many_attempts_note().message));
  bool elsewhere = false;
  auto bound = check_secret(shared, secret, &elsewhere);
  // A log that would not open and a database homed elsewhere are reported as accepted too, since
  // the secret was not wrong in either case. Only a plain authentication failure goes down as
  // refused.
  if (bound || elsewhere || bound.error().kind() != stream::StreamError::Kind::SASL_AUTHENTICATION_FAILED)
    attempts->login_accepted(key);
  else
    attempts->login_refused(key);
  return bound;
}

// Serves both the bare socket and the TLS stream. The stream and the deadline belong to the
// caller's coroutine frame, which awaits this one to its end, so references to them stay valid
// throughout.
template <class Stream>
asio::awaitable<void> drive(Stream& stream, std::shared_ptr<const Shared> shared, std::string peer,
                            LoginDeadline& deadline) {
  const std::string address = peer_address(peer);
  stream::KafkaSession session(peer, shared->advertised.host, shared->advertised.port, shared->parts.cluster_id);
  BlockingPool* pool = shared->parts.pool;
  stream::KafkaConnectionHooks hooks;
  // The closures handed to the pool are named first: g++ 12 destroys a temporary closure with
  // owning captures twice when it stands inside a co_await expression.
  LoginDeadline* login = &deadline;
  // The secret of the connection's last login and the database it gave, looked at again while
  // the connection lasts.
  struct Login {
    std::string secret;
    std::string database;
    LoginRecheck recheck;
  };
  // Shared by the login hooks and empty until a login succeeds. A later successful login replaces
  // the entry; a failed one leaves it as it was.
  auto logged_in = std::make_shared<std::optional<Login>>();
  hooks.check_credentials = [shared, pool, address, login, logged_in](
                                std::string user, std::string secret) -> asio::awaitable<stream::StreamResult<stream::BoundLog>> {
    // Starts as a refusal only because the result needs some value before one of the two branches
    // assigns it.
    stream::StreamResult<stream::BoundLog> bound =
        std::unexpected(stream::StreamError(stream::StreamError::Kind::SASL_AUTHENTICATION_FAILED));
    // Copied now because the pool closure below takes the secret by move, and the later looks at
    // the login need it again.
    std::string kept = secret;
    if (!pool) {
      bound = check_counted(*shared, user, secret, address);
    } else {
      auto check = [shared, user = std::move(user), secret = std::move(secret), address] {
        return check_counted(*shared, user, secret, address);
      };
      bound = co_await on_blocking_pool(*pool, std::move(check));
    }
    if (bound) {
      // Only a successful login stops the clock; after a refused one the connection still has to
      // log in within the time it was given at the start.
      login->disarm();
      logged_in->emplace(Login{std::move(kept), bound->second, LoginRecheck()});
    }
    co_return bound;
  };
  // Before the first login there is nothing to look at again, so no look is due and
  // next_login_look answers with the farthest time point.
  hooks.login_look_due = [logged_in] { return *logged_in && (*logged_in)->recheck.due(); };
  hooks.still_logged_in = [shared, pool, logged_in]() -> asio::awaitable<bool> {
    // Calls the check directly and not check_counted, so a repeated look never touches the table
    // of failed attempts. The secret must still give the same database as at login; none or
    // another name yields false. It reads the stored login without testing for it, so it may run
    // only after a login succeeded.
    auto look = [shared, logged_in] {
      auto database = shared->parts.check ? shared->parts.check((*logged_in)->secret) : std::nullopt;
      return database && *database == (*logged_in)->database;
    };
    if (!pool) co_return look();
    co_return co_await on_blocking_pool(*pool, std::move(look));
  };
  hooks.next_login_look = [logged_in] {
    return *logged_in ? (*logged_in)->recheck.next_look() : std::chrono::steady_clock::time_point::max();
  };
  // Returned as a shared_ptr to void, so the connection can hold the watch, and end it by letting
  // go, without knowing its type.
  hooks.watch_access = [](std::function<void()> wake) -> std::shared_ptr<void> {
    return std::make_shared<AccessWatch>(std::move(wake));
  };
  hooks.refused = [peer](const std::string& reason) {
    log_warn("tarvik::stream", reason, {{"peer", peer}});
  };
  // Without a pool this hook stays unset, and the credential checks above run directly on the
  // connection's own executor.
  if (pool)
    hooks.run = [pool](std::function<stream::KafkaOutcome()> work) -> asio::awaitable<stream::KafkaOutcome> {
      // A coroutine lambda reads its captures from the closure object and not from its own frame,
      // so the hooks must stay alive until the awaited call has finished.
      co_return co_await on_blocking_pool(*pool, std::move(work));
    };
  auto connection = stream::kafka_connection(stream, session, std::move(hooks));
  co_await std::move(connection);
}

// `pending`, the connection's place among its address's connections that have not logged in,
// goes back at the login.
asio::awaitable<void> kafka_connection_task(tcp::socket socket, std::shared_ptr<const Shared> shared,
                                            std::shared_ptr<void> pending) {
  boost::system::error_code ec;
  // A failure here is ignored: the same ec is overwritten by remote_endpoint, and only that result
  // decides whether the connection goes on.
  socket.set_option(tcp::no_delay(true), ec);
  probe_idle_peer(socket);
  auto peer = socket.remote_endpoint(ec);
  if (ec) co_return;
  std::string peer_name = peer_text(peer);
  // Until it has logged in, the connection is closed when the login time runs out.
  auto ex = socket.get_executor();
  if (!shared->parts.tls) {
    // Closing the socket makes its pending reads and writes end with an error, which lets drive
    // finish. The closure refers to the socket, and the deadline, being a local, is destroyed
    // before the parameter it refers to.
    LoginDeadline deadline(ex, [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    deadline.hold(std::move(pending));
    auto plain = drive(socket, shared, std::move(peer_name), deadline);
    co_await std::move(plain);
    co_return;
  }
  asio::ssl::stream<tcp::socket> tls(std::move(socket), *shared->parts.tls);
  // Armed before the handshake, so a client that connects and never completes it is closed as
  // well. It closes the TCP socket underneath at once, as a TLS shutdown would have to wait for
  // the peer. Declared after the stream, it is destroyed before it.
  LoginDeadline deadline(ex, [&tls] {
    boost::system::error_code ignored;
    tls.lowest_layer().close(ignored);
  });
  deadline.hold(std::move(pending));
  co_await tls.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  auto secured = drive(tls, shared, std::move(peer_name), deadline);
  co_await std::move(secured);
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const Shared> shared) {
  for (;;) {
    boost::system::error_code ec;
    // Asked anew for each connection: the accepted socket is tied to this executor, while the
    // accept loop stays on the acceptor's own.
    auto home = shared->parts.connections.connection_executor(acceptor.get_executor());
    tcp::socket socket = co_await acceptor.async_accept(home, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // An aborted accept or a closed acceptor ends the loop. Any other error, such as running out
      // of file descriptors, is followed by a pause, because retrying at once would spin.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      co_await pause_after_failed_accept(acceptor.get_executor());
      continue;
    }
    // The Kafka protocol has no answer for a connection it will not serve: it is closed.
    std::shared_ptr<void> place;
    // An empty result from take means that the cap is reached. The place is a local, so a refusal
    // further down gives it back at the next turn of the loop.
    if (shared->parts.cap && !(place = shared->parts.cap->take())) {
      refuse_connection(socket, {});
      continue;
    }
    std::shared_ptr<void> pending;
    if (shared->parts.pending_cap) {
      auto peer = socket.remote_endpoint(ec);
      // The cap counts by address, so a socket whose peer can no longer be named is refused too.
      if (ec || !(pending = shared->parts.pending_cap->take(endpoint_address(peer)))) {
        refuse_connection(socket, {});
        continue;
      }
    }
    // Fetched before the socket is moved: inside one call the order in which arguments are
    // evaluated is not fixed, and a moved-from socket must not be asked.
    auto ex = socket.get_executor();
    // The completion handler owns the place under the cap, so it is returned when the task ends,
    // whether normally or by an exception. The handler drops that exception, which keeps one
    // connection's failure from reaching the others.
    asio::co_spawn(ex, kafka_connection_task(std::move(socket), shared, std::move(pending)),
                   [place = std::move(place)](std::exception_ptr) {});
  }
}

}  // namespace

KafkaAddress kafka_advertised_address(const tcp::endpoint& bound, const std::optional<std::string>& public_text) {
  const std::int32_t bound_port = bound.port();
  if (public_text) {
    std::string_view text = *public_text;
    // The last colon is taken because an IPv6 host has colons of its own: "[::1]:9094" gives host
    // ::1 and port 9094, and "broker" alone keeps the bound port.
    auto colon = text.rfind(':');
    std::string_view host = colon == std::string_view::npos ? text : text.substr(0, colon);
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    std::int32_t port = bound_port;
    if (colon != std::string_view::npos) port = parse_port(text.substr(colon + 1)).value_or(bound_port);
    return {std::string(host), port};
  }
  const auto address = bound.address();
  // The unspecified address means every interface and is nothing a client could be told to connect
  // to.
  if (address.is_unspecified()) return {"127.0.0.1", bound_port};
  return {address.to_string(), bound_port};
}

std::string kafka_cluster_id(std::string_view token_secret) {
  static constexpr char hex[] = "0123456789abcdef";
  Digest d = sha256(token_secret);
  std::string id = "tarvik-";
  // Each byte gives two digits, the high half first, so 0xa3 becomes "a3"; eight bytes make 16
  // digits and an id of 23 characters.
  for (std::size_t i = 0; i < 8; ++i) {
    id += hex[d[i] >> 4];
    id += hex[d[i] & 15];
  }
  return id;
}

std::string peer_text(const tcp::endpoint& peer) {
  // The brackets keep the colons of the address apart from the one before the port.
  if (peer.address().is_v6()) return "[" + peer.address().to_string() + "]:" + std::to_string(peer.port());
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

std::expected<tcp::endpoint, std::string> start_kafka_listener(asio::io_context& io, const tcp::endpoint& listen,
                                                               const std::optional<std::string>& public_text,
                                                               KafkaListenerParts parts) {
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  // Each step runs only while ec is clear, so the error reported is that of the first step that
  // failed. The reuse option has to be set before bind to have an effect on it.
  acceptor.open(listen.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(listen, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log_error("tarvik::stream", "cannot listen for the Kafka protocol",
              {{"addr", peer_text(listen)}, {"error", ec.message()}});
    return std::unexpected(ec.message());
  }
  // Asked of the socket because a listen port of 0 lets the system choose one, and clients must be
  // told the real port.
  tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) bound = listen;
  log_info("tarvik::stream", "Kafka protocol (Orrindel) listening",
           {{"addr", peer_text(bound)}, {"tls", parts.tls != nullptr}});
  auto shared = std::make_shared<Shared>();
  shared->advertised = kafka_advertised_address(bound, public_text);
  // The parts are moved only now, after the log line above has read parts.tls.
  shared->parts = std::move(parts);
  asio::co_spawn(io, accept_loop(std::move(acceptor), std::move(shared)), asio::detached);
  return bound;
}

}  // namespace tarvik::server
