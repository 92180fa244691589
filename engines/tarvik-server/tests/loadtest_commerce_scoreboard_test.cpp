// The scoreboard of a commerce or social run and the report built from it: the registered
// checks with their exact descriptions, the recording rules, the percentile rule, the
// timeline's bounds and clock, and the verdict of the final report.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "loadtest/final_checks.hpp"
#include "loadtest/load_run.hpp"
#include "loadtest/scoreboard.hpp"

namespace {

using tarvik::JsonValue;
using tarvik::server::LoadRun;
using tarvik::server::LoadTestOptions;
using tarvik::server::Scoreboard;

LoadTestOptions commerce_options() {
  LoadTestOptions o;
  o.workload = "commerce";
  return o;
}

// Each call builds a separate LoadRun, but they all name the same directory under the system's
// temp path, so anything a test left on disk there would be visible to the next.
std::shared_ptr<LoadRun> scratch_run() {
  return std::make_shared<LoadRun>(std::filesystem::temp_directory_path() / "tarvik-scoreboard-test", nullptr,
                                   tarvik::server::Settings{});
}

TEST(CommerceScoreboard, RegistersTheFourteenChecksWithTheirDescriptions) {
  Scoreboard board(commerce_options());
  // The report is taken before anything is recorded, so the rules in it come from registration
  // alone; a rule that nobody evaluates still has its entry.
  const JsonValue report = board.report_json();
  const auto& rules = report.find("rules")->as_array();
  const std::pair<const char*, const char*> expected[] = {
      {"analytics-matches", "Order counts rebuilt from the events equal the counts in SQL"},
      {"cache-consistency",
       "A value written to the cache reads back the same; a lock is never held twice; documents read back intact"},
      {"coupons", "Each coupon's use count equals the orders using it and never passes its limit"},
      {"deliveries-settle", "Every notification ends delivered or dead-lettered"},
      {"events-complete", "Every order change reaches the stream once and makes exactly one notification"},
      {"events-ordered", "Events for one order arrive in the order they happened"},
      {"idempotency", "A resubmitted order never creates a second order"},
      {"ledger-balances", "Debits equal credits in the ledger, overall and for every posting"},
      {"loyalty", "Each customer's loyalty points equal the points of their orders still standing"},
      {"no-oversell",
       "Stock never goes below zero and reserved never exceeds on hand, even when many shoppers race for the last units"},
      {"order-money", "Each order's total equals its lines plus tax less discount, and equals its invoice and payment"},
      {"reserved-matches-open-orders", "Reserved stock equals the quantities of paid orders not yet shipped"},
      {"stock-matches-movements", "Every warehouse's stock equals the sum of its stock movements"},
      {"tenant-isolation", "A region's users never see another region's rows"},
  };
  // This has to be an ASSERT: the loop below indexes both lists by the same i and would run past
  // the shorter one if their sizes differed.
  ASSERT_EQ(rules.size(), std::size(expected));
  // Rules are compared by position, so their order is part of the expectation. The names are in
  // alphabetical order, and a new rule has to be put in its sorted place here.
  for (std::size_t i = 0; i < rules.size(); ++i) {
    EXPECT_EQ(rules[i].find("name")->as_string(), expected[i].first);
    EXPECT_EQ(rules[i].find("description")->as_string(), expected[i].second);
    // A rule that has not failed reports null rather than an empty string, so a reader can tell
    // "no failure" from a failure without text.
    EXPECT_TRUE(rules[i].find("lastFailure")->is_null());
  }
  LoadTestOptions social;
  social.workload = "social";
  EXPECT_EQ(Scoreboard(social).report_json().find("rules")->as_array().size(), 16u);
  // Without options there is no board: create gives a null pointer, which callers have to test
  // before use.
  EXPECT_EQ(Scoreboard::create(std::nullopt), nullptr);
}

TEST(CommerceScoreboard, ChecksKeepTheLatestFailureAndCountEveryOne) {
  Scoreboard board(commerce_options());
  // record_check hands back the verdict it was given, so a caller can record a result and branch
  // on it in one expression.
  EXPECT_TRUE(board.record_check("coupons", true));
  EXPECT_FALSE(board.record_check("coupons", false, "2 coupons whose use count is wrong"));
  EXPECT_FALSE(board.record_check("coupons", false, "3 coupons whose use count is wrong"));
  const auto c = board.check("coupons");
  ASSERT_TRUE(c);
  // One pass and two failures make 3 checks, 2 of them failed. Only the text of the second failure
  // stays, since a later failure replaces the earlier one.
  EXPECT_EQ(c->checks, 3u);
  EXPECT_EQ(c->failed, 2u);
  EXPECT_EQ(c->lastFailure, "3 coupons whose use count is wrong");
  // False on two counts: coupons has failed, and the other thirteen rules were never evaluated.
  EXPECT_FALSE(board.finish("done", 1).find("passed")->as_bool());
  // Every rule evaluated and none failed: passed.
  Scoreboard clean(commerce_options());
  // Looping over commerce_checks() rather than a written list keeps this true when a rule is
  // added, because one rule left unevaluated would already turn the verdict to false.
  for (const auto& c : tarvik::server::commerce_checks()) clean.record_check(c.name, true);
  const JsonValue report = clean.finish("reached 10 transactions", 7);
  EXPECT_TRUE(report.find("passed")->as_bool());
  EXPECT_EQ(report.find("checksNotRun")->dump(), "[]");
  EXPECT_EQ(report.find("finishedBecause")->as_string(), "reached 10 transactions");
  EXPECT_EQ(report.find("seconds")->as_u64(), 7u);
  EXPECT_TRUE(report.find("finishedAt")->is_string());
}

// What was not checked never passes: a rule that nothing evaluated, or that a step of the
// final checks could not evaluate, makes the report fail and is named in it.
TEST(CommerceScoreboard, ARuleNotEvaluatedFailsTheReportAndIsNamed) {
  auto run = scratch_run();
  Scoreboard never(commerce_options());
  // Twelve of the fourteen rules are recorded as passed. The two left out must be exactly the ones
  // named in checksNotRun, in the order of the rule list.
  for (const auto& c : tarvik::server::commerce_checks())
    if (c.name != "coupons" && c.name != "events-ordered") never.record_check(c.name, true);
  const JsonValue unchecked = never.finish("done", 1);
  EXPECT_FALSE(unchecked.find("passed")->as_bool());
  EXPECT_EQ(unchecked.find("checksNotRun")->dump(), R"(["coupons","events-ordered"])");

  // Evaluated during the run, but its final check could not run: not passed either. A rule
  // keeps the worst outcome of its steps.
  Scoreboard board(commerce_options());
  // With every rule passed on the board itself, what goes wrong below can only come from the final
  // steps recorded through FinalChecks.
  for (const auto& c : tarvik::server::commerce_checks()) board.record_check(c.name, true);
  tarvik::server::FinalChecks verdict(board, *run);
  EXPECT_TRUE(verdict.record("no-oversell", true));
  // The pass recorded next must not lift this: once a step could not run, the rule stays "not
  // run".
  verdict.not_run("coupons");
  verdict.record("coupons", true);
  // Pass, failure, pass: the failure in the middle has to survive the later pass, so the order of
  // these three calls matters.
  verdict.record("tenant-isolation", true);
  verdict.record("tenant-isolation", false, "a north token sees 2 rows of other regions in orders");
  verdict.record("tenant-isolation", true);
  using Outcome = tarvik::server::FinalChecks::Outcome;
  EXPECT_EQ(verdict.outcome("coupons"), Outcome::not_run);
  EXPECT_EQ(verdict.outcome("tenant-isolation"), Outcome::failed);
  // The board has a pass for loyalty, but no final step touched it, so FinalChecks has no outcome
  // for it, which is different from "not run".
  EXPECT_EQ(verdict.outcome("loyalty"), std::nullopt);
  EXPECT_FALSE(verdict.passed());
  // Four results were recorded after not_run, one of them a failure, yet its message is still the
  // last one in the log.
  EXPECT_EQ(run->log_after(0).back().msg, "check not run: coupons");
  // finish builds the report first and fill_report then amends that object with the final steps'
  // results, so the two calls have to stay in this order.
  JsonValue report = board.finish("stopped", 3);
  verdict.fill_report(report.as_object());
  EXPECT_FALSE(report.find("passed")->as_bool());
  // A failed rule is not listed here: tenant-isolation was evaluated, so only coupons counts as
  // not run.
  EXPECT_EQ(report.find("checksNotRun")->dump(), R"(["coupons"])");
  // Entries follow the order in which the rules were first recorded, not the alphabet, and three
  // results for tenant-isolation make one entry. Loyalty has none.
  EXPECT_EQ(report.find("checks")->dump(),
            R"([{"name":"no-oversell","outcome":"passed"},{"name":"coupons","outcome":"not run"},)"
            R"({"name":"tenant-isolation","outcome":"failed"}])");

  // With every rule evaluated and passed, one final step not run is all it takes.
  Scoreboard fine(commerce_options());
  for (const auto& c : tarvik::server::commerce_checks()) fine.record_check(c.name, true);
  tarvik::server::FinalChecks ran(fine, *run);
  // One final step is enough for a pass here: rules without a final step rest on what the board
  // recorded during the run.
  ran.record("order-money", true);
  JsonValue passing = fine.finish("stopped", 3);
  ran.fill_report(passing.as_object());
  EXPECT_TRUE(passing.find("passed")->as_bool());
  // A fresh FinalChecks over the same board starts without outcomes, so the only difference from
  // the passing case is the step that did not run.
  tarvik::server::FinalChecks missed(fine, *run);
  missed.not_run("order-money");
  JsonValue failing = fine.finish("stopped", 3);
  missed.fill_report(failing.as_object());
  EXPECT_FALSE(failing.find("passed")->as_bool());
  EXPECT_EQ(failing.find("checksNotRun")->dump(), R"(["order-money"])");
}

TEST(CommerceScoreboard, PercentilesFollowOneRule) {
  using tarvik::server::percentile;
  // Deliberately unsorted. The results fit taking index floor(q * n) of the sorted values: 0.95 *
  // 4 gives index 3, the value 4, and 0.5 * 4 gives index 2, the value 3, not the average 2.5.
  const std::vector<double> four = {3, 1, 4, 2};
  EXPECT_DOUBLE_EQ(percentile(std::span<const double>(four), 0.95), 4.0);
  EXPECT_DOUBLE_EQ(percentile(std::span<const double>(four), 0.5), 3.0);
  const std::vector<double> one = {12.345};
  // A single value answers for every quantile, and the result is rounded to one decimal, so 12.345
  // becomes 12.3.
  EXPECT_DOUBLE_EQ(percentile(std::span<const double>(one), 0.99), 12.3);
  // Empty input gives 0 instead of reading an element that does not exist.
  EXPECT_DOUBLE_EQ(percentile(std::span<const double>(std::vector<double>{}), 0.5), 0.0);
}

TEST(CommerceScoreboard, ActionRingsAreBoundedWhileCountsGrow) {
  Scoreboard board(commerce_options());
  // The first latency is far above the rest: once it drops out of the ring, p99 falls.
  board.record_action("browse", 1000, true);
  // Odd values of i are recorded as errors, 1000 of the 2000; with the first action that makes a
  // count of 2001.
  for (int i = 0; i < 2000; ++i) board.record_action("browse", 1, i % 2 == 0);
  const JsonValue report = board.report_json();
  const auto& ops = report.find("operations")->as_array();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].find("op")->as_string(), "browse");
  EXPECT_EQ(ops[0].find("count")->as_u64(), 2001u);
  EXPECT_EQ(ops[0].find("errors")->as_u64(), 1000u);
  EXPECT_DOUBLE_EQ(ops[0].find("p99")->number_as_double(), 1.0);
  EXPECT_EQ(board.total_actions(), 2001u);
}

