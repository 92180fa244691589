#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"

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

TEST(Runtime, ConnectionsAreDealtOverTheContextsInTurn) {
  asio::io_context a, b, accepting;
  ConnectionContexts none;
  EXPECT_EQ(&none.next_or(accepting), &accepting);
  ConnectionContexts two({&a, &b});
  ConnectionContexts copy = two;  // copies share one turn
  EXPECT_EQ(&two.next_or(accepting), &a);
  EXPECT_EQ(&copy.next_or(accepting), &b);
  EXPECT_EQ(&two.next_or(accepting), &a);
}

TEST(Runtime, EachContextKeepsItsCoroutinesOnOneThreadThroughTheBlockingPool) {
  // A coroutine on any context, through timers and hand-backs from the pool, always resumes on
  // the one thread of its context, and no two contexts share a thread.
  constexpr std::size_t n = 3;
  Runtime rt(n);
  ASSERT_EQ(rt.workers(), n);
  std::vector<std::vector<std::thread::id>> seen(n);
  std::atomic<std::size_t> finished{0};
  rt.block_on([&]() -> asio::awaitable<void> {
    // The coroutine takes what it needs as arguments: a lambda's captures would die with it.
    auto body = [](Runtime* rt, std::vector<std::thread::id>* ids,
                   std::atomic<std::size_t>* done) -> asio::awaitable<void> {
      for (int round = 0; round < 20; ++round) {
        ids->push_back(std::this_thread::get_id());
        co_await on_blocking_pool(rt->blocking(), [] { std::this_thread::yield(); });
        ids->push_back(std::this_thread::get_id());
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(50));
        co_await t.async_wait(asio::use_awaitable);
      }
      ++*done;
    };
    for (std::size_t i = 0; i < n; ++i) asio::co_spawn(rt.io(i), body(&rt, &seen[i], &finished), asio::detached);
    asio::steady_timer wait(rt.io(), std::chrono::milliseconds(1));
    while (finished < n) {
      wait.expires_after(std::chrono::milliseconds(1));
      co_await wait.async_wait(asio::use_awaitable);
    }
  }());
  ASSERT_EQ(finished.load(), n);
  std::vector<std::thread::id> homes;
  for (auto& ids : seen) {
    ASSERT_FALSE(ids.empty());
    for (auto id : ids) EXPECT_EQ(id, ids.front());
    homes.push_back(ids.front());
  }
  std::sort(homes.begin(), homes.end());
  EXPECT_EQ(std::unique(homes.begin(), homes.end()), homes.end());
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

TEST(Runtime, JobsPostedInBurstsWhileThreadsSpinOrSleepAllRun) {
  // Posts that count on a spinning thread skip the wake-up; if a spinning thread could go to
  // sleep without taking its job, a burst would stall here. Gaps of varying length catch the
  // threads spinning, going to sleep and asleep.
  constexpr int posters = 4, per_poster = 1500;
  BlockingPool pool(6);
  std::atomic<int> done{0};
  std::promise<void> all;
  std::vector<std::thread> threads;
  for (int p = 0; p < posters; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < per_poster; ++i) {
        pool.post([&] {
          if (done.fetch_add(1) + 1 == posters * per_poster) all.set_value();
        });
        if ((i + p) % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds((i * 37 + p * 11) % 120));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done.load(), posters * per_poster);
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

TEST(Runtime, WorkStartedAfterThisRunsOnTheSameThreadOnceTheJobEnds) {
  BlockingPool pool(4);
  std::thread::id job_thread, after_thread, nested_thread;
  std::atomic<bool> job_ended{false};
  std::atomic<bool> ran_before_end{false};
  std::promise<void> all;
  pool.post([&] {
    job_thread = std::this_thread::get_id();
    pool.post_after_this([&] {
      ran_before_end = !job_ended.load();
      after_thread = std::this_thread::get_id();
      // Started from deferred work: it still runs in the same pass.
      pool.post_after_this([&] {
        nested_thread = std::this_thread::get_id();
        all.set_value();
      });
    });
    job_ended = true;
  });
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(ran_before_end.load());
  EXPECT_EQ(after_thread, job_thread);
  EXPECT_EQ(nested_thread, job_thread);

  // Off the pool it is an ordinary post; run_deferred there has nothing to run.
  std::promise<std::thread::id> posted;
  pool.post_after_this([&] { posted.set_value(std::this_thread::get_id()); });
  BlockingPool::run_deferred();
  auto f = posted.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

}  // namespace
