#include "redis/cache_listener.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "replication/promotion.hpp"
#include "runtime/log.hpp"
#include "runtime/periodic_timer.hpp"
#include "redis/resp_listener.hpp"
#include "redis/server_credentials.hpp"
#include "runtime/runtime.hpp"
#include "http/tls.hpp"
#include "http/reloading_cert.hpp"
#include "access/lockout.hpp"
#include "redis/open_caches.hpp"

namespace tarvik::server {

namespace {

namespace asio = boost::asio;

// Redis connections are dealt over this many contexts only, and once logged in each goes on at
// its database's home among them (see DatabaseHomes). Every command of a cache takes its one
// store lock, so spreading clients over every core buys little beyond lock hand-offs, while a
// thread with few connections sleeps between their requests and each request then pays for
// waking it: a client that waits for every answer is held up by that wake-up, and the client
// process itself pays for it in the send that makes the request ready. Two contexts stay busy
// enough under load to seldom sleep, and still give a second busy database a core of its own.
constexpr std::size_t resp_connection_contexts = 2;

// Once a second: journals synced, changed caches swept and snapshotted; every 30th pass
// takes every open cache, changed or not.
asio::awaitable<void> cache_upkeep(std::shared_ptr<OpenCaches> caches, BlockingPool* pool) {  // co_spawned only
  PeriodicTimer timer(co_await asio::this_coro::executor, PeriodicTimer::Clock::now(), std::chrono::seconds(1));
  if (!co_await timer.tick()) co_return;  // the first tick, at once
  for (std::uint64_t tick = 1; co_await timer.tick(); ++tick) {
    const bool forced = tick % 30 == 0;
    if (pool) {
      // Only trivially destructible values go into a co_await call expression: this compiler
      // destroys the temporaries of such a call twice.
      OpenCaches* open = caches.get();
      co_await on_blocking_pool(*pool, [open, forced] { open->snapshot_pass(forced); });
    } else
      caches->snapshot_pass(forced);
  }
}

}  // namespace

std::expected<void, std::string> start_cache_listener(asio::io_context& io, AppState& state,
                                                      const ServeConfig& config) {
  // The HTTP endpoints open caches too, so their upkeep runs whether or not Redis clients can
  // connect.
  asio::co_spawn(io, cache_upkeep(state.caches, state.blocking), [](std::exception_ptr) {});
  if (!state.cache_listen) return {};
  if (following_primary(state)) {
    log_info("tarvik",
             "replication: this replica does not serve the Redis and Kafka protocols (caches and streams live on "
             "the primary)");
    return {};
  }
  RespContext ctx;
  // The same keys and tokens as the HTTP API; without the shared state nothing passes.
  if (auto self = state.self())
    ctx.auth = std::make_shared<ServerCredentials>(*self);
  else
    ctx.auth = std::make_shared<RefuseAllAuthenticator>();
  ctx.login_elsewhere = state.login_elsewhere_for("resp");
  ctx.caches = state.caches;
  if (!state.cache_answers) state.cache_answers = std::make_shared<AnswersInFlight>();
  ctx.in_flight = state.cache_answers;
  ctx.blocking = state.blocking;
  ctx.attempts = state.failed_attempts.get();
  ctx.cap = std::make_shared<ConnectionCap>(state.max_connections);
  ctx.pending_cap = std::make_shared<AddressCap>(state.max_pending_per_address);
  if (state.connections) ctx.connections = state.connections->last(resp_connection_contexts);
  // The certificate of the other protocol listeners: with TLS configured for the server, a
  // cache client's AUTH never crosses the network in the clear.
  auto protocol_tls =
      protocol_tls_from(config.protocol_tls_cert, config.protocol_tls_key, config.tls_cert, config.tls_key);
  if (!protocol_tls) return std::unexpected("TLS for the protocol listeners: " + protocol_tls.error());
  if (*protocol_tls) ctx.tls = std::shared_ptr<asio::ssl::context>(*protocol_tls, &(*protocol_tls)->context);
  // A bind failure is logged by the listener; the server runs on without the Redis protocol.
  auto bound = start_resp_listener(io, *state.cache_listen, std::move(ctx));
  if (bound) {
    state.cache_bound = *bound;
    state.cache_unbound.reset();
  } else {
    state.cache_unbound = bound.error();
  }
  return {};
}

}  // namespace tarvik::server
