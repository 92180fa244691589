/*
 * Counts requests, keeps recent latencies and slow queries in bounded windows, and renders them as
 * JSON. Recording a request touches only relaxed atomics, so it takes no lock; the slow-query list
 * is guarded by slow_mu_. Readers work on copies: latency() snapshots and sorts the ring,
 * latency_summary() formats the result, and request_stats_json() embeds that text. The counters
 * are loaded one after another, so a report made under load need not describe a single instant.
 */
#include "http/request_stats.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "http/json_out.hpp"
#include "tarvik-json/writer.hpp"

namespace tarvik::server {

RequestStats::RequestStats(std::uint64_t slow_ms) : started_(std::chrono::steady_clock::now()), slow_ms_(slow_ms) {}

void RequestStats::record_request(std::uint16_t status, std::uint64_t micros) {
  requests_.fetch_add(1, std::memory_order_relaxed);
  if (status >= 500)
    server_errors_.fetch_add(1, std::memory_order_relaxed);
  else if (status >= 400)
    client_errors_.fetch_add(1, std::memory_order_relaxed);
  // fetch_add returns the count before the add, so concurrent requests get different numbers. The
  // 5001st request gets 5000, and 5000 % 5000 = 0 replaces the oldest sample.
  const std::uint64_t slot = latencies_recorded_.fetch_add(1, std::memory_order_relaxed);
  latencies_[slot % latency_window].store(micros, std::memory_order_relaxed);
}

void RequestStats::record_slow_query(SlowQuery query) {
  std::lock_guard lock(slow_mu_);
  // Making room before the push keeps the list at 100 entries or fewer, and the front is the
  // oldest one.
  if (slow_queries_.size() >= slow_query_window) slow_queries_.pop_front();
  slow_queries_.push_back(std::move(query));
}

std::size_t RequestStats::slow_query_count() const {
  std::lock_guard lock(slow_mu_);
  return slow_queries_.size();
}

std::vector<SlowQuery> RequestStats::slow_queries() const {
  std::lock_guard lock(slow_mu_);
  return {slow_queries_.begin(), slow_queries_.end()};
}

std::string slow_query_json(const SlowQuery& q) {
  json::JsonWriter w;
  w.begin_object();
  w.key("at");
  w.string(q.at);
  w.key("command");
  w.string(q.command);
  w.key("database");
  w.string(q.database);
  w.key("ms");
  w.f64(q.ms);
  w.key("plan");
  w.begin_array();
  for (const auto& line : q.plan) w.string(line);
  w.end_array();
  w.key("role");
  w.string(q.role);
  w.key("rows");
  w.u64(q.rows);
  w.key("sql");
  w.string(q.sql);
  w.key("tenant");
  if (q.tenant)
    w.string(*q.tenant);
  else
    w.null();
  w.end_object();
  return std::move(w).take();
}

LatencySummary RequestStats::latency() const {
  const auto recorded = latencies_recorded_.load(std::memory_order_relaxed);
  // Until the ring has filled once, only its first `recorded` slots hold samples. Copying the rest
  // would mix their initial zeros into the percentiles.
  std::vector<std::uint64_t> copy(static_cast<std::size_t>(std::min<std::uint64_t>(recorded, latency_window)));
  for (std::size_t i = 0; i < copy.size(); ++i) copy[i] = latencies_[i].load(std::memory_order_relaxed);
  std::sort(copy.begin(), copy.end());
  auto ms = [](std::uint64_t micros) {
    double v = static_cast<double>(micros) / 1000.0;
    return std::round(v * 1000.0) / 1000.0;
  };
  auto at = [&](double p) -> double {
    // Must come before the index is computed, since size() - 1 wraps around for an empty copy.
    // With 100 samples, p95 reads index round(99 * 0.95) = 94, the 95th smallest.
    if (copy.empty()) return 0.0;
    auto index = static_cast<std::size_t>(std::round(static_cast<double>(copy.size() - 1) * p));
    return ms(copy[index]);
  };
  return LatencySummary{at(0.5), at(0.95), at(0.99), copy.empty() ? 0.0 : ms(copy.back()), copy.size()};
}

std::string RequestStats::latency_summary() const {
  const LatencySummary l = latency();
  return "{\"max\":" + json_number(l.max) + ",\"p50\":" + json_number(l.p50) + ",\"p95\":" + json_number(l.p95) +
         ",\"p99\":" + json_number(l.p99) + ",\"samples\":" + std::to_string(l.samples) + "}";
}

std::chrono::nanoseconds RequestStats::uptime() const {
  return std::max(std::chrono::steady_clock::now() - started_, std::chrono::steady_clock::duration::zero());
}

std::string RequestStats::request_stats_json() const {
  auto up = std::chrono::steady_clock::now() - started_;
  auto seconds = up.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(up).count();
  std::string latency = latency_summary();
  return "{\"latencyMs\":" + latency + ",\"requests\":" + std::to_string(requests()) +
         ",\"serverErrors\":" + std::to_string(server_errors()) + ",\"slowQueries\":" +
         std::to_string(slow_query_count()) + ",\"uptimeSeconds\":" + std::to_string(seconds) + "}";
}

}  // namespace tarvik::server
