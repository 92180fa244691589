/*
 * Each tick waits for a stored deadline, then advances it, until a lasting flag stops them.
 */
#include "runtime/periodic_timer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvik::server {

boost::asio::awaitable<bool> PeriodicTimer::tick() {
  if (cancelled_) co_return false;
  timer_.expires_at(next_);
  auto [ec] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // A wait that had already expired when cancel ran reports no error; the flag catches it.
  if (ec || cancelled_) co_return false;
  next_ += period_;
  co_return true;
}

void PeriodicTimer::cancel() {
  cancelled_ = true;
  timer_.cancel();
}

}  // namespace tarvik::server