TEST(CommerceScoreboard, SamplesCountTheirSecondsAndStayBounded) {
  auto run = scratch_run();
  Scoreboard board(commerce_options());
  // No actions: every rate and percentile of the sample is 0.
  auto mark = board.sample_stats(*run, {std::chrono::steady_clock::now(), 0, 0});
  JsonValue report = board.report_json();
  const JsonValue& first = report.find("timeline")->as_array().at(0);
  EXPECT_EQ(first.find("t")->as_u64(), 0u);
  EXPECT_DOUBLE_EQ(first.find("ops")->number_as_double(), 0);
  EXPECT_DOUBLE_EQ(first.find("p95")->number_as_double(), 0);
  EXPECT_DOUBLE_EQ(first.find("deliveryP95")->number_as_double(), 0);
  // The exact size makes a field added to or removed from a sample fail here.
  EXPECT_EQ(first.as_object().size(), 10u);

  // 1.4 s after it: t 1. A mark taken 1.4 s "earlier" stands in for the wait.
  board.transactions = 14;
  // With 14 transactions and 7 actions over 1.4 s, the rates are 14 / 1.4 = 10 and 7 / 1.4 = 5 per
  // second.
  for (int i = 0; i < 7; ++i) board.record_action("cart", 2, true);
  mark = board.sample_stats(*run, {mark.at - std::chrono::milliseconds(1400), 0, 0});
  // This replaces the document that first refers into, so first must not be read from here on.
  report = board.report_json();
  const JsonValue& second = report.find("timeline")->as_array().at(1);
  EXPECT_EQ(second.find("t")->as_u64(), 1u);
  // The real time spent since the previous mark adds to the 1.4 s and lowers the rate a little;
  // the tolerance of 0.2 leaves room for about 28 ms.
  EXPECT_NEAR(second.find("tps")->number_as_double(), 10.0, 0.2);
  EXPECT_NEAR(second.find("ops")->number_as_double(), 5.0, 0.2);

  // Each call takes the mark the previous one returned. With the two samples above, 7201 are taken
  // in all; 5401 remain held, and the report thins those to 450 points.
  for (int i = 0; i < 7199; ++i) mark = board.sample_stats(*run, mark);
  EXPECT_EQ(board.sample_count(), 7201u - 1800u);
  EXPECT_EQ(board.report_json().find("timeline")->as_array().size(), 450u);
}

