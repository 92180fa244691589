// The background passes' timer: ticks on a fixed grid, delayed ticks delivered at once, never
// a tick early.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/periodic_timer.hpp"

namespace {

namespace asio = boost::asio;
using tarvik::server::PeriodicTimer;
using Clock = PeriodicTimer::Clock;

TEST(PeriodicTimer, ABusyTaskGetsTheTicksItMissedAtOnceAndNoneEarly) {
  asio::io_context io;
  constexpr auto period = std::chrono::milliseconds(100);
  const auto start = Clock::now();
  std::vector<Clock::time_point> ticks;
  PeriodicTimer timer(io.get_executor(), start, period);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (ticks.size() < 6 && co_await timer.tick()) {
          ticks.push_back(Clock::now());
          // The first pass overruns three and a half periods.
          if (ticks.size() == 1) std::this_thread::sleep_for(period * 7 / 2);
        }
      },
      asio::detached);
  io.run();
  ASSERT_EQ(ticks.size(), 6u);
  for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_GE(ticks[i], start + period * i) << i;
  // Ticks 2 to 4 fell due during the long pass: they come before tick 5 is due, not a period
  // apart after it.
  EXPECT_LT(ticks[3], start + period * 4);
}

TEST(PeriodicTimer, ACancelledTimerEndsItsWaitAndEveryLaterOne) {
  asio::io_context io;
  PeriodicTimer timer(io.get_executor(), Clock::now() + std::chrono::hours(1), std::chrono::hours(1));
  std::vector<bool> results;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        results.push_back(co_await timer.tick());
        results.push_back(co_await timer.tick());
      },
      asio::detached);
  io.poll();
  timer.cancel();
  io.run();
  EXPECT_EQ(results, (std::vector<bool>{false, false}));
}

}  // namespace
