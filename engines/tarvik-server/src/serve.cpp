/*
 * Takes the server from its settings to its exit status. `run_serve` does the work that needs no
 * event loop: it checks the replication settings, opens the data directory, fills the shared
 * `AppState` and builds the router. It then blocks on `serve_main`, which opens the listeners,
 * spawns the transaction reaper and the shutdown task, and waits in the HTTP server's `run`. On
 * SIGINT or SIGTERM the shutdown task stops the reaper, snapshots the caches and tells that server
 * to stop. A start that fails returns the value of `die` as the status.
 */
#include "serve.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "api_handlers.hpp"
#include "app_state.hpp"
#include "console_store.hpp"
#include "console_assets.hpp"
#include "data_dir.hpp"
#include "harden.hpp"
#include "http.hpp"
#include "kafka/stream_service.hpp"
#include "log.hpp"
#include "public_urls.hpp"
#include "redis/cache_listener.hpp"
#include "routes.hpp"
#include "runtime.hpp"
#include "tls.hpp"
#include "wire/pg_start.hpp"
#include "tarvik-server/cli.hpp"
#include "tarvik-core/storage/database_file.hpp"
#include "tarvik-core/storage/engine.hpp"

namespace tarvik::server {
namespace {

constexpr auto graceful_stop_limit = std::chrono::seconds(10);

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// The background tasks of serve: timers on the io_context whose work runs on the blocking
// pool. Shutdown cancels them before the HTTP server stops.
struct BackgroundTasks {
  explicit BackgroundTasks(asio::io_context& io) : reaper(io) {}
  asio::steady_timer reaper;
  std::atomic<bool> stopping{false};

