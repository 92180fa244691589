#include "redis/host_times.hpp"

#include <array>
#include <charconv>

#include <fcntl.h>
#include <unistd.h>

namespace tarvik::server {

std::optional<HostTimes> parse_host_times(std::string_view text) {
  // "cpu" alone names the sum; "cpu0" and on name single processors.
  if (!text.starts_with("cpu ")) return std::nullopt;
  text.remove_prefix(4);
  // user nice system idle iowait irq softirq steal; kernels too old to count steal give seven.
  std::array<std::uint64_t, 8> field{};
  std::size_t have = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (have < field.size()) {
    while (p < end && *p == ' ') ++p;
    if (p == end || *p == '\n') break;
    auto [next, ec] = std::from_chars(p, end, field[have]);
    if (ec != std::errc()) return std::nullopt;
    p = next;
    ++have;
  }
  if (have < 7) return std::nullopt;
  const auto [user, nice, system, idle, iowait, irq, softirq, steal] = field;
  (void)idle;
  (void)iowait;
  return HostTimes{user + nice + system + irq + softirq, steal};
}

bool host_crowded(const HostTimes& before, const HostTimes& after) {
  // Counts that went back (a processor taken offline takes its share along) say nothing.
  if (after.busy <= before.busy || after.stolen < before.stolen) return false;
  return 2 * (after.stolen - before.stolen) > after.busy - before.busy;
}

HostCounts::HostCounts() : fd_(::open("/proc/stat", O_RDONLY | O_CLOEXEC)) {}

HostCounts::~HostCounts() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<HostTimes> HostCounts::read() const {
  if (fd_ < 0) return std::nullopt;
  // The summary line comes first and fits easily; the rest is not needed.
  char text[512];
  const ssize_t n = ::pread(fd_, text, sizeof text, 0);
  if (n <= 0) return std::nullopt;
  return parse_host_times(std::string_view(text, static_cast<std::size_t>(n)));
}

}  // namespace tarvik::server
