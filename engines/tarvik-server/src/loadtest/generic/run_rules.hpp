#pragma once

// The decisions of the generic driver that depend only on figures: when the workers pause
// for a busy host and resume, and when the AI credit ends the run.

#include <chrono>
#include <optional>
#include <string>

namespace tarvik::server {

using SteadyTime = std::chrono::steady_clock::time_point;

// The workers' pause, with its hysteresis: set above 80 % of CPU or memory, cleared once
// both are below 72 % and more than 15 s have passed since it began.
struct HostPause {
  bool paused = false;
  std::optional<SteadyTime> since;
};

struct PauseChange {
  bool paused;      // the new state
  std::string msg;  // the run-log line: "warn" when pausing, "info" when resuming
};

// Applies one reading; a change when the state flips.
std::optional<PauseChange> apply_host_pause(HostPause& p, double cpu, double memory, SteadyTime now);

// Why the run must end at this balance, if it must: the credit is (nearly) gone, or more
// than the budget was spent since the start. A budget of 0 or less sets no limit.
std::optional<std::string> ai_credit_reason(double balance, std::optional<double> balance_at_start, double budget);

// A number with the given decimals, as the run log writes money and percentages.
std::string fixed_decimals(double v, int decimals);

}  // namespace tarvik::server
