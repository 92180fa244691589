/*
 * Builds a host health report from two /proc files, the file system under the data directory and
 * the engine. make_health_sampler returns a function that owns one shared Sampler, and each call
 * of it runs sample(). The CPU share is the difference between two calls, so the sampler keeps the
 * last reading and the first call reports 0. The parsing functions take text and not paths, so
 * they depend on neither the clock nor the host. A source that cannot be read leaves its fields as
 * mesh::Health sets them, and the rest of the report is still filled in.
 */
#include "cluster/health_sampler.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "tarvik-storage/engine.hpp"

namespace tarvik::server {
namespace {

// Reads to the end of the stream instead of asking for the size first, because files under /proc
// report a size of 0. None means that the file could not be opened.
std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs of whitespace count as one separator, so "cpu  10 20" gives "cpu", "10" and "20" despite
// its two spaces. The results are views into the line and are valid only as long as its text. The
// cast to unsigned char is needed because std::isspace is undefined for negative values.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Removes a single carriage return, so text with CRLF line ends parses like text with LF.
std::string_view without_cr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The whole word must be a decimal number: "12x", "-1", a lone "+" and a value beyond 64 bits all
// give none. The plus sign is removed by hand because std::from_chars does not accept one.
std::optional<std::uint64_t> counter(std::string_view w) {
  if (w.starts_with('+')) w.remove_prefix(1);
  if (w.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
  return v;
}

// Rounds to one decimal, halves away from zero.
double one_decimal(double percent) { return std::round(percent * 10.0) / 10.0; }

// The state that lasts between reports. It holds a mutex and so cannot be copied, which is why
// make_health_sampler keeps it behind a shared pointer.
struct Sampler {
  std::weak_ptr<Engine> engine;
  // Uptime counts from the making of the sampler. The steady clock keeps it unaffected by changes
  // of the system time.
  std::chrono::steady_clock::time_point made = std::chrono::steady_clock::now();
  // Guards only the earlier CPU reading; the other parts of a report use local values.
  std::mutex mu;
  // Empty until /proc/stat has been read and parsed once.
  std::optional<CpuSample> previous;

  mesh::Health sample() {
    // The strong reference lasts until sample() returns, so the engine cannot be destroyed in the
    // middle of a report.
    auto e = engine.lock();
    // Once the engine is gone the report is a default one, without even the version or the uptime.
    if (!e) return mesh::Health{};
    mesh::Health h;
    // With an error code the space query reports a failure here instead of throwing, and the disk
    // fields then keep their defaults.
    std::error_code ec;
    auto space = std::filesystem::space(e->data_dir(), ec);
    if (!ec) {
      // Counts the space an unprivileged process can use, which can be less than all free blocks.
      h.diskFreeBytes = space.available;
      h.diskTotalBytes = space.capacity;
    }
    h.version = std::string(mesh::kMeshVersion);
    auto up = std::chrono::steady_clock::now() - made;
    h.uptimeSeconds = up.count() > 0 ? std::chrono::duration_cast<std::chrono::seconds>(up).count() : 0;
    if (auto stat = read_file("/proc/stat"))
      if (auto now = cpu_sample_of(*stat)) {
        // Comparing with the earlier reading and replacing it must be one step, or two calls at
        // once could race on it and measure against the same start.
        std::lock_guard lock(mu);
        h.cpuPercent = cpu_percent(previous, *now);
        previous = *now;
      }
    if (auto meminfo = read_file("/proc/meminfo")) h.memoryPercent = memory_percent(*meminfo);
    h.databases = e->database_names().size();
    return h;
  }
};

}  // namespace

// Takes the counters by position: the first word is the label and is skipped without a check, and
// words that are not numbers are left out. For "cpu 100 0 50 800 50" the total is 1000 and idle is
// 800 + 50 = 850.
std::optional<CpuSample> cpu_sample_of(std::string_view proc_stat) {
  std::string_view first = without_cr(proc_stat.substr(0, proc_stat.find('\n')));
  auto ws = words(first);
  std::vector<std::uint64_t> numbers;
  for (std::size_t i = 1; i < ws.size(); ++i)
    if (auto v = counter(ws[i])) numbers.push_back(*v);
  // The sum below reads index 4, so five numbers are the least that will do.
  if (numbers.size() < 5) return std::nullopt;
  CpuSample s;
  for (auto n : numbers) s.total += n;
  s.idle = numbers[3] + numbers[4];
  return s;
}

// From total 1000 and idle 850 to total 1200 and idle 1000, 150 of 200 ticks were idle, which
// gives 25.0.
double cpu_percent(const std::optional<CpuSample>& before, const CpuSample& now) {
  // The counters are unsigned, so a total that went back would wrap to a huge difference, and an
  // equal one would divide by zero below.
  if (!before || now.total <= before->total) return 0;
  const double d_total = static_cast<double>(now.total - before->total);
  // An idle counter that went back counts as no idle time, again to avoid the wrap; the result is
  // then 100.
  const double d_idle = now.idle > before->idle ? static_cast<double>(now.idle - before->idle) : 0.0;
  return one_decimal((1.0 - d_idle / d_total) * 100.0);
}

// The key is compared as a plain prefix, so callers include the colon to match a whole name. The
// first line that matches decides: if its second word is missing or is not entirely a number, the
// answer is none and later lines are not tried. The unit after the number is ignored.
std::optional<double> meminfo_value(std::string_view meminfo, std::string_view key) {
  while (!meminfo.empty()) {
    auto nl = meminfo.find('\n');
    std::string_view line = without_cr(meminfo.substr(0, nl));
    // The last line may lack a newline. Without this case npos + 1 would wrap to 0, the same text
    // would be taken again and the loop would not end.
    meminfo = nl == std::string_view::npos ? std::string_view() : meminfo.substr(nl + 1);
    if (!line.starts_with(key)) continue;
    auto ws = words(line);
    if (ws.size() < 2) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(ws[1].data(), ws[1].data() + ws[1].size(), v);
    if (ec != std::errc() || end != ws[1].data() + ws[1].size()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// Both values carry the same unit in /proc/meminfo, so it cancels out. With a total of 8000 and
// 6000 available the used share is 0.25, which becomes 250 and then 25.0.
double memory_percent(std::string_view meminfo) {
  auto total = meminfo_value(meminfo, "MemTotal:");
  auto available = meminfo_value(meminfo, "MemAvailable:");
  if (!total || !available || *total <= 0) return 0;
  return std::round((1.0 - *available / *total) * 1000.0) / 10.0;
}

// Copies of the returned function share one Sampler, and with it the earlier CPU reading, so a
// call through one copy moves the starting point for the others.
mesh::HealthSampler make_health_sampler(const std::shared_ptr<Engine>& engine) {
  auto sampler = std::make_shared<Sampler>();
  sampler->engine = engine;
  return [sampler] { return sampler->sample(); };
}

}  // namespace tarvik::server
