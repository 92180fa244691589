#pragma once

// The runner thread "loadtest" of every run: preparation, the workload, the outcome. It is the
// only thread that clears LoadRun::running, after finishedBecause holds the outcome.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "loadtest/load_run.hpp"
#include "loadtest/prepare_run.hpp"

namespace tarvik::server {

struct AppState;

// What a run does once prepared; the error text is the run's failure to start.
using RunWork = std::function<std::expected<std::string, std::string>(const PreparedRun&)>;

// The body of the runner thread. `work` stands in for the workloads in tests.
void load_test_runner(std::shared_ptr<AppState> app, std::shared_ptr<Scoreboard> scoreboard, RunWork work = {});

// Starts a detached thread with the body; throws std::system_error when it cannot.
using SpawnThread = std::function<void(std::function<void()>)>;
void spawn_detached(std::function<void()> body);

// Starts the runner thread. When it cannot start, `running` is cleared again (so that a later
// start is not refused for a run that never began) and the system's text is the error.
std::expected<void, std::string> start_load_test_runner(std::shared_ptr<AppState> app,
                                                        std::shared_ptr<Scoreboard> scoreboard, RunWork work = {},
                                                        SpawnThread spawn = spawn_detached);

// The commerce and social workloads: number, set-up, driver.
std::expected<std::string, std::string> run_load_test(const PreparedRun& prepared,
                                                      const std::shared_ptr<Scoreboard>& scoreboard);

// Whether the workload is built into this server.
bool workload_built(std::string_view workload);

}  // namespace tarvik::server
