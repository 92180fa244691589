/*
 * Holds waiters by weak reference and wakes them by cancelling their timers. A caller enlists,
 * looks at its condition, then waits; wake_all empties the list, so another round needs a new
 * enlist.
 */
#include "replication/wake_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvik::server {

namespace asio = boost::asio;

std::shared_ptr<WakeSignal::Waiter> WakeSignal::enlist(const asio::any_io_executor& ex) {
  auto w = std::make_shared<Waiter>(ex);
  std::lock_guard lock(mu_);
  // Read under the lock that stop() sets it under: a waiter either sees the flag here or is listed
  // before stop() wakes the list.
  if (stopped_.load()) w->woken.store(true);
  std::erase_if(waiters_, [](const std::weak_ptr<Waiter>& p) { return p.expired(); });
  waiters_.push_back(w);
  return w;
}

asio::awaitable<void> WakeSignal::wait(std::shared_ptr<Waiter> waiter, std::chrono::steady_clock::time_point deadline) {
  if (waiter->woken.load()) co_return;
  waiter->timer.expires_at(deadline);
  // as_tuple makes the cancellation a value, so a wake and a passed deadline both return normally.
  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

void WakeSignal::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_.store(true);
  }
  wake_all();
}

void WakeSignal::wake_all() {
  std::vector<std::weak_ptr<Waiter>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(waiters_);
  }
  for (auto& weak : taken) {
    auto w = weak.lock();
    if (!w) continue;
    w->woken.store(true);
    // The timer belongs to its coroutine's executor; it is cancelled there.
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }
}

}  // namespace tarvik::server
