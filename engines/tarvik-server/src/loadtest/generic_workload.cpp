#include "loadtest/generic_workload.hpp"

namespace tarvik::server {

// Stands in until the generic business driver is built: the run ends at once, and says so.
std::string run_generic_workload(const PreparedRun& prepared) {
  prepared.run->log("warn", "server", "the generic business workload is not built in yet");
  prepared.run->stop = true;
  return "the generic business workload is not built in yet";
}

}  // namespace tarvik::server
