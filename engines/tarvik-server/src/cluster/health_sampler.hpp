#pragma once

// The health report a member shares with the others every 2 seconds: version, uptime, CPU and
// memory use of the host, the disk under the data directory and the open databases. Every
// figure that cannot be read is 0; sampling never fails.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "tarvik-mesh/node/node.hpp"

namespace tarvik::inline storage {
class Engine;
}

namespace tarvik::server {

// The CPU time counters of the first line of /proc/stat: all of them, and idle plus I/O wait.
struct CpuSample {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};

// None when the first line holds fewer than five counters.
std::optional<CpuSample> cpu_sample_of(std::string_view proc_stat);
// Busy share since `before`, in percent with one decimal; 0 without an earlier sample or
// when no time passed.
double cpu_percent(const std::optional<CpuSample>& before, const CpuSample& now);
// The number after the first line that starts with `key`.
std::optional<double> meminfo_value(std::string_view meminfo, std::string_view key);
// Memory that is not available, in percent with one decimal; 0 when it cannot be told.
double memory_percent(std::string_view meminfo);

// Holds the engine weakly: a sampler never keeps the engine alive.
mesh::HealthSampler make_health_sampler(const std::shared_ptr<Engine>& engine);

}  // namespace tarvik::server
