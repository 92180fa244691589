#pragma once

// The host figures of the generic workload's pause rule: processor use since the previous
// reading and the share of memory in use, both in percent.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvik::server {

struct CpuTimes {
  std::uint64_t idle = 0;   // idle and waiting for input or output
  std::uint64_t total = 0;  // every state
};
// The summary line of the kernel's processor counts; none when the text has none.
std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat);
// The percentage of memory in use from the kernel's memory figures; none without them.
std::optional<double> parse_memory_percent(std::string_view proc_meminfo);

class HostCpuSampler {
 public:
  // Use since the previous reading, 0 to 100; 0 on the first call, when the times went back,
  // and when they cannot be read (the previous reading is kept then).
  double sample();
  double sample(std::optional<CpuTimes> now);

 private:
  std::optional<CpuTimes> previous_;
};

// This host's memory in use, in percent; 0 when it cannot be read.
double host_memory_percent();

}  // namespace tarvik::server
