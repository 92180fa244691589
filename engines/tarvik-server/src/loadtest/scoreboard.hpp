#pragma once

// The shared record of one commerce or social run and the source of its report. Every thread
// of the run writes into it; the status endpoint, the users endpoint and the driver read it.
// Each map, ring and text has a lock of its own; plain counters are atomics. Nested locks go
// one way only: deliveries, then samples, then one of phase, options, store or named
// counters. The LoadRun statistics lock may be held while a scoreboard lock is taken, never
// the other way round.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "loadtest/run_options.hpp"
#include "tarvik-json/value.hpp"

namespace tarvik::server {

class LoadRun;

inline constexpr std::size_t action_ring_capacity = 2000;
inline constexpr std::size_t delivery_ring_capacity = 5000;
inline constexpr std::size_t sample_list_limit = 7200;
inline constexpr std::size_t sample_list_drop = 1800;
inline constexpr std::size_t report_samples = 450;

// 0 for an empty ring; else the value at round(q × (n − 1)) of an ascending copy, rounded to
// one decimal (halves away from zero).
double percentile(std::span<const double> ring, double q);
double percentile(const std::deque<double>& ring, double q);

struct CheckResult {
  std::string name;
  std::string description;
  std::optional<std::string> lastFailure;
  std::uint64_t checks = 0;
  std::uint64_t failed = 0;
  json::JsonValue to_json() const;
};

struct ActionStats {
  std::deque<double> ring;  // oldest first, at most action_ring_capacity
  std::uint64_t count = 0;
  std::uint64_t errors = 0;
};

struct RunSample {
  std::uint64_t t = 0;
  double tps = 0;
  double ops = 0;
  double p95 = 0;
  std::uint64_t errors = 0;
  std::uint64_t users = 0;
  double cpu = 0;
  double mem = 0;
  std::uint64_t lag = 0;
  double deliveryP95 = 0;
  json::JsonValue to_json() const;
};

struct SampleMark {
  std::chrono::steady_clock::time_point at;
  std::uint64_t transactions = 0;
  std::uint64_t total = 0;
};

// The checks a workload registers, with their descriptions.
struct CheckSpec {
  std::string_view name;
  std::string_view description;
};
std::span<const CheckSpec> commerce_checks();
std::span<const CheckSpec> social_checks();

// The atomic counters, by report key.
enum class BusinessCounter : std::size_t {
  orders, outOfStock, couponExhausted, duplicatesBlocked, busy, cancelled, shipped, delivered, returned, received,
  priceChanges, count_
};
enum class CacheCounter : std::size_t { hits, misses, rateLimited, lockExpiredWhileHeld, count_ };
enum class EventCounter : std::size_t { published, consumed, notifications, delivered, retries, deadLetters, changesRead, count_ };

// One JSON object per action in name order: {"op","count","errors","p50","p95","p99"}.
json::JsonValue operation_rows(const std::map<std::string, ActionStats, std::less<>>& actions);
// {name: value} for every counter, in name order.
json::JsonObject counters_to_json(const std::map<std::string, std::uint64_t, std::less<>>& counters);
// The options as the report's "config".
json::JsonValue options_to_json(const LoadTestOptions& o);

class Scoreboard {
 public:
  explicit Scoreboard(LoadTestOptions o);
  // None for a run without options (the simple workload).
  static std::shared_ptr<Scoreboard> create(std::optional<LoadTestOptions> o);

  std::atomic<std::uint64_t> targetUsers{0};
  std::atomic<std::uint64_t> activeUsers{0};
  std::atomic<std::uint64_t> transactions{0};
  std::atomic<std::uint64_t> lag{0};
  std::atomic<bool> finalChecks{false};

  void add(BusinessCounter c, std::uint64_t n = 1) { business_[static_cast<std::size_t>(c)].fetch_add(n); }
  void add(CacheCounter c, std::uint64_t n = 1) { cache_[static_cast<std::size_t>(c)].fetch_add(n); }
  void add(EventCounter c, std::uint64_t n = 1) { events_[static_cast<std::size_t>(c)].fetch_add(n); }
  std::uint64_t get(BusinessCounter c) const { return business_[static_cast<std::size_t>(c)].load(); }
  std::uint64_t get(CacheCounter c) const { return cache_[static_cast<std::size_t>(c)].load(); }
  std::uint64_t get(EventCounter c) const { return events_[static_cast<std::size_t>(c)].load(); }

  void record_action(std::string_view name, double ms, bool ok);
  void count(std::string_view name, std::uint64_t n);
  void record_delivery(double ms);
  // Records one evaluation; `detail` is kept as the last failure when it failed. Gives `passed`.
  bool record_check(std::string_view name, bool passed, std::string_view detail = {});
  std::uint64_t total_actions() const;
  SampleMark sample_stats(LoadRun& run, const SampleMark& previous);

  json::JsonValue report_json() const;
  // The report at the end: "passed" only when every registered rule was evaluated and none
  // failed; "checksNotRun" names the rules never evaluated.
  json::JsonValue finish(std::string_view reason, std::uint64_t seconds) const;

  std::string phase() const;
  void set_phase(std::string_view p);
  void set_store(std::string s);
  LoadTestOptions options() const;
  // The users endpoint changes the target and the options' users together.
  void set_users(std::uint64_t n);
  std::optional<CheckResult> check(std::string_view name) const;
  std::size_t sample_count() const;

  // The final report, once the driver stored it.
  std::optional<json::JsonValue> report() const;
  void set_report(json::JsonValue r);

 private:
  mutable std::mutex checks_mu_;
  std::map<std::string, CheckResult, std::less<>> checks_;
  mutable std::mutex actions_mu_;
  std::map<std::string, ActionStats, std::less<>> actions_;
  mutable std::mutex samples_mu_;
  std::vector<RunSample> samples_;
  mutable std::mutex store_mu_;
  std::string store_;
  mutable std::mutex counters_mu_;
  std::map<std::string, std::uint64_t, std::less<>> named_counters_;
  mutable std::mutex options_mu_;
  LoadTestOptions options_;
  mutable std::mutex phase_mu_;
  std::string phase_ = "preparing";
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(BusinessCounter::count_)> business_{};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(CacheCounter::count_)> cache_{};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(EventCounter::count_)> events_{};
  mutable std::mutex deliveries_mu_;
  std::deque<double> deliveries_;
  mutable std::mutex report_mu_;
  std::optional<json::JsonValue> final_report_;
};

}  // namespace tarvik::server
