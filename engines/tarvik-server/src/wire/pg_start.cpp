/*
 * Gathers what every Postgres session needs from the server state into one shared context, binds
 * the listening address and hands both to the accept loop. The result of the bind goes back into
 * the state, as the bound address or as the error text. In a cluster the context also gets
 * callbacks that reach back into the state through weak pointers.
 */
#include "wire/pg_start.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>

#include "runtime/app_state.hpp"
#include "runtime/longest_wait.hpp"
#include "runtime/log.hpp"
#include "wire/pg_listener.hpp"
#include "runtime/runtime.hpp"
#include "spread/home_login.hpp"
#include "spread/spread_lookup.hpp"
#include "access/lockout.hpp"

namespace tarvik::server {

using boost::asio::ip::tcp;

void start_pg_listener(asio::io_context& io, AppState& state, std::shared_ptr<ProtocolTls> tls) {
  // Without an address, an engine or a blocking pool this returns before it touches the state.
  if (!state.pg_listen || !state.engine || !state.blocking) return;
  auto ctx = std::make_shared<PgServerContext>();
  ctx->engine = state.engine;
  ctx->pool = state.blocking;
  ctx->tx_idle = std::min(state.tx_idle, longest_wait);
  ctx->statement_timeout_ms = state.statement_timeout_ms;
  ctx->tls = std::move(tls);
  ctx->process_id = static_cast<std::int32_t>(::getpid());
  if (state.connections) ctx->connections = *state.connections;
  ctx->cap = std::make_shared<ConnectionCap>(state.max_connections);
  ctx->attempts = state.failed_attempts.get();
  ctx->pending_cap = std::make_shared<AddressCap>(state.max_pending_per_address);
  if (state.cluster)
    if (auto self = state.self())
      ctx->spread_lookup = [weak = *self](const std::string& name)
          -> values::SqlResult<std::shared_ptr<core::SpreadDatabase>> {
        // Locked on each call, so the context does not keep the state alive; once the state is
        // gone the answer is an empty pointer, not an error.
        auto app = weak.lock();
        if (!app) return nullptr;
        return lookup_spread_database(*app, name);
      };
  if (state.cluster)
    if (auto self = state.self())
      ctx->catching_up = [weak = *self] {
        auto app = weak.lock();
        return app && catching_up(*app);
      };
  if (state.cluster)
    if (auto self = state.self())
      ctx->home_login = [weak = *self](const std::string& database,
                                       const std::string& credential) -> std::optional<values::SqlError> {
        auto app = weak.lock();
        if (!app) return std::nullopt;
        return login_at_home(*app, database, credential);
      };
  // State and context share one stop object, set before the bind and so present even when the bind
  // fails.
  state.pg_stop = ctx->stop = std::make_shared<PgSessionStop>();
  // Bound here rather than in the accepting task, so that the start's notice, written next,
  // names the address bound (the port a listen port of 0 chose) or why there is none.
  const tcp::endpoint addr = *state.pg_listen;
  auto acceptor = pg_bind(io, addr);
  if (!acceptor) {
    log_error("tarvik::wire", "cannot listen for the Postgres protocol",
              {{"addr", socket_address_text(addr)}, {"error", acceptor.error()}});
    // A failed bind is not thrown; the caller finds it here.
    state.pg_unbound = acceptor.error();
    return;
  }
  boost::system::error_code ec;
  const auto local = acceptor->local_endpoint(ec);
  state.pg_bound = ec ? addr : local;
  // Clears the error a previous failed bind may have left.
  state.pg_unbound.reset();
  log_info("tarvik::wire", "Postgres protocol listening",
           {{"addr", socket_address_text(*state.pg_bound)}, {"tls", ctx->tls != nullptr}});
  // The context is moved away here, so the log line that reads its TLS setting has to come first.
  asio::co_spawn(io, pg_accept_loop(std::move(*acceptor), std::move(ctx)), [](std::exception_ptr) {});
}

}  // namespace tarvik::server
