#include "serve/serve.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/api_handlers.hpp"
#include "api/tx_registry.hpp"
#include "runtime/app_state.hpp"
#include "access/console_store.hpp"
#include "console/console_assets.hpp"
#include "runtime/data_dir.hpp"
#include "serve/data_dir_commands.hpp"
#include "serve/app_state_setup.hpp"
#include "serve/harden.hpp"
#include "http/http.hpp"
#include "http/json_out.hpp"
#include "runtime/periodic_timer.hpp"
#include "kafka/stream_service.hpp"
#include "runtime/log.hpp"
#include "console/public_urls.hpp"
#include "serve/startup_notice.hpp"
#include "redis/answers_in_flight.hpp"
#include "redis/cache_listener.hpp"
#include "replication/follower.hpp"
#include "replication/place.hpp"
#include "replication/primary_request.hpp"
#include "replication/replica_snapshot.hpp"
#include "replication/replication_state.hpp"
#include "serve/routes.hpp"
#include "wire/pg_listener.hpp"
#include "search/search_service.hpp"
#include "tarvik-storage/backup.hpp"
#include "serve/console_link_socket.hpp"
#include "cluster/cluster_slot.hpp"
#include "spread/forward_layer.hpp"
#include "spread/spread_lookup.hpp"
#include "serve/cluster_member.hpp"
#include "migrate/migration_threads.hpp"
#include "runtime/runtime.hpp"
#include "serve/scheduled_tasks.hpp"
#include "http/tls.hpp"
#include "loadtest/load_run.hpp"
#include "loadtest/prepare_run.hpp"
#include "wire/pg_start.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"
#include "tarvik-storage/database_file.hpp"
#include "tarvik-storage/engine.hpp"
#include "redis/open_caches.hpp"
#include "tarvik-server/version.hpp"

namespace tarvik::server {
namespace {

constexpr auto graceful_stop_limit = std::chrono::seconds(10);
// A job's thread saves after every batch it copies and rests between its looks at its
// source, each a moment apart; one whose source hangs is left waiting on it.
constexpr auto migration_hold_limit = std::chrono::seconds(3);

// The background tasks of serve: timers on the io_context whose work runs on the blocking
// pool. Shutdown cancels them before the HTTP server stops.
struct BackgroundTasks {
  std::mutex mu;
  std::vector<std::shared_ptr<PeriodicTimer>> timers;

