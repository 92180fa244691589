// The generic driver's decisions on figures: the host pause with its hysteresis, and the end
// of a run on spent AI credit; and the tenant check of a worker while other workers add and
// remove records around it.

#include <gtest/gtest.h>

#include <atomic>

#include "loadtest/ai_settings.hpp"
#include "loadtest/generic/generic_workload.hpp"
#include "loadtest/generic/run_rules.hpp"
#include "loadtest_stub.hpp"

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
    if (change) {
      EXPECT_EQ(change->msg, "host back to CPU 71% / memory 71% after 15 s: workers resumed");
    }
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

// The tenant's count and the admin's are separate statements; records that other workers
// remove or add between them must not fail the check, while a tenant that sees other tenants'
// rows, or more of its own than there could be, still does.
TEST(GenericWorkerChecks, TenantCountsWithRecordsComingAndGoingAroundThem) {
  struct Case {
    std::int64_t own;      // the tenant's records before the check
    std::int64_t created;  // records other workers create between the admin's count and the tenant's read
    std::int64_t change;   // records added (+) or removed (-) right after the tenant's read
    std::int64_t extra;    // rows the tenant sees beyond its own
    std::int64_t others;   // rows of other tenants it sees
    bool passes;
  } cases[] = {
      {5, 0, -1, 0, 0, true},   // a record deleted after the tenant's read
      {5, 1, -2, 0, 0, true},   // one created before it, two deleted after it
      {5, 2, 0, 0, 0, true},
      {5, 0, +2, 0, 0, true},   // records added
      {5, 0, 0, 0, 0, true},
      {0, 0, 0, 0, 0, true},
      {5, 0, 0, 0, 1, false},   // another tenant's row
      {5, 0, -1, 1, 0, false},  // more of its own than there ever were
      {5, 1, 0, 1, 0, false},   // more than the creations meanwhile explain
  };
  for (const Case& c : cases) {
    std::atomic<std::int64_t> own{c.own};
    auto w = std::make_shared<GenericWorkload>();
    tarvik_test::StubServer stub([&](const tarvik_test::StubRequest& r) -> tarvik_test::StubAnswer {
      if (r.target.ends_with("/tokens")) return {200, R"({"token":"tt_tenant"})"};
      if (r.headers.at("authorization") == "Bearer tt_tenant") {
        // Creations by other workers, counted as the workload counts its own.
        w->creates_begun += static_cast<std::uint64_t>(c.created);
        own += c.created;
        w->creates_ended += static_cast<std::uint64_t>(c.created);
        const std::int64_t seen = own.load() + c.extra;
        own += c.change;
        return {200, R"({"rows":[[)" + std::to_string(seen + c.others) + "," + std::to_string(c.others) + "]]}"};
      }
      return {200, R"({"rows":[[)" + std::to_string(own.load()) + "]]}"};
    });
    tarvik_test::TempDir dir;
    w->run = load_ai_settings(dir.path(), "secret");
    w->ctx = std::make_shared<WorkloadContext>(stub.url(), "run-key", AgentTrust{});
    Business b = business_catalogue(1, builtin_design(1));
    GenericClient client(*w);
    const auto before = w->run->with_stats([](RunStats& s) { return std::pair{s.checksPassed, s.checksFailed}; });
    ASSERT_TRUE(tenant_isolation_check(*w, client, b)) << c.own << " " << c.change;
    const auto after = w->run->with_stats([](RunStats& s) { return std::pair{s.checksPassed, s.checksFailed}; });
    EXPECT_EQ(after.first - before.first, c.passes ? 1u : 0u) << c.own << " " << c.created << " " << c.change << " " << c.others;
    EXPECT_EQ(after.second - before.second, c.passes ? 0u : 1u) << c.own << " " << c.created << " " << c.change << " " << c.others;
  }
}

}  // namespace
