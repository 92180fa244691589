#pragma once

// The server's one load-test state: the flags and choices of the current or last run, its
// statistics, the run log, the AI settings and the cipher that seals their key. Built once at
// start-up and shared by reference count between the load-test endpoints, the runner thread
// and every thread of a run. Each lock guards a few field accesses and is never held across a
// request or together with another, except where a comment says so.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "loadtest/ai_settings.hpp"
#include "loadtest/run_options.hpp"
#include "loadtest/scoreboard.hpp"
#include "tarvik-json/value.hpp"

namespace tarvik::inline storage {
class ValueCipher;
}

namespace tarvik::server {

using SteadyTime = std::chrono::steady_clock::time_point;

// One entry of the run log.
struct LoadTestLogEntry {
  std::uint64_t seq = 0;
  std::string at;      // RFC 3339, UTC
  std::string level;   // "info", "warn", "error" or "check"
  std::string engine;  // "server", "ai", "rls" or an engine id
  std::string msg;
  // {"seq","at","level","engine","msg"} in that order.
  std::string to_json() const;
  json::JsonValue to_value() const;
};

inline constexpr std::size_t log_capacity = 5000;
inline constexpr std::size_t latency_ring_capacity = 2000;
inline constexpr std::uint64_t max_users = 20000;
inline constexpr std::uint64_t default_answer_tokens = 393216;
inline constexpr std::uint64_t disk_budget_mb = 2048;
inline constexpr double pause_above_percent = 80;

// The latencies and counts of one engine.
struct EngineStats {
  std::vector<double> ring;  // at most latency_ring_capacity milliseconds; order does not matter
  std::size_t next = 0;      // where the next sample goes once the ring is full
  std::uint64_t count = 0;
  std::uint64_t errors = 0;
  void add(double ms);
};

// The percentile of a latency ring: 0 when empty, else the sample at round(q × (n − 1)) of an
// ascending copy, rounded to one decimal.
double engine_latency_percentile(std::span<const double> ring, double q);

// The statistics of the current or last run; a start replaces them whole.
struct RunStats {
  std::optional<double> balanceAtStart;
  std::optional<double> balance;
  std::string startedAt;
  std::string scenario;
  std::optional<std::string> lastError;
  std::optional<SteadyTime> started;
  std::uint64_t opsAtLastRate = 0;
  std::optional<SteadyTime> lastRateAt;
  std::uint64_t ops = 0;
  std::uint64_t errors = 0;
  std::uint64_t checksPassed = 0;
  std::uint64_t checksFailed = 0;
  std::map<std::string, EngineStats, std::less<>> engines;
  double opsPerSecond = 0;
  double cpu = 0;
  double memory = 0;
  std::uint64_t scenarios = 0;
  std::uint64_t rowsWritten = 0;
  std::uint64_t businessCounter = 0;
  std::uint64_t calls = 0;
  std::uint64_t tokensIn = 0;
  std::uint64_t tokensOut = 0;
  std::uint64_t aiErrors = 0;
  std::uint64_t diskMb = 0;
  bool users_paused = false;
};

enum class Intensity : std::uint8_t { light = 0, medium = 1, heavy = 2 };
std::string_view intensity_name(Intensity i);

class LoadRun {
 public:
  LoadRun(std::filesystem::path dir, std::shared_ptr<const ValueCipher> cipher, Settings settings);

  // The folder "loadtest" of the data directory: the reports and the settings file.
  const std::filesystem::path directory;
  const std::shared_ptr<const ValueCipher> keyCipher;

  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};
  // Set with `stop` when the server's own stop ends the run: the run then says that it ended
  // so, not that someone stopped it.
  std::atomic<bool> stopByServer{false};
  // When a run ends on request: run the final checks first.
  std::atomic<bool> finalChecks{false};
  // A stop that skips the final checks was asked for: a stop request without "check", or the
  // server's own stop. Asked while a run waits for its steps in flight and its pipeline to
  // drain, it ends that wait too: the last stop request is the one that counts.
  bool stop_now() const { return stop.load() && !finalChecks.load(); }
  // The answer size the AI calls ask for; lowered when the service states a smaller maximum.
  std::atomic<std::uint64_t> maxAnswerTokens{default_answer_tokens};