  std::shared_ptr<PeriodicTimer> timer(asio::io_context& io, PeriodicTimer::Clock::time_point start,
                                       PeriodicTimer::Clock::duration period) {
    auto t = std::make_shared<PeriodicTimer>(io.get_executor(), start, period);
    std::lock_guard lock(mu);
    timers.push_back(t);
    return t;
  }
  void stop() {
    std::lock_guard lock(mu);
    for (const auto& t : timers) t->cancel();
  }
};

// One pass per tick, each waited for before the next tick is taken, so passes of one task
// never overlap.
template <class Pass>
asio::awaitable<void> periodic_loop(std::shared_ptr<AppState> state, std::shared_ptr<PeriodicTimer> timer, Pass pass) {
  while (co_await timer->tick()) {
    // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
    auto job = [state, &pass] { pass(*state); };
    co_await on_blocking_pool(*state->blocking, std::move(job));
  }
}

// A backup run that ends abnormally is logged, and the schedule goes on. The server's stop
// cancels the timer, and a run under way ends with it rather than holding the process.
void scheduled_backup_pass(AppState& state, const PeriodicTimer& timer) {
  try {
    backup_job(state, [&timer] { return timer.cancelled(); });
  } catch (const std::exception& e) {
    log_error("tarvik", "scheduled backups stopped unexpectedly", {{"error", std::string(e.what())}});
  }
}

void start_backup_schedule(asio::io_context& io, const std::shared_ptr<AppState>& state,
                           const std::shared_ptr<BackgroundTasks>& tasks) {
  if (!state->backup_dir) return;
  // Nothing is being backed up yet: what a process that ended mid-backup left goes.
  remove_unfinished_backups(*state->backup_dir);
  const auto period = backup_period(state->backup_every_hours);
  log_info("tarvik", "scheduled backups on",
           {{"dir", state->backup_dir->string()}, {"hours", json_number(state->backup_every_hours)},
            {"keep", state->backup_keep}});
  const auto delay = first_backup_delay(*state, period);
  log_info("tarvik", "next scheduled backup",
           {{"in_seconds", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(delay).count())}});
  auto timer = tasks->timer(io, std::chrono::steady_clock::now() + delay, period);
  auto pass = [timer = timer.get()](AppState& s) { scheduled_backup_pass(s, *timer); };
  asio::co_spawn(io, periodic_loop(state, timer, std::move(pass)), asio::detached);
}

// Waits up to `limit` for no PostgreSQL session to be busy.
asio::awaitable<void> wait_for_idle_sessions(PgSessionStop* stop, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (stop->busy_sessions() != 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// PostgreSQL sessions that hold a transaction roll it back and end, and those running a
// statement end after it: left open, a transaction would hold the writer slot that queued
// writes wait for, and the stop would wait for them without end. A statement still running
// when the patience is spent is stopped (its client is told 57P01), and its session is given a
// moment more to answer and end.
asio::awaitable<void> stop_pg_sessions(PgSessionStop* stop, std::chrono::steady_clock::duration limit) {
  if (!stop) co_return;
  stop->stop();
  co_await wait_for_idle_sessions(stop, limit);
  if (stop->busy_sessions() == 0) co_return;
  core::stop_every_statement();
  co_await wait_for_idle_sessions(stop, std::chrono::seconds(2));
}

// A script that outlasted its fiber's budget goes on on the blocking pool; its writes are kept
// however the process ends, and its client waits for the answer, which the connection writes
// only while the server still runs. A script ends at its time limit, so the wait is short.
asio::awaitable<void> wait_for_cache_answers(const AnswersInFlight* answers, std::chrono::steady_clock::duration limit) {
  if (!answers) co_return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (answers->count() != 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Its workers find the listeners closed and end their steps at once; the limit only bounds a
// step that hangs.
constexpr auto load_test_end_limit = std::chrono::seconds(20);

asio::awaitable<void> wait_for_load_test_end(LoadRun* run, std::chrono::steady_clock::duration limit) {
  if (!run) co_return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (run->running.load() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (run->running.load()) log_warn("tarvik", "the load test did not stop in time");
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
  // A running load test winds down while the server still answers its users; serve_main waits
  // for it before the process ends.
  if (state->loadtest && state->loadtest->running.load()) {
    state->loadtest->finalChecks = false;
    state->loadtest->stopByServer = true;
    state->loadtest->stop = true;
    state->loadtest->log("info", "server", "stopping now: the server is shutting down");
  }
  // An inspection waiting on a source that does not answer would hold the stop to its time-out.
  if (state->migrations) state->migrations->inspections()->interrupt();
  // Commits waiting for a synchronous replica that hangs would hold the stop to their time-out.
  // Replicas' long polls end too, rather than at their deadlines.
  if (state->replication_state) {
    if (auto log = state->replication_state->serving_log()) log->stop_waiting();
    state->replication_state->wake.stop();
  }
  // The tasks stop first, so that no pass starts while the listeners drain; then every open
  // cache is snapshotted once more. The cluster member stops only once the listeners have
  // drained (serve_main): a statement of a spread database that the drain waits for needs the
  // links to the other members, and so do other members' statements that read from this one.
  tasks->stop();
  co_await wait_for_cache_answers(state->cache_answers.get(), graceful_stop_limit);
  OpenCaches* caches = state->caches.get();
  co_await on_blocking_pool(*state->blocking, [caches] { caches->snapshot_pass(true); });
  // The HTTP API's open transactions would hold their writer slots the same way, and the
  // writes that the HTTP server drains wait for those slots. No transaction begins from here on
  // (one begun after the pass would be left holding its slot, a BEGIN that waited for it among
  // them); one running a statement is rolled back when the statement ends.
  if (state->transactions) state->transactions->close();
  co_await on_blocking_pool(*state->blocking, [app = state.get()] { end_open_transactions(*app, false); });
  co_await stop_pg_sessions(state->pg_stop.get(), graceful_stop_limit);
  // A request whose statement still runs once the drain is over would hold the stop until the
  // statement ends, however long: the statement is stopped, and its request answered.
  server->stop(graceful_stop_limit, [] { core::stop_every_statement(); });
}

asio::awaitable<int> serve_main(const ServeConfig& config, std::shared_ptr<AppState> state, BuiltRouter router,
                                asio::io_context& io, bool no_account) {
  if (!config.data) co_return die("--data is required");

  if (config.tls_cert.has_value() != config.tls_key.has_value()) co_return die("--tls-cert and --tls-key go together");
  std::unique_ptr<asio::ssl::context> tls;
  if (config.tls_cert) {
    auto made = http_tls_context(*config.tls_cert, *config.tls_key);
    if (!made) co_return die("TLS certificate or key: " + made.error());
    tls = std::move(*made);
    offer_http2(*tls);
  } else if (!is_loopback(state->listen.address())) {
    log_warn("tarvik", "serving plain HTTP on a non-loopback address; put TLS in front of it");
  }

  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(state->listen.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(state->listen, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  std::string notice = "Tarvik " + std::string(version_text) + (tls ? " listening on https" : " listening on http");
  // Only a bound listener is announced.
  if (ec) co_return die("cannot listen on " + socket_address_text(state->listen) + ": " + ec.message());
  std::string http_address = socket_address_text(state->listen);
  {
    boost::system::error_code port_ec;
    const tcp::endpoint bound = acceptor.local_endpoint(port_ec);
    state->http_port = bound.port();
    if (!port_ec) http_address = socket_address_text(bound);
  }
  const std::string http_base = console_link_base(std::nullopt, http_address, tls != nullptr);
  const auto setup_url = write_setup_shortcut(state->engine->system(),
                                              console_link_base(state->public_url, http_address, tls != nullptr),
                                              state->data_dir, no_account);
  if (auto member = open_cluster_member(state, config, io); !member) co_return die(member.error());
  if (state->cluster) state->cluster->set_passed_router(std::make_shared<PassedRouter>(PassedRouter{router.service, router.router}));
  const bool replica = state->replication_state && state->replication_state->replica;
  if (!replica)
    if (auto started = start_cache_listener(io, *state, config); !started) co_return die(started.error());
  auto server = std::make_shared<HttpServer>(io, std::move(acceptor), router.service, *router.router, tls.get(),
                                             state->connections ? *state->connections : ConnectionContexts{},
                                             state->blocking);
  server->cap_connections(state->max_connections);
  server->cap_pending_per_address(state->max_pending_per_address);

  // Protocol listeners: each starts here with its address from the settings.
  auto protocol_tls = protocol_tls_from(config.protocol_tls_cert, config.protocol_tls_key, config.tls_cert,
                                        config.tls_key);
  if (!protocol_tls) co_return die("TLS for the protocol listeners: " + protocol_tls.error());
  start_pg_listener(io, *state, *protocol_tls);
  if (!replica) {
    auto streams = start_stream_service(io, state, config, state->engine.get());
    if (!streams) co_return die(streams.error());
    start_replication_serving(*state->replication_state, *state);
    // A replica's job files are its primary's: only a primary runs them.
    resume_migrations(state);
  } else {
    // Once promoted, the server serves what a primary serves, on the addresses it was given.
    state->replication_state->after_promotion = [state, &io, config] {
      asio::post(io, [state, &io, config] {
        if (auto started = start_cache_listener(io, *state, config); !started)
          log_warn("tarvik::replication", "replication: the Redis protocol did not start after promotion",
                   {{"error", started.error()}});
        if (auto streams = start_stream_service(io, state, config, state->engine.get()); !streams)
          log_warn("tarvik::replication", "replication: the stream service did not start after promotion",
                   {{"error", streams.error()}});
        resume_migrations(state);
      });
    };
    std::thread([state] { follow_primary(state); }).detach();
    log_info("tarvik::replication",
             "replication: this replica does not serve the Redis and Kafka protocols (caches and streams live on "
             "the primary)");
  }

  open_search_indexes(state, io.get_executor());
  auto tasks = std::make_shared<BackgroundTasks>();
  const auto now = std::chrono::steady_clock::now();
  // Forgotten interactive transactions are rolled back so that their writer slots come free.
  asio::co_spawn(io, periodic_loop(state, tasks->timer(io, now, std::chrono::seconds(1)), reap_idle_transactions),
                 asio::detached);
  // Every 30 s, so that what a pass removes stays a few batches even at a high write rate.
  asio::co_spawn(io, periodic_loop(state, tasks->timer(io, now, std::chrono::seconds(30)), trim_change_logs),
                 asio::detached);
  start_backup_schedule(io, state, tasks);
  serve_console_links(io, state);
  asio::co_spawn(io, shutdown_task(state, server, tasks), asio::detached);
  // The bound address is logged, so that a listen port of 0 shows the port that was chosen.
  log_info("tarvik", notice, {{"addr", socket_address_text(server->local_endpoint())}, {"console", state->console}});
  const std::string next_steps = startup_notice(
      *state, {state->public_url ? console_link_base(state->public_url, http_address, tls != nullptr) : http_base,
               no_account ? setup_url : std::nullopt, state->console, replica});
  std::fwrite(next_steps.data(), 1, next_steps.size(), stdout);
  std::fflush(stdout);
  co_await server->run();
  // It leaves its cluster's files as they are.
  co_await on_blocking_pool(*state->blocking, [app = state.get()] { stop_cluster_member(*app); });
  co_await on_blocking_pool(*state->blocking, [app = state.get()] { end_open_transactions(*app, true); });
  // The load test's threads use the process's libraries (its HTTP client, the random source):
  // left running, they meet them torn down by the process's exit and crash it.
  co_await wait_for_load_test_end(state->loadtest.get(), load_test_end_limit);
  co_return 0;
}

// The secret and the snapshots travel in the clear over plain HTTP; on loopback that is the
// operator's own machine.
void warn_if_plain_off_loopback(std::string_view primary) {
  if (!primary.starts_with("http://")) return;
  std::string_view host = primary.substr(7);
  host = host.substr(0, host.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (host == "localhost" || (!ec && is_loopback(address))) return;
  log_warn("tarvik::replication",
           "replication: --replica-of uses plain http off loopback; the replication secret and the snapshots "
           "travel in the clear",
           {{"primary", std::string(primary)}});
}

// A new replica's first copy of every database, before the engine opens the directory.
std::expected<void, std::string> copy_primary(const std::filesystem::path& data, const ReplicaState& replica) {
  log_info("tarvik::replication", "replication: copying the primary's databases from " + replica.primary);
  auto body = primary_request(replica, "/v1/replication/snapshot", 3600);
  if (!body) return std::unexpected(body.error());
  auto snapshot = ReplicaSnapshot::decode(*body);
  if (!snapshot) return std::unexpected(snapshot.error().message);
  if (auto written = write_replica_copy(data, snapshot->entries); !written)
    return std::unexpected(written.error().message);
  save_place(data, snapshot->run, snapshot->lsn);
  log_info("tarvik::replication", "replication: copied " + std::to_string(snapshot->entries.size()) +
                                      " files at LSN " + std::to_string(snapshot->lsn));
  return {};
}

}  // namespace

int run_serve(const ServeConfig& config) {
  // The log goes to standard output; a pipe whose reader went away (a pager, a log shipper
  // restarting) costs the server its log lines, not its life, which would end without the
  // stop that drains its clients.
  std::signal(SIGPIPE, SIG_IGN);
  install_logging();
  harden_process();

  auto replication = replication_settings(config);
  if (!replication) return die(replication.error());
  auto replication_state = std::make_shared<ReplicationState>(*replication);
  if (replication->replica) {
    if (!config.data) return die("--data is required");
    warn_if_plain_off_loopback(replication->replica->primary_url);
    if (!std::filesystem::exists(system_database_path(*config.data))) {
      if (auto copied = copy_primary(*config.data, *replication_state->replica); !copied)
        return die("replication: could not copy the primary: " + copied.error());
      // The copy was an exchange with the primary: the replica reports itself connected from
      // now on, not only once its first poll is answered (up to 20 s later on an idle primary).
      std::lock_guard lock(replication_state->replica->mu);
      replication_state->replica->connected = true;
    }
  }

  if (!config.data) return die("--data is required");
  auto engine = open_data_dir(config);
  if (!engine) return die(engine.error());
  remove_leftover_copies(*config.data);  // the open engine holds the directory
  auto token_secret = read_token_secret((*engine)->system());
  if (!token_secret) return die(token_secret.error().message);
  bool no_account = true;
  if (auto ops = ConsoleStore::operators((*engine)->system()); ops && !ops->empty()) no_account = false;

  auto state = std::make_shared<AppState>(*config.data, std::shared_ptr<Engine>(std::move(*engine)),
                                          std::move(*token_secret), config.slow_ms);
  if (auto applied = apply_settings(*state, config, console_included()); !applied) return die(applied.error());
  state->loadtest = load_ai_settings(state->loadtest_dir, state->token_secret);
  state->replication = std::move(*replication);
  state->replication_state = std::move(replication_state);
  if (state->replication_state->replica) state->engine->set_replica(true);
  else revoke_leftover_run_keys(*state);
  state->set_self(state);
  state->find_spread = [weak = std::weak_ptr<AppState>(state)](const std::string& name)
      -> std::expected<std::shared_ptr<core::SpreadDatabase>, values::SqlError> {
    auto s = weak.lock();
    if (!s) return nullptr;
    return lookup_spread_database(*s, name);
  };
  // Each of the four listeners may hold its cap of connections, beside the files of the stores;
  // the caps shrink to what the open-file limit holds, so descriptors never run out.
  state->max_connections = raise_descriptor_limit(state->max_connections, 4);
  state->max_pending_per_address = std::min(state->max_pending_per_address, state->max_connections);
  BuiltRouter router = build_router(state);

  Runtime runtime;
  state->blocking = &runtime.blocking();
  state->connections = &runtime.connections();
  int status = 0;
  runtime.block_on([&]() -> asio::awaitable<void> {
    status = co_await serve_main(config, state, router, runtime.io(), no_account);
  }());
  if (state->replication_state->replica) hold_follower_at_stop(*state->replication_state->replica);
  if (state->migrations) state->migrations->hold_jobs(migration_hold_limit);
  // The router the cluster passes requests through holds the state that holds it.
  if (state->cluster) state->cluster->set_passed_router(nullptr);
  // Work that no client waits for may still run on the blocking pool, whose threads are joined
  // as the runtime goes: a search index built again at start-up would hold the process until
  // its last row. It stops at its next batch instead and is taken up again at the next start.
  core::stop_every_statement();
  // Without it a log that ends at "shutting down" reads the same whether the stop finished or
  // the process was killed while it drained.
  if (status == 0) log_info("tarvik", "stopped");
  return status;
}

}  // namespace tarvik::server
