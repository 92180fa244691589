#include <gtest/gtest.h>

#include <fstream>

#include "redis/host_times.hpp"

namespace {

using namespace tarvik::server;

TEST(HostTimes, SummaryLineGivesBusyAndStolenTicks) {
  struct Case {
    const char* text;
    std::optional<HostTimes> want;
  };
  const Case cases[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice, then the processors.
      {"cpu  100 20 30 9000 50 4 6 40 7 0\ncpu0 1 2 3 4 5 6 7 8 9 0\n", HostTimes{160, 40}},
      // A read cut short inside the line still has the fields before the cut.
      {"cpu  100 20 30 9000 50 4 6 40 7", HostTimes{160, 40}},
      // A kernel that does not count steal.
      {"cpu  100 20 30 9000 50 4 6\n", HostTimes{160, 0}},
      {"cpu  100 20 30\n", std::nullopt},
      {"cpu0 100 20 30 9000 50 4 6 40 7 0\n", std::nullopt},
      {"cpu  100 x 30 9000 50 4 6 40\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_host_times(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->busy, c.want->busy);
    EXPECT_EQ(got->stolen, c.want->stolen);
  }
}

TEST(HostTimes, CrowdedWhenStealPassesHalfTheBusyTime) {
  const HostTimes before{1000, 100};
  EXPECT_FALSE(host_crowded(before, {2000, 600}));  // stole exactly half of 1000 busy ticks
  EXPECT_TRUE(host_crowded(before, {2000, 601}));
  EXPECT_FALSE(host_crowded(before, {1000, 900}));  // nothing ran: nothing to judge
  EXPECT_FALSE(host_crowded(before, {500, 2000}));  // counts went back
}

TEST(HostTimes, ThisMachineCanBeRead) {
  if (!std::ifstream("/proc/stat")) GTEST_SKIP() << "no /proc/stat";
  const HostCounts counts;
  auto first = counts.read();
  ASSERT_TRUE(first.has_value());
  auto second = counts.read();
  ASSERT_TRUE(second.has_value());
  EXPECT_GE(second->busy, first->busy);
  EXPECT_GE(second->stolen, first->stolen);
}

}  // namespace
