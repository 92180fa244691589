/*
 * Starts the background side of the stream engine. start_stream_service spawns the upkeep loop
 * over the shared registry of logs, then, if a Kafka address is set and the server is no replica,
 * gathers TLS, credentials and caps from the state and starts the listener. The registry is
 * returned on every path except unusable TLS settings, and a failed bind is only noted in the
 * state.
 */
#include "kafka/stream_service.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "replication/promotion.hpp"
#include "runtime/app_state.hpp"
#include "kafka/kafka_listener.hpp"
#include "runtime/log.hpp"
#include "runtime/periodic_timer.hpp"
#include "runtime/runtime.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-stream/upkeep.hpp"
#include "http/reloading_cert.hpp"
#include "access/lockout.hpp"
#include "kafka/stream_logs.hpp"
#include "tarvik-server/serve_config.hpp"

namespace tarvik::server {

DatabaseCipherLookup engine_cipher_lookup(Engine* engine) {
  return [engine](const std::string& name) -> std::expected<std::shared_ptr<const ValueCipher>, std::string> {
    // Without an engine every name is answered as a database that does not exist.
    if (!engine) return std::unexpected("database \"" + name + "\" does not exist");
    auto db = engine->database(name);
    if (!db) return std::unexpected(db.error().message);
    return (*db)->cipher();
  };
}

void stream_upkeep_pass(const StreamLogs& logs, bool flagged) {
  // Works on a copy of the registry, so the slow upkeep holds no registry lock, and a log
  // forgotten meanwhile stays alive until the pass is over.
  for (auto& [database, log] : logs.snapshot()) {
    for (const auto& failure : stream::stream_upkeep(*log, flagged))
      log_warn("tarvik::stream", "stream retention failed", {{"database", database}, {"error", failure.text()}});
  }
}

// Once a second: group sessions expired and timed-out transactions aborted; every 60th pass
// also applies retention.
asio::awaitable<void> stream_upkeep_loop(std::shared_ptr<StreamLogs> logs, BlockingPool& pool) {
  PeriodicTimer timer(co_await asio::this_coro::executor, PeriodicTimer::Clock::now(), std::chrono::seconds(1));
  // This tick is consumed without a pass; counting starts at 1 with the next one.
  if (!co_await timer.tick()) co_return;  // the first tick, at once
  for (std::uint64_t tick = 1; co_await timer.tick(); ++tick) {
    const bool flagged = stream::retention_tick(tick);
    // Refers to the coroutine's own parameter, which is sound because the pass is awaited before
    // the frame moves on. For the same reason two passes never overlap.
    auto pass = [&logs, flagged] { stream_upkeep_pass(*logs, flagged); };
    co_await on_blocking_pool(pool, std::move(pass));
  }
}

std::expected<std::shared_ptr<StreamLogs>, std::string> start_stream_service(asio::io_context& io,
                                                                             const std::shared_ptr<AppState>& state,
                                                                             const ServeConfig& config,
                                                                             Engine* engine) {
  auto logs = state->stream_logs;

  // Spawned before the early returns below, so logs are kept up on servers that do not listen for
  // Kafka too. Without a blocking pool there is no upkeep.
  if (state->blocking) asio::co_spawn(io, stream_upkeep_loop(logs, *state->blocking), asio::detached);

  if (!state->kafka_listen) return logs;
  if (following_primary(*state)) {
    log_info("tarvik",
             "replication: this replica does not serve the Redis and Kafka protocols (caches and streams live on the "
             "primary)");
    return logs;
  }
  auto protocol_tls =
      protocol_tls_from(config.protocol_tls_cert, config.protocol_tls_key, config.tls_cert, config.tls_key);
  if (!protocol_tls) return std::unexpected("TLS for the protocol listeners: " + protocol_tls.error());
  std::shared_ptr<asio::ssl::context> tls;
  // Shares ownership of the whole certificate object but points at the context inside it, so the
  // object lives as long as the listener's parts. An empty result leaves tls null and the listener
  // speaks plain TCP.
  if (*protocol_tls) tls = std::shared_ptr<asio::ssl::context>(*protocol_tls, &(*protocol_tls)->context);
  // The credential check made here keeps a reference to the engine, which must therefore outlive
  // the listener.
  KafkaListenerParts parts{
      .logs = logs,
      .check = engine ? engine_kafka_credentials(*engine) : refuse_kafka_credentials(),
      .pool = state->blocking,
      .tls = std::move(tls),
      .cluster_id = kafka_cluster_id(state->token_secret),
      .connections = state->connections ? *state->connections : ConnectionContexts{},
      .attempts = state->failed_attempts.get(),
      .cap = std::make_shared<ConnectionCap>(state->max_connections),
      .pending_cap = std::make_shared<AddressCap>(state->max_pending_per_address),
      .login_elsewhere = state->login_elsewhere_for("kafka"),
  };
  // A bind failure is logged by the listener; the server runs on without the Kafka protocol.
  auto bound = start_kafka_listener(io, *state->kafka_listen, state->kafka_public, std::move(parts));
  // On success the bound address is stored and an earlier failure text cleared; otherwise the
  // reason is kept. Either way the caller gets the logs.
  if (bound) {
    state->kafka_bound = *bound;
    state->kafka_unbound.reset();
  } else {
    state->kafka_unbound = bound.error();
  }
  return logs;
}

}  // namespace tarvik::server
