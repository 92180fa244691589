#include "stream/push_session.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvik::server {
namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// What the reader of client messages tells the loop. Everything runs on the connection's
// executor, so the flags need no lock: a wake-up is a cancel of the timer the loop sleeps on.
struct Wakes {
  explicit Wakes(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool poked = false;        // the client sent something since the last look
  bool client_gone = false;  // the reader has ended
  void wake() { timer.cancel(); }
  asio::awaitable<void> sleep() {
    co_await timer.async_wait(use_nothrow);
    timer.expires_at(asio::steady_timer::time_point::max());
  }
};

}  // namespace

asio::awaitable<void> push_session(WebSocket& ws, NotifierReceiver notifier,
                                   std::function<asio::awaitable<Pumped>()> pump, SleepWaker also_wake) {
  auto ex = co_await asio::this_coro::executor;
  auto wakes = std::make_shared<Wakes>(ex);
  ws.on_control([wakes] {
    wakes->poked = true;
    wakes->wake();
  });
  auto reader = [&ws, wakes]() -> asio::awaitable<void> {
    while (co_await ws.receive()) {
      wakes->poked = true;
      wakes->wake();
    }
    wakes->client_gone = true;
    wakes->wake();
  };
  asio::co_spawn(ex, std::move(reader), asio::detached);

  while (!wakes->client_gone) {
    // Sends from here on wake the next sleep, even those that come while the batch is read.
    notifier.catch_up();
    const Pumped pumped = co_await pump();
    if (pumped == Pumped::failed || pumped == Pumped::closed || wakes->client_gone) break;
    if (pumped == Pumped::sent || wakes->poked) {
      wakes->poked = false;
      continue;
    }
    std::weak_ptr<Wakes> weak = wakes;
    auto wake = [weak, ex] {
      asio::post(ex, [weak] {
        if (auto w = weak.lock()) w->wake();
      });
    };
    const std::uint64_t token = notifier.notifier->on_signal(notifier.seen, wake);
    std::shared_ptr<void> also = also_wake ? also_wake(wake) : nullptr;
    co_await wakes->sleep();
    also.reset();
    if (token) notifier.notifier->forget(token);
    wakes->poked = false;
  }

  // The reader must be done before the connection goes: a close ends its receive, and a
  // client that never answers the close is cut off.
  ws.on_control({});
  if (!wakes->client_gone) co_await ws.close();
  while (!wakes->client_gone) {
    wakes->timer.expires_after(std::chrono::seconds(2));
    co_await wakes->sleep();
    if (!wakes->client_gone) ws.abort();
  }
}

}  // namespace tarvik::server
