#include "wire/pg_listener.hpp"

#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "access/login_deadline.hpp"
#include "http/tcp_keepalive.hpp"
#include "runtime/log.hpp"
#include "tarvik-server/wire/backend.hpp"
#include "tarvik-server/wire/startup.hpp"
#include "wire/pg_session.hpp"
#include "wire/pg_stream.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

namespace {

using asio::ip::tcp;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> write_fatal(PgStream& stream, std::string_view code, std::string_view message) {
  OutputBuffer out;
  write_fatal_response(out, code, message);
  co_await stream.write_all(out);
}

asio::awaitable<void> over_tls(tcp::socket& socket, PgMessageReader& reader, const PgServerContext& ctx,
                               LoginDeadline& login) {
  asio::ssl::stream<tcp::socket&> tls(socket, ctx.tls->context);
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, use_nothrow);
  if (ec) co_return;
  TlsPgStream stream(tls);
  reader.switch_stream(stream);
  auto packet = co_await reader.next(Framing::Startup);
  if (!packet || !*packet) co_return;
  auto request = pg_read_startup((*packet)->body);
  if (!request) co_return;
  if (auto* startup = std::get_if<StartupMessage>(&*request)) {
    co_await pg_session(stream, reader, *startup, ctx, &login);
    co_return;
  }
  if (auto* cancel = std::get_if<CancelRequest>(&*request)) {
    ctx.cancel_keys->cancel({cancel->process_id, cancel->secret});
    co_return;
  }
  co_await write_fatal(stream, sqlstate::protocol_violation, "expected a startup message");
}

// `place` is the connection's place under the listener's cap, held as long as the coroutine runs.
// `pending`, its place among its address's connections that have not logged in, goes back at
// the login.
asio::awaitable<void> pg_connection(tcp::socket socket, std::shared_ptr<const PgServerContext> ctx,
                                    [[maybe_unused]] std::shared_ptr<void> place, std::shared_ptr<void> pending) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  probe_idle_peer(socket);
  PlainPgStream plain(socket);
  PgMessageReader reader(plain);
  // The TLS handshake, the start-up and the password all fall within the login time.
  LoginDeadline login(socket.get_executor(), [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  login.hold(std::move(pending));
  for (;;) {
    auto packet = co_await reader.next(Framing::Startup);
    if (!packet || !*packet) co_return;
    auto request = pg_read_startup((*packet)->body);
    if (!request) co_return;
    if (std::holds_alternative<SslRequest>(*request) && ctx->tls) {
      if (co_await plain.write_all(std::string_view(&kSslAccepted, 1))) co_return;
      // Bytes that came before the handshake were never protected by it; taking them as the
      // first bytes of the TLS session would let a man in the middle inject them.
      if (reader.has_buffered()) co_return;
      co_await over_tls(socket, reader, *ctx, login);
      co_return;
    }
    if (std::holds_alternative<SslRequest>(*request) || std::holds_alternative<GssEncRequest>(*request)) {
      if (co_await plain.write_all(std::string_view(&kSslRefused, 1))) co_return;
      continue;
    }
    // A cancel gets no answer either way; the connection that carried it just ends.
    if (auto* cancel = std::get_if<CancelRequest>(&*request)) {
      ctx->cancel_keys->cancel({cancel->process_id, cancel->secret});
      co_return;
    }
    if (auto* bad = std::get_if<UnsupportedProtocol>(&*request)) {
      co_await write_fatal(plain, sqlstate::protocol_violation, bad->message());
      co_return;
    }
    // A listener with a certificate takes passwords only over TLS.
    if (ctx->tls) {
      co_await write_fatal(plain, sqlstate::invalid_authorization_specification, "this server takes passwords only over TLS: connect with sslmode=require");
      co_return;
    }
    co_await pg_session(plain, reader, std::get<StartupMessage>(*request), *ctx, &login);
    co_return;
  }
}

// A connection refused at a cap is answered after its first packet rather than at once: a
// client that opens with SSLRequest (libpq's default sslmode=prefer) takes an ErrorResponse in
// place of the one-byte answer as a failed TLS exchange and shows only that, not the reason.
// The request is answered "N" (a refused connection gets no TLS), the start-up packet that
// follows is read whole, and then the error goes. A client that sends nothing within the limit
// still gets it. Only so many refusals wait at once, so that a flood past the cap holds few
// descriptors beyond it; past them a refusal is written at the accept, as before.
constexpr std::chrono::seconds refusal_read_limit{2};
constexpr std::size_t refusals_read_at_once = 64;

asio::awaitable<void> refuse_after_first_packet(tcp::socket socket, std::shared_ptr<const PgServerContext> ctx,
                                                OutputBuffer refusal, [[maybe_unused]] std::shared_ptr<void> slot) {
  PlainPgStream plain(socket);
  PgMessageReader reader(plain);
  {
    LoginDeadline deadline(socket.get_executor(), [&plain] { plain.cancel(); }, refusal_read_limit);
    // An SSLRequest and a GSSENCRequest may each come once before the start-up packet.
    for (int asked = 0; asked < 3; ++asked) {
      auto packet = co_await reader.next(Framing::Startup);
      if (!packet || !*packet) break;
      auto request = pg_read_startup((*packet)->body);
      if (!request) break;
      if (std::holds_alternative<SslRequest>(*request) || std::holds_alternative<GssEncRequest>(*request)) {
        if (co_await plain.write_all(std::string_view(&kSslRefused, 1))) co_return;
        continue;
      }
      // A cancel needs no session: it is carried out, and gets no answer either way.
      if (auto* cancel = std::get_if<CancelRequest>(&*request)) {
        ctx->cancel_keys->cancel({cancel->process_id, cancel->secret});
        co_return;
      }
      break;
    }
  }
  refuse_connection(socket, refusal);
}

}  // namespace

