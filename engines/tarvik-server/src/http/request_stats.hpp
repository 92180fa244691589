#pragma once

// In-memory record of how the HTTP API is used: counters, the latencies of the last 5000
// counted requests and the last 100 slow queries. Nothing is persisted.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvik::server {

// One statement (or transaction) that ran at least the slow-query threshold.
struct SlowQuery {
  std::string at;  // RFC 3339, UTC, when it was recorded
  double ms = 0;   // run time, to whole microseconds
  std::string database;
  std::string command;
  std::string sql;  // its first 4000 characters
  std::string role;
  std::optional<std::string> tenant;
  std::uint64_t rows = 0;
  std::vector<std::string> plan;  // empty when no plan could be made
};

// {"at","command","database","ms","plan","role","rows","sql","tenant"}
std::string slow_query_json(const SlowQuery& query);

// Milliseconds to three decimals over the latency window: the sample at round((n - 1) * q).
struct LatencySummary {
  double p50 = 0, p95 = 0, p99 = 0, max = 0;
  std::size_t samples = 0;
};

class RequestStats {
 public:
  static constexpr std::size_t latency_window = 5000;
  static constexpr std::size_t slow_query_window = 100;

  explicit RequestStats(std::uint64_t slow_ms);

  void record_request(std::uint16_t status, std::uint64_t micros);
  void record_slow_query(SlowQuery query);

  // {"max","p50","p95","p99","samples"}, milliseconds to three decimal places.
  std::string latency_summary() const;
  LatencySummary latency() const;
  std::chrono::nanoseconds uptime() const;
  // {"latencyMs","requests","serverErrors","slowQueries","uptimeSeconds"}
  std::string request_stats_json() const;

  std::uint64_t requests() const { return requests_.load(std::memory_order_relaxed); }
  std::uint64_t client_errors() const { return client_errors_.load(std::memory_order_relaxed); }
  std::uint64_t server_errors() const { return server_errors_.load(std::memory_order_relaxed); }
  std::uint64_t slow_ms() const { return slow_ms_; }
  std::size_t slow_query_count() const;
  // Oldest first.
  std::vector<SlowQuery> slow_queries() const;

 private:
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> client_errors_{0};
  std::atomic<std::uint64_t> server_errors_{0};
  // The last latency_window latencies, in a ring that every request writes without a lock: a
  // request takes the next slot number and stores into its slot. A summary read while requests
  // are being recorded may see a slot's previous sample in place of the newest one.
  std::atomic<std::uint64_t> latencies_recorded_{0};
  std::array<std::atomic<std::uint64_t>, latency_window> latencies_{};
  mutable std::mutex slow_mu_;
  std::deque<SlowQuery> slow_queries_;
  std::chrono::steady_clock::time_point started_;
  std::uint64_t slow_ms_;
};

}  // namespace tarvik::server
