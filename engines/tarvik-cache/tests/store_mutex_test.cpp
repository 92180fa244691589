#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tarvik-cache/store_mutex.hpp"

namespace tarvik::cache::testing {
namespace {

// Threads that take turns on short sections lose no update; a holder that keeps the lock far
// past the spinning leaves its waiters asleep on the word, and its release still wakes every
// one of them in turn.
TEST(StoreMutex, ExcludesAndWakesSleepers) {
  StoreMutex mu;
  long counter = 0;
  constexpr int kThreads = 6, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard g(mu);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);

  threads.clear();
  mu.lock();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      std::lock_guard g(mu);
      ++counter;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * (kRounds + 1));
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

}  // namespace
}  // namespace tarvik::cache::testing
