#pragma once

// How much the host keeps this machine's processors from running. On a virtual machine the
// processors are themselves threads of a host, which may run something else while they have
// work; the kernel counts that time as stolen. A thread of this machine cannot see it in its
// own waiting time: to the thread's scheduler, it ran all along.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvik::server {

// Summed over every processor, in the kernel's clock ticks.
struct HostTimes {
  // Running anything: programs, the kernel, interrupts.
  std::uint64_t busy = 0;
  // Having work while the host ran something else.
  std::uint64_t stolen = 0;
};

// The summary line of the kernel's processor counts ("cpu  user nice system idle iowait irq
// softirq steal ..."); none when the text does not start with one.
std::optional<HostTimes> parse_host_times(std::string_view text);

// True when, between two readings, the host kept the busy processors waiting more than half
// as long as they ran: the same measure a thread is judged by against its own waiting time.
bool host_crowded(const HostTimes& before, const HostTimes& after);

// The counts of this machine, read on demand.
class HostCounts {
 public:
  HostCounts();
  ~HostCounts();
  HostCounts(const HostCounts&) = delete;
  HostCounts& operator=(const HostCounts&) = delete;

  // None where the kernel does not keep them.
  std::optional<HostTimes> read() const;

 private:
  int fd_;
};

}  // namespace tarvik::server
