/*
 * Checks the load test's state and helpers inside the test's own process: log, counters, status
 * JSON, saved reports, run options, runner and host readings. Many tests build a run with
 * load_ai_settings over a TempDir, feed it entries, operations or flags, then read the outcome
 * back through loadtest_status_json or the log, so what is checked is mostly what a caller would
 * see. The run holds its state across calls, and several tests rely on the order of their steps,
 * each expectation building on the changes before it. Pure functions such as the option parser and
 * the percentile are checked with tables of cases instead.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "loadtest/ai_settings.hpp"
#include "loadtest/host_load.hpp"
#include "loadtest/load_run.hpp"
#include "loadtest/pretty_json.hpp"
#include "loadtest/run_options.hpp"
#include "loadtest/runner.hpp"
#include "runtime/app_state.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik_process.hpp"

namespace {

using namespace tarvik::server;
using tarvik::json::JsonValue;
using tarvik_test::TempDir;

// Text that does not parse is recorded as a failure with the text itself, and the test goes on
// with a default value instead of dereferencing an empty result.
JsonValue parse(std::string_view text) {
  auto v = tarvik::json::parse_json_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

// An absent member gives a reference to one shared default value, so lookups can be nested without
// a check between them. The reference otherwise points into v and must not outlive it: passing a
// temporary status is fine within one statement, while a longer use needs the status kept in a
// variable.
const JsonValue& at(const JsonValue& v, std::string_view key) {
  static const JsonValue missing;
  const JsonValue* m = v.find(key);
  return m ? *m : missing;
}

// Binary mode leaves line ends as they are on disk, so a saved report can be compared byte for
// byte.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LoadTestLog, RingKeepsTheNewest5000AndNumbersGoOnAcrossRuns) {
  TempDir dir;
  auto run = load_ai_settings(dir.path(), "secret");
  // One entry more than the ring holds, so exactly entry 1 falls out and the oldest one left is
  // number 2.
  for (int i = 1; i <= 5001; ++i) run->log("info", "server", "entry " + std::to_string(i));
  auto all = run->log_after(0);
  ASSERT_EQ(all.size(), 5000u);
  EXPECT_EQ(all.front().seq, 2u);
  EXPECT_EQ(all.front().msg, "entry 2");
  EXPECT_EQ(all.back().seq, 5001u);
  // A new run does not clear the log nor restart its numbering.
  run->reset_stats();
  run->log("info", "server", "next run");
  // The reset came after 5001 entries, so the next number has to be 5002. A reader that remembers
  // the last number it saw can therefore carry on into the next run.
  EXPECT_EQ(run->log_after(5001).at(0).seq, 5002u);

  // The log endpoint's page: after and limit.
  auto page = run->log_page(5000, 1);
  // Entries 5001 and 5002 both come after 5000, but the limit of 1 leaves room for one; the older
  // of the two is dropped.
  ASSERT_EQ(page.lines.size(), 1u);
  EXPECT_EQ(page.lines[0].seq, 5002u) << "the newest entries are kept when more arrived";
  EXPECT_EQ(page.last, 5002u);
  // Asking from the newest number gives no lines, yet last stays at 5002, so a poller that passes
  // last back as its next starting point does not fall back to the beginning.
  EXPECT_TRUE(run->log_page(5002, 300).lines.empty());
  EXPECT_EQ(run->log_page(5002, 300).last, 5002u);
  // The bound is exclusive: after 4998 come 4999, 5000, 5001 and 5002.
  EXPECT_EQ(run->log_page(4998, 300).lines.size(), 4u);

  // The text and the value are built by two methods and must agree. Comparing parsed values may
  // not show the order of members, so the start of the text is checked as well.
  EXPECT_EQ(parse(all.front().to_json()), all.front().to_value());
  EXPECT_TRUE(all.front().to_json().starts_with("{\"seq\":2,\"at\":\"")) << "members in declared order";
}

TEST(LoadTestLog, ChecksAreCountedAndFailedOnesLoggedAsErrors) {
  TempDir dir;
  auto run = load_ai_settings(dir.path(), "secret");
  run->record_check("halvenrow", true, "orders add up");
  run->record_check("skelmet", false, "cache holds the order");
  auto lines = run->log_after(0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "check");
  EXPECT_EQ(lines[0].msg, "orders add up");
  EXPECT_EQ(lines[1].level, "error");
  EXPECT_EQ(lines[1].engine, "skelmet");
  EXPECT_EQ(lines[1].msg, "check failed: cache holds the order");
  // The two log lines do not carry a total, so the counters are read from the status.
  auto status = loadtest_status_json(*run);
  EXPECT_EQ(at(status, "checksPassed").as_u64(), 1u);
  EXPECT_EQ(at(status, "checksFailed").as_u64(), 1u);
}

TEST(LoadTestStats, PercentilesRoundTheSampleAtTheNearestRank) {
  struct Case {
    std::vector<double> ring;
    double q;
    double want;
  };
  // The samples are unsorted on purpose of the check: the function has to order them before taking
  // index round(q × (n − 1)). The result is then rounded to one decimal, so 7.25 gives 7.3, 0.04
  // gives 0.0 and 0.06 gives 0.1. An empty ring gives 0.
  const Case cases[] = {
      {{}, 0.5, 0},
      {{7.25}, 0.95, 7.3},
      {{5, 1, 4, 2, 3}, 0.5, 3},
      {{5, 1, 4, 2, 3}, 0.95, 5},  // round(0.95 × 4) = 4
      {{1, 2, 3, 4}, 0.5, 3},      // round(1.5) = 2: away from zero
      {{0.04, 0.06}, 0.0, 0.0},
      {{0.04, 0.06}, 1.0, 0.1},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(engine_latency_percentile(c.ring, c.q), c.want) << c.q;
}

TEST(LoadTestStats, EngineOperationsKeepTheLast2000LatenciesAndCountErrors) {
  TempDir dir;
  auto run = load_ai_settings(dir.path(), "secret");
  const auto now = std::chrono::steady_clock::now();
  // The last argument marks a failure. It is true for i = 0, 100, ... 2000, which makes 21 errors
  // in 2100 operations.
  for (int i = 0; i < 2100; ++i) run->record_engine_op("skelmet", now, i % 100 == 0);
  // Here the outcome is passed as a std::expected: one holding an error counts as a failed
  // operation, one holding a value as a good one.
  run->record_engine_op("halvenrow", now, std::expected<int, std::string>(std::unexpected("42P01 no table")));
  run->record_engine_op("cobbrenn", now, std::expected<int, std::string>(1));
  run->with_stats([](RunStats& s) {
    // 2100 + 1 + 1 operations, and 21 + 1 errors. The counts cover every operation, while the ring
    // of latencies stops at 2000, so a count must not be taken from the ring's size.
    EXPECT_EQ(s.ops, 2102u);
    EXPECT_EQ(s.errors, 22u);
    EXPECT_EQ(s.engines["skelmet"].count, 2100u);
    EXPECT_EQ(s.engines["skelmet"].errors, 21u);
    EXPECT_EQ(s.engines["skelmet"].ring.size(), 2000u);
  });
  // The status is a temporary that ends with this statement, so auto makes a copy of the rows.
  auto rows = at(loadtest_status_json(*run), "engines").as_array();
  ASSERT_EQ(rows.size(), 3u);
  // Ordered by engine id.
  EXPECT_EQ(at(rows[0], "engine").as_string(), "cobbrenn");
  EXPECT_EQ(at(rows[1], "engine").as_string(), "halvenrow");
  EXPECT_EQ(at(rows[1], "errors").as_u64(), 1u);
  EXPECT_EQ(at(rows[2], "ops").as_u64(), 2100u);
  // The latency comes from the real clock, so just its type can be checked.
  EXPECT_TRUE(at(rows[2], "p50").is_number());
}

TEST(LoadTestStatus, BeforeAnyRunEverythingIsEmptyAndTheKeyNeverShows) {
  TempDir dir;
  auto run = load_ai_settings(dir.path(), "secret");
  // Settings are taken as a copy, changed and put back; changing s alone would not reach the run.
  Settings s = run->settings();
  s.key_sealed = seal_ai_key(*run->keyCipher, "sk-0123456789abcdef");
  s.key_hint = ai_key_hint("sk-0123456789abcdef");
  run->set_settings(s);
  const JsonValue status = loadtest_status_json(*run);
  EXPECT_EQ(at(status, "state").as_string(), "stopped");
  EXPECT_EQ(at(status, "workload").as_string(), "commerce");
  EXPECT_TRUE(at(status, "commerce").is_null());
  EXPECT_TRUE(at(status, "seconds").is_null());
  EXPECT_TRUE(at(status, "startedAt").is_null());
  EXPECT_TRUE(at(status, "finishedBecause").is_null());
  EXPECT_EQ(at(status, "ops").as_u64(), 0u);
  EXPECT_TRUE(at(status, "engines").as_array().empty());
  EXPECT_EQ(at(status, "maxUsers").as_u64(), 20000u);
  EXPECT_EQ(at(status, "diskBudgetMb").as_u64(), 2048u);
  EXPECT_EQ(at(status, "intensity").as_string(), "light");
  EXPECT_EQ(at(status, "database").as_string(), "loadtest");
  const JsonValue& ai = at(status, "ai");
  EXPECT_TRUE(at(ai, "configured").as_bool());
  // The hint keeps the first three and the last four characters of the key, with an ellipsis
  // between them.
  EXPECT_EQ(at(ai, "keyHint").as_string(), "sk-\u2026cdef");
  EXPECT_TRUE(at(ai, "balanceUsd").is_null());
  EXPECT_TRUE(at(ai, "spentUsd").is_null());
  // The whole document is searched, for the sealed form and for the digits in the middle of the
  // plain key. The key's last four characters cannot be searched for, as the hint shows them.
  EXPECT_EQ(status.dump().find(s.key_sealed), std::string::npos);
  EXPECT_EQ(status.dump().find("0123456789"), std::string::npos);
}

TEST(LoadTestStatus, StateFollowsTheFlagsAndSpentNeverGoesBelowZero) {
  TempDir dir;
  auto run = load_ai_settings(dir.path(), "secret");
  run->running = true;
  run->reset_stats();
  EXPECT_EQ(at(loadtest_status_json(*run), "state").as_string(), "running");
  EXPECT_TRUE(at(loadtest_status_json(*run), "seconds").is_number());
  // The flags pile up from here on: users_paused stays set when stop is raised, and both are still
  // set when running is cleared. The expected states thus also fix the precedence: not running
  // comes before stopping, and stopping before paused.
  run->with_stats([](RunStats& s) { s.users_paused = true; });
  EXPECT_EQ(at(loadtest_status_json(*run), "state").as_string(), "paused");
  run->stop = true;
  EXPECT_EQ(at(loadtest_status_json(*run), "state").as_string(), "stopping");
  run->running = false;
  EXPECT_EQ(at(loadtest_status_json(*run), "state").as_string(), "stopped");
  EXPECT_TRUE(at(loadtest_status_json(*run), "seconds").is_null());

  run->with_stats([](RunStats& s) {
    // 10.0 − 9.87654 is 0.12346, which is given to four decimals as 0.1235.
    s.balanceAtStart = 10.0;
    s.balance = 9.87654;
  });
  EXPECT_DOUBLE_EQ(at(at(loadtest_status_json(*run), "ai"), "spentUsd").as_f64(), 0.1235);
  // A balance above the starting one, as after a top-up, would make the difference −2; the status
  // reports 0 instead.
  run->with_stats([](RunStats& s) { s.balance = 12.0; });
  EXPECT_DOUBLE_EQ(at(at(loadtest_status_json(*run), "ai"), "spentUsd").number_as_double(), 0.0);
}

TEST(LoadTestReports, SavedThroughARenameUnderATimeStampedName) {
  TempDir dir;
  // The folder "loadtest" is not made here, so saving has to work when the test has not prepared
  // it.
  auto run = load_ai_settings(dir.path() / "loadtest", "secret");
  JsonValue report = parse(R"({"passed":true,"finishedBecause":"stopped","checks":[1,2]})");
  auto first = run->save_report(report);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = run->save_report(report);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  // Two saves right after each other must still get different names, in an order that plain string
  // comparison keeps.
  EXPECT_LT(first->filename().string(), second->filename().string()) << "names sort by the time of writing";
  const std::string name = first->filename().string();
  EXPECT_TRUE(name.starts_with("report-")) << name;
  EXPECT_EQ(name.substr(name.size() - 5), ".json");
  // Cuts off the 7 characters of "report-" and the 5 of ".json", 12 together, leaving the time
  // stamp, which must hold neither dots nor colons.
  EXPECT_EQ(name.substr(7, name.size() - 12).find_first_of(".:"), std::string::npos) << name;
  // The members come out sorted by name although the input began with "passed", and no newline
  // follows the last brace.
  EXPECT_EQ(read_file(*first), "{\n  \"checks\": [\n    1,\n    2\n  ],\n  \"finishedBecause\": \"stopped\",\n  \"passed\": true\n}");
  for (const auto& e : std::filesystem::directory_iterator(first->parent_path()))
    EXPECT_NE(e.path().extension(), ".tmp") << "no temporary file is left behind";
}

TEST(LoadTestReports, AFailedSaveIsLoggedAndGivenBack) {
  TempDir dir;
  // A file where the folder "reports" should be: nothing can be written below it.
  std::filesystem::create_directories(dir.path() / "loadtest");
  // The stream is a temporary, closed at the end of the statement, so the file is in place before
  // the save is tried. A file used as a folder fails for root too, which missing write permission
  // would not.
  std::ofstream(dir.path() / "loadtest" / "reports") << "in the way";
  auto run = load_ai_settings(dir.path() / "loadtest", "secret");
  auto saved = run->save_report(JsonValue(true));
  ASSERT_FALSE(saved.has_value());
  auto lines = run->log_after(0);
  // A single line also shows that loading the settings logged nothing of its own.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_TRUE(lines[0].msg.starts_with("could not save the run's report: ")) << lines[0].msg;
}

TEST(LoadTestReports, DataSizeCountsFilesBelowWithoutFollowingLinks) {
  TempDir dir;
  const auto objects = dir.path() / "objects" / "loadtest";
  std::filesystem::create_directories(objects / "sub");
  EXPECT_EQ(loadtest_data_mb(dir.path()), 0u) << "missing folders count as empty";
  std::ofstream(objects / "sub" / "a", std::ios::binary) << std::string(1048575, 'x');
  EXPECT_EQ(dir_size(dir.path() / "objects"), 1048575u);
  EXPECT_EQ(loadtest_data_mb(dir.path()), 0u) << "a byte short of a MiB is 0 MiB";
  // The link lies inside the counted tree and leads to the same file; following it would count
  // 2097150 bytes instead of 1048575.
  std::filesystem::create_directory_symlink(objects / "sub", objects / "link");
  EXPECT_EQ(dir_size(objects), 1048575u) << "the link is not followed";
  std::filesystem::create_directories(dir.path() / "databases" / "loadtest");
  std::filesystem::create_directories(dir.path() / "databases" / "other");
  // 1048575 + 1048577 bytes are exactly 2 MiB. The sizes must be added before dividing: rounded
  // down one by one they would give 0 + 1.
  std::ofstream(dir.path() / "databases" / "loadtest" / "store", std::ios::binary) << std::string(1048577, 'y');
  // 4 MiB in another database, which must not show up in the load test's figure.
  std::ofstream(dir.path() / "databases" / "other" / "store", std::ios::binary) << std::string(4 * 1048576, 'z');
  EXPECT_EQ(loadtest_data_mb(dir.path()), 2u);
  EXPECT_EQ(dir_size(dir.path() / "nowhere"), 0u);
}

TEST(LoadTestNames, DashedNamesAndTimeStamps) {
  // The underscore that ends the prefix becomes a dash, while the one inside "order_lines" stays.
  EXPECT_EQ(dashed_name("c7_", "order_lines"), "c7-order_lines");
  EXPECT_EQ(dashed_events_name("s12_"), "s12-events");
  EXPECT_EQ(split_at_dots_colons("2026-01-02T03:04:05.678Z"), "2026-01-02T03-04-05-678Z");
  // A bound of 0 has no number below it and gives 0.
  EXPECT_EQ(random_below(0), 0u);
  for (int i = 0; i < 100; ++i) EXPECT_LT(random_below(20), 20u);
}

TEST(LoadTestOptions, RefusalsWordForWord) {
  struct Case {
    const char* body;
    const char* workload;
    const char* error;
  };
  // Shares left out take their defaults before the sum is checked: shoppers 50 with staff 20 and
  // managers 10 makes 80, and members 50 with 15 and 5 makes 70, so both are refused. In the last
  // case the three shares of the other workload add up to 100 but do not help, as 1 + 15 + 5 is
  // 21.
  const Case cases[] = {
      {R"({"users":0})", "commerce", "users is 1 to 20000"},
      {R"({"users":20001})", "social", "users is 1 to 20000"},
      {R"({"shoppers":50})", "commerce", "shoppers, staff and managers add up to 100 (percent)"},
      {R"({"shoppers":18446744073709551615,"staff":0,"managers":0})", "commerce",
       "shoppers, staff and managers add up to 100 (percent)"},
      {R"({"members":50})", "social", "members, creators and moderators add up to 100 (percent)"},
      // Share keys of the other workload are not read.
      {R"({"shoppers":100,"staff":0,"managers":0,"members":1})", "social",
       "members, creators and moderators add up to 100 (percent)"},
  };
  for (const auto& c : cases) {
    auto o = parse_run_options(parse(c.body), c.workload);
    ASSERT_FALSE(o.has_value()) << c.body;
    EXPECT_EQ(o.error(), c.error) << c.body;
  }
}

TEST(LoadTestOptions, LenientMembersTakeTheirDefaults) {
  auto defaults = parse_run_options(parse("{}"), "commerce");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->to_json(),
            R"({"workload":"commerce","users":200,"transactions":100000,"shoppers":70,"staff":20,"managers":10,)"
            R"("realistic":true,"rampSeconds":60})");
  auto social = parse_run_options(parse(R"({"shoppers":1})"), "social");
  ASSERT_TRUE(social.has_value());
  EXPECT_EQ(social->workload, "social");
  // The social shares come back in the same three fields as the commerce ones, with defaults of
  // their own; the shoppers value of 1 in the body has no effect.
  EXPECT_EQ(std::tuple(social->shoppers, social->staff, social->managers), std::tuple(80, 15, 5));
  struct Case {
    const char* body;
    std::uint64_t users, ramp;
    bool realistic;
  };
  // A user count of the wrong kind (text, negative, fractional) falls back to 200, unlike 0 or
  // 20001, which are refused. A ramp that is too long is cut to 3600, and 0 is kept. Just the
  // exact lower-case text "maximum" turns realistic off.
  const Case cases[] = {
      {R"({"users":"300"})", 200, 60, true},
      {R"({"users":-5})", 200, 60, true},
      {R"({"users":2.5})", 200, 60, true},
      {R"({"users":20000,"rampSeconds":99999})", 20000, 3600, true},
      {R"({"rampSeconds":0,"pace":"maximum"})", 200, 0, false},
      {R"({"pace":"Maximum"})", 200, 60, true},
      {R"({"pace":1})", 200, 60, true},
  };
  for (const auto& c : cases) {
    auto o = parse_run_options(parse(c.body), "commerce");
    ASSERT_TRUE(o.has_value()) << c.body;
    EXPECT_EQ(o->users, c.users) << c.body;
    EXPECT_EQ(o->rampSeconds, c.ramp) << c.body;
    EXPECT_EQ(o->realistic, c.realistic) << c.body;
  }
  // 50 + 40 and the default 10 managers make 100. Zero transactions is a value of its own and is
  // not replaced by the default 100000.
  auto accepted = parse_run_options(parse(R"({"shoppers":50,"staff":40,"transactions":0})"), "commerce");
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->transactions, 0u);
  EXPECT_TRUE(parse_run_options(parse("[1]"), "commerce").has_value()) << "a body that is not an object: defaults";
}

TEST(LoadTestOptions, StrictMembersRefuseTheWrongType) {
  EXPECT_FALSE(deserialize_run_options(parse(R"({"intensity":3})")).has_value());
  EXPECT_FALSE(deserialize_run_options(parse(R"({"workload":1})")).has_value());
  auto budget = deserialize_run_options(parse(R"({"budgetUsd":"2"})"));
  ASSERT_FALSE(budget.has_value());
  EXPECT_NE(budget.error().find("budgetUsd"), std::string::npos) << budget.error();
  // Null counts as not given, and the unknown member x is passed over whatever its type.
  auto nulls = deserialize_run_options(parse(R"({"intensity":null,"budgetUsd":null,"workload":null,"x":[]})"));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->intensity || nulls->budgetUsd || nulls->workload);
  auto given = deserialize_run_options(parse(R"({"intensity":"heavy","budgetUsd":2.5,"workload":"simple"})"));
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(*given->budgetUsd, 2.5);
}

// A runner whose thread cannot start leaves the load test startable again.
TEST(LoadTestRunner, AThreadThatCannotStartClearsRunning) {
  TempDir dir;
  auto app = std::make_shared<AppState>(dir.path(), "secret", 0);
  app->loadtest = load_ai_settings(app->loadtest_dir, "secret");
  // The flag is set before the start is tried, so a failed start has to clear it again; left set,
  // it would keep the status at "running" with no thread behind it.
  app->loadtest->running = true;
  // The last argument takes the place of starting a thread and throws the error std::thread gives
  // when the system has no more threads.
  auto started = start_load_test_runner(app, nullptr, {}, [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  ASSERT_FALSE(started.has_value());
  EXPECT_FALSE(app->loadtest->running.load());
}

TEST(LoadTestRunner, AFailedPreparationEndsTheRunWithItsReason) {
  TempDir dir;
  auto app = std::make_shared<AppState>(dir.path(), "secret", 0);
  app->loadtest = load_ai_settings(app->loadtest_dir, "secret");
  app->loadtest->running = true;
  // Called directly, so the run is over when the call returns and its state can be read without
  // waiting.
  load_test_runner(app, nullptr);
  EXPECT_FALSE(app->loadtest->running.load());
  const auto why = app->loadtest->finished_because();
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(*why, "could not start: the load test is not available on this server");
  auto lines = app->loadtest->log_after(0);
  // The reason is logged twice, first as an error and then in the closing line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_EQ(lines[0].msg, *why);
  EXPECT_EQ(lines[1].msg, "load test stopped: " + *why);
}

TEST(LoadTestHost, ProcessorUseSinceThePreviousReading) {
  // The sampler remembers the last reading, so the calls below depend on their order.
  HostCpuSampler cpu;
  auto times = [](const char* line) { return parse_cpu_times(line); };
  // The fourth and fifth numbers together count as idle: 800 of 1000 ticks here, 825 of 1100 in
  // the next reading, so 75 of 100 new ticks were busy. The cpu0 line must stay out of these
  // totals.
  EXPECT_EQ(cpu.sample(times("cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3\n")), 0.0) << "first call";
  // 100 more ticks, 25 of them idle.
  EXPECT_DOUBLE_EQ(cpu.sample(times("cpu  150 0 125 720 105 0 0 0 0 0\n")), 75.0);
  // The total falls as well, from 1100 to 1090, so there is no interval to take a share of.
  EXPECT_EQ(cpu.sample(times("cpu  160 0 125 700 105 0 0 0 0 0\n")), 0.0) << "idle went back";
  EXPECT_EQ(cpu.sample(std::nullopt), 0.0);
  EXPECT_EQ(parse_cpu_times("intr 1 2 3"), std::nullopt);
  // Use is reckoned from MemAvailable: (1000 − 250) / 1000 is 75 percent, where MemFree would give
  // 99. Without MemAvailable there is no result.
  EXPECT_DOUBLE_EQ(*parse_memory_percent("MemTotal:  1000 kB\nMemFree: 10 kB\nMemAvailable:  250 kB\n"), 75.0);
  EXPECT_EQ(parse_memory_percent("MemTotal: 1000 kB\n"), std::nullopt);
}

TEST(LoadTestPrettyJson, NestedValuesIndentByTwo) {
  // Empty objects and arrays stay on one line; anything else opens a new level.
  EXPECT_EQ(pretty_json(parse(R"({"a":{},"b":[],"c":{"d":null}})")),
            "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": {\n    \"d\": null\n  }\n}");
}

}  // namespace