TEST(CommerceScoreboard, ReportCarriesTheCountersAndDeliveries) {
  using tarvik::server::BusinessCounter;
  using tarvik::server::EventCounter;
  Scoreboard board(commerce_options());
  board.add(BusinessCounter::orders, 3);
  // Without an amount, add counts one.
  board.add(EventCounter::deadLetters);
  // Lag is a level that is set outright, not a counter that is added to, and the report shows the
  // value it has at that moment.
  board.lag = 40;
  for (double ms : {10.0, 20.0, 30.0}) board.record_delivery(ms);
  const JsonValue report = board.report_json();
  EXPECT_EQ(report.find("business")->find("orders")->as_u64(), 3u);
  // All eleven business counters are present although only orders was touched; the untouched ones
  // are not left out.
  EXPECT_EQ(report.find("business")->as_object().size(), 11u);
  EXPECT_EQ(report.find("events")->find("deadLetters")->as_u64(), 1u);
  EXPECT_EQ(report.find("events")->find("lag")->as_u64(), 40u);
  EXPECT_DOUBLE_EQ(report.find("events")->find("deliveryMs")->find("p50")->number_as_double(), 20.0);
  EXPECT_EQ(report.find("phase")->as_string(), "preparing");
  EXPECT_EQ(report.find("config")->find("workload")->as_string(), "commerce");

  // The social report: its named counters, and "busy" always from the counter of that name.
  LoadTestOptions social;
  social.workload = "social";
  Scoreboard s(social);
  s.count("likes", 2);
  // The named count of 9 and the counter's 1 differ on purpose, so the 1 expected below shows
  // which of the two the report uses.
  s.count("busy", 9);
  s.add(BusinessCounter::busy, 1);
  const JsonValue sr = s.report_json();
  EXPECT_EQ(sr.find("business")->find("likes")->as_u64(), 2u);
  EXPECT_EQ(sr.find("business")->find("busy")->as_u64(), 1u);
}

}  // namespace
