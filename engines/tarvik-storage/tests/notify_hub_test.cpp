/*
 * Lets four threads notify one hub at once and checks that both listeners get each notification,
 * in subscription order, before the next begins.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tarvik-storage/notify_hub.hpp"

using namespace tarvik;

TEST(NotifyHub, ListenersRunInOrderAndNotificationsDoNotInterleave) {
  NotifyHub hub;
  std::vector<std::pair<int, std::uint64_t>> seen;  // guarded by the hub's own mutex
  hub.subscribe([&](std::uint64_t s) { seen.emplace_back(1, s); });
  hub.subscribe([&](std::uint64_t s) { seen.emplace_back(2, s); });
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      // Values are distinct across threads (thread 2, step 5 sends 2005), so equal neighbours in
      // seen come from one notification.
      for (int i = 0; i < 100; ++i) hub.notify(static_cast<std::uint64_t>(t * 1000 + i));
    });
  for (auto& t : ts) t.join();
  ASSERT_EQ(seen.size(), 800u);
  for (std::size_t i = 0; i < seen.size(); i += 2) {
    EXPECT_EQ(seen[i].first, 1);
    EXPECT_EQ(seen[i + 1].first, 2);
    EXPECT_EQ(seen[i].second, seen[i + 1].second);
  }
}