  Settings settings() const;
  void set_settings(Settings s);
  // Taken across a whole change of the AI settings (check, seal, file write, replacement), so
  // that two changes cannot leave memory and file with the settings of different requests.
  std::mutex& settings_change_mutex() { return settings_change_mu_; }

  Intensity intensity() const;
  void set_intensity(Intensity i);
  double budget_usd() const;
  void set_budget_usd(double usd);
  // Why a run ended on `stop`: the server's stop, or a stop request.
  std::string stop_reason() const;
  std::optional<std::string> finished_because() const;
  void set_finished_because(std::optional<std::string> why);
  std::string workload() const;
  void set_workload(std::string w);
  std::shared_ptr<Scoreboard> scoreboard() const;
  void set_scoreboard(std::shared_ptr<Scoreboard> s);

  // The statistics, under their lock for the length of `f`.
  template <class F>
  auto with_stats(F&& f) {
    std::lock_guard lock(stats_mu_);
    return f(stats_);
  }
  template <class F>
  auto with_stats(F&& f) const {
    std::lock_guard lock(stats_mu_);
    return f(static_cast<const RunStats&>(stats_));
  }
  // Fresh statistics for a new run, started now.
  void reset_stats();

  // Mirrors the entry to the server log (errors at WARN), then appends it.
  void log(std::string_view level, std::string_view engine, std::string msg);
  void log_info(std::string_view engine, std::string_view msg) { log("info", engine, std::string(msg)); }
  // Counts a check and logs it: passed at level "check", failed as "check failed: {}" at "error".
  void record_check(std::string_view engine, bool passed, std::string msg);
  // One operation of an engine: its latency since `started` and whether it failed.
  void record_engine_op(std::string_view engine, SteadyTime started, bool failed);
  template <class T>
  void record_engine_op(std::string_view engine, SteadyTime started, const std::expected<T, std::string>& outcome) {
    record_engine_op(engine, started, !outcome.has_value());
  }
  // Counts a failed AI call and logs that built-in data stand in.
  void note_ai_failure(std::string text);

  struct LogPage {
    std::vector<LoadTestLogEntry> lines;
    std::uint64_t last = 0;
  };
  // The entries after `after`, oldest first; the newest `limit` of them when there are more.
  LogPage log_page(std::uint64_t after, std::size_t limit) const;
  // Every entry after `after`, oldest first.
  std::vector<LoadTestLogEntry> log_after(std::uint64_t after) const;

  // Writes a finished run's report as "reports/report-{stamp}.json" through a temporary file
  // and a rename; a failure is logged and given back.
  std::expected<std::filesystem::path, std::string> save_report(const json::JsonValue& report);

 private:
  mutable std::mutex settings_mu_;
  Settings settings_;
  std::mutex settings_change_mu_;
  mutable std::mutex intensity_mu_;
  Intensity intensity_ = Intensity::light;
  mutable std::mutex budget_mu_;
  double budget_usd_ = 0;
  mutable std::mutex finished_mu_;
  std::optional<std::string> finished_because_;
  mutable std::mutex workload_mu_;
  std::string workload_ = "commerce";
  mutable std::mutex scoreboard_mu_;
  std::shared_ptr<Scoreboard> scoreboard_;
  mutable std::mutex stats_mu_;
  RunStats stats_;
  mutable std::mutex log_mu_;
  std::deque<LoadTestLogEntry> log_;
  std::uint64_t log_seq_ = 0;
};

// The current time as RFC 3339 text in UTC.
std::string now_rfc3339();
// Every "." and ":" replaced by "-".
std::string split_at_dots_colons(std::string_view text);
// The prefix with "_" turned into "-", then the name.
std::string dashed_name(std::string_view prefix, std::string_view name);
std::string dashed_events_name(std::string_view prefix);

// A uniform draw below n from the system's random source; 0 when n is 0.
std::uint64_t random_below(std::uint64_t n);

// The total size in bytes of the files below a directory; links to directories are not
// followed; 0 when it cannot be read.
std::uint64_t dir_size(const std::filesystem::path& dir);
// The load test's data in whole MiB: the "loadtest" entries of "databases" and the objects of
// "loadtest".
std::uint64_t loadtest_data_mb(const std::filesystem::path& data_dir);

// The status JSON of the load test.
json::JsonValue loadtest_status_json(const LoadRun& run);

// Writes `bytes` to `path` through "<path>.tmp" and a rename; the error is the system's text.
std::expected<void, std::string> write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tarvik::server
