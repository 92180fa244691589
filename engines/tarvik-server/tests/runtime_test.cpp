#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "runtime.hpp"

namespace {

using namespace tarvik::server;

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndResumesOnThem) {
  Runtime rt(2);
  std::thread::id worker, blocking, resumed;
  int value = 0;
  bool void_ran = false;
  rt.block_on([&]() -> asio::awaitable<void> {
    worker = std::this_thread::get_id();
    value = co_await on_blocking_pool(rt.blocking(), [&] {
      blocking = std::this_thread::get_id();
      return 42;
    });
    resumed = std::this_thread::get_id();
    co_await on_blocking_pool(rt.blocking(), [&] { void_ran = true; });
  }());
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(void_ran);
  EXPECT_NE(blocking, worker);
  EXPECT_NE(blocking, resumed);
}

TEST(Runtime, BlockingPoolStaysWithinItsLimit) {
  std::atomic<int> done{0};
  {
    BlockingPool pool(3);
    for (int i = 0; i < 20; ++i)
      pool.post([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ++done;
      });
    EXPECT_LE(pool.threads(), 3u);
  }  // the pool finishes its queue before it ends
  EXPECT_EQ(done.load(), 20);
}

TEST(Runtime, AJobQueuedBehindAWaitingOneGetsAThreadOfItsOwn) {
  // One idle thread and two jobs posted back to back, the first waiting for the second: the
  // idle thread cannot serve both, so the second must start another thread.
  BlockingPool pool(4);
  std::promise<void> warm;
  pool.post([&] { warm.set_value(); });
  warm.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the thread is idle again
  std::promise<void> second_ran;
  std::atomic<bool> first_saw_it{false};
  std::promise<void> first_done;
  auto ran = second_ran.get_future();
  pool.post([&] {
    first_saw_it = ran.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    first_done.set_value();
  });
  pool.post([&] { second_ran.set_value(); });
  first_done.get_future().wait();
  EXPECT_TRUE(first_saw_it.load());
}

}  // namespace
