#pragma once

// The generic business workload ("simple"): its driver runs on the runner thread until the
// run is stopped, and returns the text of why the run finished.

#include <string>

#include "loadtest/prepare_run.hpp"

namespace tarvik::server {

std::string run_generic_workload(const PreparedRun& prepared);

}  // namespace tarvik::server
