// The generic driver's decisions on figures: the host pause with its hysteresis, and the end
// of a run on spent AI credit.

#include <gtest/gtest.h>

#include "loadtest/generic/run_rules.hpp"

namespace {

using namespace tarvik::server;
using namespace std::chrono_literals;

TEST(GenericDriverRules, HostPauseHasAThresholdAndAHysteresis) {
  const SteadyTime t0{};
  HostPause p;
  EXPECT_FALSE(apply_host_pause(p, 80, 80, t0));  // at the threshold is not above it
  auto paused = apply_host_pause(p, 80.1, 10, t0);
  ASSERT_TRUE(paused);
  EXPECT_TRUE(paused->paused);
  EXPECT_EQ(paused->msg, "host at CPU 80% / memory 10%: workers paused until both are below 72%");
  EXPECT_FALSE(apply_host_pause(p, 95, 95, t0 + 1s));  // already paused

  struct Step {
    double cpu, memory;
    std::chrono::milliseconds after;
    bool resumes;
  } steps[] = {
      {71, 10, 10s, false},     // low, but too soon
      {71, 10, 15s, false},     // exactly 15 s is not more than 15 s
      {71, 75, 20s, false},     // memory still high
      {72, 10, 20s, false},     // 72 is not below 72
      {71, 71, 15500ms, true},  // both low after more than 15 s
  };
  for (const Step& s : steps) {
    auto change = apply_host_pause(p, s.cpu, s.memory, t0 + s.after);
    EXPECT_EQ(change.has_value(), s.resumes) << s.cpu << " " << s.memory << " " << s.after.count();
    if (change) EXPECT_EQ(change->msg, "host back to CPU 71% / memory 71% after 15 s: workers resumed");
  }
  EXPECT_FALSE(p.paused);
  EXPECT_TRUE(apply_host_pause(p, 10, 81, t0 + 30s));  // memory alone pauses too
}

TEST(GenericDriverRules, AiCreditEndsTheRun) {
  struct Case {
    double balance;
    std::optional<double> at_start;
    double budget;
    std::optional<std::string> want;
  } cases[] = {
      {0.01, 10, 0, "the AI credit ran out"},
      {0.011, 10, 0, std::nullopt},
      {5, 10, 5, "the AI budget of $5.00 was spent"},
      {5.01, 10, 5, std::nullopt},
      {1, 100, 0, std::nullopt},  // no budget: only the credit counts
      {1, std::nullopt, 5, std::nullopt},
      {-3, std::nullopt, 0, "the AI credit ran out"},
  };
  for (const Case& c : cases) EXPECT_EQ(ai_credit_reason(c.balance, c.at_start, c.budget), c.want) << c.balance;
}

}  // namespace
