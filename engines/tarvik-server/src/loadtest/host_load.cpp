/*
 * Turns the kernel's text in /proc/stat and /proc/meminfo into percentages. The parsers work on
 * text alone and the callers at the end read the files for them, so an unreadable file arrives as
 * empty text and ends as 0. Processor use is a difference between two readings, so one
 * HostCpuSampler has to live across calls, while memory needs a single reading.
 */
#include "loadtest/host_load.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace tarvik::server {

namespace {

std::string read_text(const char* path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::uint64_t> number_at(std::string_view& s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc()) return std::nullopt;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return v;
}

}  // namespace

std::optional<CpuTimes> parse_cpu_times(std::string_view text) {
  if (!text.starts_with("cpu ")) return std::nullopt;
  // The 4 is the length of "cpu ", so the view ends at the first newline and later lines cannot be
  // read as further columns.
  std::string_view s = text.substr(4, text.find('\n') == std::string_view::npos ? std::string_view::npos : text.find('\n') - 4);
  // user nice system idle iowait irq softirq steal (guest time is counted in user already)
  CpuTimes t;
  for (int i = 0; i < 8; ++i) {
    auto v = number_at(s);
    if (!v) {
      // The first four columns are required; a missing later one ends the loop and counts as 0.
      if (i < 4) return std::nullopt;
      break;
    }
    t.total += *v;
    // Columns 3 and 4 are idle and iowait: "cpu 100 0 50 800 50" gives total 1000 and idle 850.
    if (i == 3 || i == 4) t.idle += *v;
  }
  return t;
}

std::optional<double> parse_memory_percent(std::string_view text) {
  auto figure = [&](std::string_view name) -> std::optional<std::uint64_t> {
    auto at = text.find(name);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view s = text.substr(at + name.size());
    return number_at(s);
  };
  auto total = figure("MemTotal:");
  auto available = figure("MemAvailable:");
  if (!total || !available || *total == 0) return std::nullopt;
  return std::clamp(100.0 * (1.0 - static_cast<double>(*available) / static_cast<double>(*total)), 0.0, 100.0);
}

double HostCpuSampler::sample() { return sample(parse_cpu_times(read_text("/proc/stat"))); }

double HostCpuSampler::sample(std::optional<CpuTimes> now) {
  if (!now) return 0;
  double use = 0;
  // Both tests keep the unsigned subtractions from wrapping, and the strict one also prevents a
  // division by zero. Idle 850 to 900 with total 1000 to 1200 gives 1 - 50/200, or 75 percent.
  if (previous_ && now->idle >= previous_->idle && now->total > previous_->total)
    use = (1.0 - static_cast<double>(now->idle - previous_->idle) / static_cast<double>(now->total - previous_->total)) *
          100.0;
  previous_ = now;
  return std::clamp(use, 0.0, 100.0);
}

double host_memory_percent() { return parse_memory_percent(read_text("/proc/meminfo")).value_or(0); }

}  // namespace tarvik::server