  void stop() {
    // The flag is set before the cancel because `cancel` ends only a wait that is pending. A loop
    // that is busy with a pass has none, and leaves by the flag when the pass returns.
    stopping = true;
    reaper.cancel();
  }
};

// Rolls back forgotten interactive transactions once a second, so that their writer slots
// come free; a failed pass is ignored and the loop goes on.
asio::awaitable<void> idle_tx_reaper_loop(std::shared_ptr<AppState> state, std::shared_ptr<BackgroundTasks> tasks) {
  while (!tasks->stopping) {
    // The second counts from the end of the last pass, so passes never overlap: one that takes 3 s
    // puts the next start 4 s after its own.
    tasks->reaper.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await tasks->reaper.async_wait(asio::as_tuple(asio::use_awaitable));
    // Both tests are needed: a cancelled wait reports `ec`, but a timer that expired just before
    // the cancel completes without an error, and then only the flag tells.
    if (ec || tasks->stopping) break;
    auto pass = [state] { reap_idle_transactions(*state); };
    co_await on_blocking_pool(*state->blocking, std::move(pass));
  }
}

asio::awaitable<void> shutdown_task(std::shared_ptr<AppState> state, std::shared_ptr<HttpServer> server,
                                    std::shared_ptr<BackgroundTasks> tasks) {
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set signals(ex);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  signals.add(SIGTERM, ec);
  co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  log_info("tarvik", "shutting down");
  // The tasks stop first, so that no pass starts while the listeners drain; then every open
  // cache is snapshotted once more.
  tasks->stop();
  // The plain pointer holds for the whole snapshot, since this coroutine keeps its own `state`
  // until the pool's work is done.
  OpenCaches* caches = state->caches.get();
  co_await on_blocking_pool(*state->blocking, [caches] { caches->snapshot_pass(true); });
  server->stop(graceful_stop_limit);
}

asio::awaitable<int> serve_main(const ServeConfig& config, std::shared_ptr<AppState> state, BuiltRouter router,
                                asio::io_context& io, bool no_account) {
  if (!config.data) co_return die("--data is required");
  // Gaps until their engines are built in: the cluster node, search indexes, replication
  // serving and following, migration jobs, and the cache, change-trim and backup tasks.
  write_setup_shortcut(state->engine->system(), state->public_url, state->data_dir, no_account);

  // Compares presence, not content: both options or neither pass, exactly one is refused. So the
  // branch below may read the key once it has seen the certificate.
  if (config.tls_cert.has_value() != config.tls_key.has_value()) co_return die("--tls-cert and --tls-key go together");
  std::unique_ptr<asio::ssl::context> tls;
  if (config.tls_cert) {
    auto made = http_tls_context(*config.tls_cert, *config.tls_key);
    if (!made) co_return die("TLS certificate or key: " + made.error());
    tls = std::move(*made);
  } else if (!is_loopback(state->listen.address())) {
    log_warn("tarvik", "serving plain HTTP on a non-loopback address; put TLS in front of it");
  }

  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(state->listen.protocol(), ec);
  // Each step runs only if the one before succeeded, so `ec` still holds the first failure when it
  // is tested below. A later successful call would otherwise reset it.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(state->listen, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  std::string notice = "Tarvik " + std::string(version_text) + (tls ? " listening on https" : " listening on http");
  if (ec) {
    // No bound address exists after a failure, so this line shows the configured one, and the
    // error text follows through `die`.
    log_info("tarvik", notice, {{"addr", endpoint_text(state->listen)}, {"console", state->console}});
    co_return die("server error: " + ec.message());
  }
  if (auto started = start_cache_listener(io, *state, config); !started) co_return die(started.error());
  // The acceptor is already listening when it moves in. The server gets the TLS context as a plain
  // pointer; `tls` stays owned by this coroutine, which is still alive while `run` is awaited
  // below.
  auto server = std::make_shared<HttpServer>(io, std::move(acceptor), router.service, *router.router, tls.get(),
                                             state->connections ? *state->connections : ConnectionContexts{},
                                             state->blocking);

  // Protocol listeners: each starts here with its address from the settings.
  auto protocol_tls = protocol_tls_from(config.protocol_tls_cert, config.protocol_tls_key, config.tls_cert,
                                        config.tls_key);
  if (!protocol_tls) co_return die("TLS for the protocol listeners: " + protocol_tls.error());
  start_pg_listener(io, *state, *protocol_tls);
  auto streams = start_stream_service(io, state, config, state->engine.get());
  if (!streams) co_return die(streams.error());

  // Shared by the reaper loop and the shutdown task, so the timer and the flag live until the last
  // of the two ends. A start that failed above has returned before either is spawned.
  auto tasks = std::make_shared<BackgroundTasks>(io);
  asio::co_spawn(io, idle_tx_reaper_loop(state, tasks), asio::detached);
  asio::co_spawn(io, shutdown_task(state, server, tasks), asio::detached);
  // The bound address is logged, so that a listen port of 0 shows the port that was chosen.
  log_info("tarvik", notice, {{"addr", endpoint_text(server->local_endpoint())}, {"console", state->console}});
  co_await server->run();
  co_return 0;
}

}  // namespace

int run_serve(const ServeConfig& config) {
  install_logging();
  harden_process();

  auto replication = replication_settings(config);
  if (!replication) return die(replication.error());
  // A replica can start only from a data directory that already holds `system.tarvik`. This is
  // checked before `open_data_dir` runs.
  if (replication->replica) {
    if (!config.data) return die("--data is required");
    if (!std::filesystem::exists(*config.data / "system.tarvik"))
      return die("replication: copying a primary is not available in this build yet");
  }

  if (!config.data) return die("--data is required");
  auto engine = open_data_dir(config);
  if (!engine) return die(engine.error());
  auto token_secret = core::read_token_secret((*engine)->system());
  if (!token_secret) return die(token_secret.error().message);
  // Turns false only when the operators were read and there is at least one; an empty list or a
  // failed read leaves it true. `serve_main` passes it to `write_setup_shortcut`.
  bool no_account = true;
  if (auto ops = ConsoleStore::operators((*engine)->system()); ops && !ops->empty()) no_account = false;

  // Ownership of the engine moves into the state here, so the reads through `*engine` have to come
  // before this line; later code goes through `state->engine`.
  auto state = std::make_shared<AppState>(*config.data, std::shared_ptr<core::Engine>(std::move(*engine)),
                                          std::move(*token_secret), config.slow_ms);
  if (auto applied = apply_settings(*state, config, console_included()); !applied) return die(applied.error());
  state->replication = std::move(*replication);
  state->set_self(state);
  BuiltRouter router = build_router(state);

  Runtime runtime;
  // These are addresses inside the local `runtime`, so they hold only while this function runs.
  // They are set before `serve_main`, which hands both to the HTTP server.
  state->blocking = &runtime.blocking();
  state->connections = &runtime.connections();
  int status = 0;
  // The lambda is called at once and its coroutine uses the captures by reference. That holds
  // because the lambda object and the locals outlive the `block_on` call, which waits for the
  // coroutine to finish.
  runtime.block_on([&]() -> asio::awaitable<void> {
    status = co_await serve_main(config, state, router, runtime.io(), no_account);
  }());
  return status;
}

}  // namespace tarvik::server
