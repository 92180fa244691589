// GET /v1/db/{db}/flow/ws: the database's flow live, one text message per event published
// from the moment the request passed its checks, and {"lagged":n} when the client fell so far
// behind that n events were dropped for it. No backlog (the poll endpoint has the recent past),
// no greeting and no pings; what the client sends is read and dropped. While the session lives
// it renews the flow's watch every 30 seconds, so SQL writes keep reaching the flow.

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "access/upgrade_login.hpp"
#include "flow/flow_endpoints.hpp"
#include "runtime/app_state.hpp"
#include "flow/flow_access.hpp"
#include "flow/flow_hub.hpp"
#include "http/query_string.hpp"
#include "http/websocket.hpp"

namespace tarvik::server {
namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr auto watch_renewal = std::chrono::seconds(30);

// What wakes the session's loop. Everything runs on the connection's one thread, so the flags
// need no lock; a wake-up is a cancel of the timer the loop sleeps on.
struct Wakes {
  explicit Wakes(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool woken = false;        // an event came or the client went since the loop last looked
  bool client_gone = false;  // the reader of client messages has ended
  void wake() {
    woken = true;
    timer.cancel();
  }
};

using Subscription = std::shared_ptr<FlowBroadcast::Subscription>;

// The upgrade's credential is looked at again before an event goes out, and while the session
// sleeps when a change is noted here or its once-a-second look falls due.
asio::awaitable<void> flow_ws_session(std::shared_ptr<AppState> state, Subscription sub,
                                      std::shared_ptr<UpgradeLogin> login, WebSocket& ws) {
  const std::string& database = login->database;
  auto ex = co_await asio::this_coro::executor;
  auto wakes = std::make_shared<Wakes>(ex);
  // The broadcast calls the waker on the publishing thread: it only hands the wake-up over.
  sub->set_waker([weak = std::weak_ptr<Wakes>(wakes), ex] {
    asio::post(ex, [weak] {
      if (auto w = weak.lock()) w->wake();
    });
  });
  const AccessWatch access([weak = std::weak_ptr<Wakes>(wakes), ex] {
    asio::post(ex, [weak] {
      if (auto w = weak.lock()) w->wake();
    });
  });
  auto reader = [&ws, wakes]() -> asio::awaitable<void> {
    while (co_await ws.receive()) {
    }
    wakes->client_gone = true;
    wakes->wake();
  };
  asio::co_spawn(ex, std::move(reader), asio::detached);

  // Events, the renewal tick and the client's going are looked at from a random one on each
  // turn, so that a busy flow neither starves the renewal nor hides a closed connection.
  std::minstd_rand pick(std::random_device{}());
  auto next_tick = asio::steady_timer::clock_type::now();
  bool ended = false;
  std::string text;
  while (!ended) {
    wakes->woken = false;
    if (login->recheck.due()) {
      auto still = co_await flow_admin_database(state, login->headers, login->params);
      if (!still || *still != database) break;
    }
    bool acted = false;
    const unsigned first = pick() % 3;
    for (unsigned i = 0; i < 3 && !acted && !ended; ++i) {
      switch ((first + i) % 3) {
        case 0: {
          FlowBroadcast::Item item = sub->try_receive();
          if (auto* event = std::get_if<SharedEvent>(&item)) {
            text.clear();
            (*event)->write_json(text);
            ended = !co_await ws.send_text(text);
            acted = true;
          } else if (auto* lag = std::get_if<FlowBroadcast::Lagged>(&item)) {
            // A lost notice is no reason to stop: the events after it still go out.
            (void)co_await ws.send_text("{\"lagged\":" + std::to_string(lag->missed) + "}");
            acted = true;
          }
          break;
        }
        case 1:
          if (asio::steady_timer::clock_type::now() >= next_tick) {
            watch_flow(state, database, ex);
            next_tick = asio::steady_timer::clock_type::now() + watch_renewal;
            acted = true;
          }
          break;
        default:
          ended = wakes->client_gone;
          break;
      }
    }
    if (ended || acted || wakes->woken) continue;
    wakes->timer.expires_at(std::min(next_tick, login->recheck.next_look()));
    co_await wakes->timer.async_wait(use_nothrow);
  }

  // The reader must be done before the connection goes; the session closes nothing itself.
  sub->set_waker({});
  if (!wakes->client_gone) ws.abort();
  while (!wakes->client_gone) {
    wakes->timer.expires_after(std::chrono::seconds(1));
    co_await wakes->timer.async_wait(use_nothrow);
  }
}

}  // namespace

Handler flow_ws_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    if (auto refused = websocket_refusal(req)) co_return std::move(*refused);
    const QueryMap query = parse_query(req.query);
    auto login = std::make_shared<UpgradeLogin>();
    login->headers = websocket_credential_headers(req.headers, query_value(query, "token"));
    login->params = req.params;
    auto name = co_await flow_admin_database(state, login->headers, login->params);
    if (!name) co_return error_note_response(name.error());
    login->database = *name;
    watch_flow(state, *name, co_await asio::this_coro::executor);
    // Taken before the upgrade: what is published while the handshake completes is the first
    // thing the client receives.
    Subscription sub = flow_hub_for(*state->flows, *name)->broadcast->subscribe();
    auto session = [state, sub, login](WebSocket& ws) -> asio::awaitable<void> {
      co_await flow_ws_session(state, sub, login, ws);
    };
    co_return websocket_upgrade(req, std::move(session));
  };
}

}  // namespace tarvik::server