std::uint64_t PgSessionStop::watch(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_++;
  waiters_.emplace(id, std::move(wake));
  return id;
}

void PgSessionStop::unwatch(std::uint64_t id) {
  std::lock_guard lock(mu_);
  waiters_.erase(id);
}

void PgSessionStop::stop() {
  stopping_.store(true);
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, wake] : waiters_) wakes.push_back(wake);
  }
  for (auto& wake : wakes) wake();
}

std::expected<tcp::acceptor, std::string> pg_bind(asio::io_context& io, const tcp::endpoint& addr) {
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(addr.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(addr, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return acceptor;
}

asio::awaitable<void> pg_accept_loop(tcp::acceptor acceptor, std::shared_ptr<const PgServerContext> ctx) {
  auto ex = co_await asio::this_coro::executor;
  const auto refusals = std::make_shared<ConnectionCap>(refusals_read_at_once);
  for (;;) {
    // Each connection on one thread or a strand of its own: its idle timer and its reads never
    // run at once.
    tcp::socket socket(ctx->connections.connection_executor(acceptor.get_executor()));
    auto [ec] = co_await acceptor.async_accept(socket, use_nothrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      log_warn("tarvik::wire", "accept failed", {{"error", ec.message()}});
      co_await pause_after_failed_accept(ex);
      continue;
    }
    auto refuse = [&](std::string_view message) {
      OutputBuffer refusal;
      write_fatal_response(refusal, sqlstate::too_many_connections, message);
      auto slot = refusals->take();
      if (!slot) return refuse_connection(socket, refusal);
      auto strand = socket.get_executor();
      asio::co_spawn(strand, refuse_after_first_packet(std::move(socket), ctx, std::move(refusal), std::move(slot)),
                     [](std::exception_ptr) {});
    };
    std::shared_ptr<void> place;
    if (ctx->cap && !(place = ctx->cap->take())) {
      refuse("sorry, too many clients already");
      continue;
    }
    std::shared_ptr<void> pending;
    if (ctx->pending_cap) {
      boost::system::error_code peer_ec;
      auto peer = socket.remote_endpoint(peer_ec);
      if (peer_ec || !(pending = ctx->pending_cap->take(endpoint_address(peer)))) {
        refuse(too_many_pending_text);
        continue;
      }
    }
    auto strand = socket.get_executor();
    asio::co_spawn(strand, pg_connection(std::move(socket), ctx, std::move(place), std::move(pending)),
                   [](std::exception_ptr) {});
  }
}

}  // namespace tarvik::server
