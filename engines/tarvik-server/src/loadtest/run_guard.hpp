#pragma once

// The host-and-budget guard of a commerce or social driver, asked once a pass: it reads the
// host's load (pausing the users above 80 % of CPU or memory and resuming them below 72 %),
// measures the test data every 30 s against its budget, and asks the AI service for its
// credit every 60 s when one is set. The users-paused flag and the figures live in the
// run's statistics.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "loadtest/generic/run_rules.hpp"
#include "loadtest/host_load.hpp"

namespace tarvik::server {

class LoadRun;

class RunGuard {
 public:
  // `ai` is the AI service's address and key; `budget` its dollars for the run (0: none).
  RunGuard(std::optional<std::pair<std::string, std::string>> ai, double budget);
  // The reason the run must end now, if it must.
  std::optional<std::string> check(LoadRun& load);

 private:
  std::optional<std::pair<std::string, std::string>> ai_;
  double budget_ = 0;
  HostCpuSampler cpu_;
  std::optional<double> smoothed_;
  HostPause pause_;
  SteadyTime last_size_;
  SteadyTime last_balance_;
};

// A thread named for the process list (at most 15 characters kept); a body that ends by an
// exception counts as ended, and the run goes on without it.
std::thread named_thread(std::string name, std::function<void()> body);

}  // namespace tarvik::server
