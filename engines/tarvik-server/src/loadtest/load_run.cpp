/*
 * Keeps the shared state of a load test and turns it into log entries, statistics and report
 * files. The threads of a run report through record_engine_op, record_check and note_ai_failure,
 * which update counters under the statistics lock; the last two then append to a bounded log under
 * its own lock. Readers page through that log by sequence number. A report passes through
 * save_report, which names the file by the current time and hands the text to
 * write_file_replacing. Free functions at the end build names, draw random numbers and measure
 * disk use.
 */
#include "loadtest/load_run.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "loadtest/pretty_json.hpp"
#include "runtime/log.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"
#include "tarvik-storage/value_cipher.hpp"
#include "tarvik-json/writer.hpp"
#include "tarvik-values/datetime.hpp"
#include "vellistor/folder_sync.hpp"

namespace tarvik::server {

namespace {

// A negative clock reading becomes 0, so a stamp never lies before the epoch.
std::int64_t wall_micros() { return std::max<std::int64_t>(values::now_micros(), 0); }

}  // namespace

std::string now_rfc3339() { return values::format_timestamp(wall_micros()); }

std::string LoadTestLogEntry::to_json() const {
  json::JsonWriter w;
  w.begin_object();
  w.key("seq");
  w.u64(seq);
  w.key("at");
  w.string(at);
  w.key("level");
  w.string(level);
  w.key("engine");
  w.string(engine);
  w.key("msg");
  w.string(msg);
  w.end_object();
  return std::move(w).take();
}

json::JsonValue LoadTestLogEntry::to_value() const {
  json::JsonObject o;
  o.set("seq", json::JsonValue(seq));
  o.set("at", json::JsonValue(at));
  o.set("level", json::JsonValue(level));
  o.set("engine", json::JsonValue(engine));
  o.set("msg", json::JsonValue(msg));
  return json::JsonValue(std::move(o));
}

// Fills the ring to its capacity first and then overwrites in a circle. `next` stays 0 while the
// ring grows, so sample 2001 replaces sample 1 at index 0, and the ring holds the latest 2000
// samples from then on. The caller must hold the lock that guards the ring.
void EngineStats::add(double ms) {
  if (ring.size() < latency_ring_capacity) {
    // The whole capacity is reserved with the first sample, so later ones do not reallocate under
    // the statistics lock; an engine without samples takes no ring memory.
    if (ring.capacity() == 0) ring.reserve(latency_ring_capacity);
    ring.push_back(ms);
    return;
  }
  ring[next] = ms;
  next = (next + 1) % latency_ring_capacity;
}

double engine_latency_percentile(std::span<const double> ring, double q) {
  if (ring.empty()) return 0;
  std::vector<double> sorted(ring.begin(), ring.end());
  std::stable_sort(sorted.begin(), sorted.end());
  // With samples 5, 8 and 12.34 and q = 0.5 the position is 0.5 × 2 = 1, which gives 8. With q =
  // 0.95 it is 1.9, rounded to 2, which gives 12.34 and is returned as 12.3.
  const double at = std::round(q * static_cast<double>(sorted.size() - 1));
  // Clamped at both ends, so a q below 0 gives the smallest sample and a q above 1 the largest
  // instead of an index outside the copy.
  const std::size_t i = std::min(sorted.size() - 1, static_cast<std::size_t>(std::max(0.0, at)));
  return std::round(sorted[i] * 10) / 10;
}

std::string_view intensity_name(Intensity i) {
  switch (i) {
    case Intensity::light: return "light";
    case Intensity::medium: return "medium";
    case Intensity::heavy: return "heavy";
  }
  // Reached only by a value outside the three enumerators, such as one cast from an integer.
  return "light";
}

LoadRun::LoadRun(std::filesystem::path dir, std::shared_ptr<const ValueCipher> cipher, Settings settings)
    : directory(std::move(dir)), keyCipher(std::move(cipher)), settings_(std::move(settings)) {}

// Gives back a copy, so the caller can go on using it without the lock while set_settings replaces
// the original.
Settings LoadRun::settings() const {
  std::lock_guard lock(settings_mu_);
  return settings_;
}
void LoadRun::set_settings(Settings s) {
  std::lock_guard lock(settings_mu_);
  settings_ = std::move(s);
}
Intensity LoadRun::intensity() const {
  std::lock_guard lock(intensity_mu_);
  return intensity_;
}
void LoadRun::set_intensity(Intensity i) {
  std::lock_guard lock(intensity_mu_);
  intensity_ = i;
}
double LoadRun::budget_usd() const {
  std::lock_guard lock(budget_mu_);
  return budget_usd_;
}
void LoadRun::set_budget_usd(double usd) {
  std::lock_guard lock(budget_mu_);
  // The comparison is false for NaN too, so NaN and negative amounts are stored as 0.
  budget_usd_ = usd > 0 ? usd : 0;
}
std::string LoadRun::stop_reason() const {
  return stopByServer.load() ? core::stopped_by_server().message : std::string("stopped from the Wardhall");
}

std::optional<std::string> LoadRun::finished_because() const {
  std::lock_guard lock(finished_mu_);
  return finished_because_;
}
void LoadRun::set_finished_because(std::optional<std::string> why) {
  std::lock_guard lock(finished_mu_);
  finished_because_ = std::move(why);
}
std::string LoadRun::workload() const {
  std::lock_guard lock(workload_mu_);
  return workload_;
}
void LoadRun::set_workload(std::string w) {
  std::lock_guard lock(workload_mu_);
  workload_ = std::move(w);
}
std::shared_ptr<Scoreboard> LoadRun::scoreboard() const {
  std::lock_guard lock(scoreboard_mu_);
  return scoreboard_;
}
void LoadRun::set_scoreboard(std::shared_ptr<Scoreboard> s) {
  std::lock_guard lock(scoreboard_mu_);
  scoreboard_ = std::move(s);
}

// The new statistics are built before the lock is taken, so the lock covers only the move.
// `startedAt` is wall-clock text for display, while `started` is a steady time that clock changes
// do not disturb.
void LoadRun::reset_stats() {
  RunStats fresh;
  fresh.startedAt = now_rfc3339();
  fresh.started = std::chrono::steady_clock::now();
  std::lock_guard lock(stats_mu_);
  stats_ = std::move(fresh);
}

// Entries get their number and time under the log lock, so the order in the deque is also the
// order of `seq`, which log_page relies on for its search. Numbers start at 1 and go on rising
// when old entries are dropped, so `after` = 0 means everything still held.
void LoadRun::log(std::string_view level, std::string_view engine, std::string msg) {
  // The server log shows only the errors of a run; the rest is for the run log's readers.
  if (level == "error") log_warn("tarvik::loadtest", "loadtest: " + msg, {{"engine", engine}});
  LoadTestLogEntry e;
  e.level = std::string(level);
  e.engine = std::string(engine);
  e.msg = std::move(msg);
  std::lock_guard lock(log_mu_);
  // Dropping the oldest entry before the append keeps the log at log_capacity entries or fewer.
  if (log_.size() >= log_capacity) log_.pop_front();
  e.seq = ++log_seq_;
  e.at = now_rfc3339();
  log_.push_back(std::move(e));
}

void LoadRun::record_check(std::string_view engine, bool passed, std::string msg) {
  // The statistics lock is released when with_stats returns, before log takes its own, so the two
  // are not held together.
  with_stats([&](RunStats& s) { ++(passed ? s.checksPassed : s.checksFailed); });
  if (passed) log("check", engine, std::move(msg));
  else log("error", engine, "check failed: " + msg);
}

void LoadRun::record_engine_op(std::string_view engine, SteadyTime started, bool failed) {
  // Measured before the lock is taken, so waiting for other threads does not count as engine
  // latency.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const double ms = std::max(0.0, std::chrono::duration<double, std::milli>(elapsed).count());
  std::lock_guard lock(stats_mu_);
  ++stats_.ops;
  // The map's transparent comparison lets the string_view be looked up directly; a std::string is
  // built only for an engine's first operation.
  auto it = stats_.engines.find(engine);
  if (it == stats_.engines.end()) it = stats_.engines.emplace(std::string(engine), EngineStats{}).first;
  ++it->second.count;
  it->second.add(ms);
  if (failed) {
    ++it->second.errors;
    ++stats_.errors;
  }
}

void LoadRun::note_ai_failure(std::string text) {
  with_stats([&](RunStats& s) {
    ++s.aiErrors;
    // Copied rather than moved, because the log line below still needs the text.
    s.lastError = text;
  });
  log("warn", "ai", "AI call failed (" + text + "); using built-in data for now");
}

// `last` is read under the same lock as the lines, so it matches them, and it is set even when no
// line is returned. With entries 1 to 10, `after` = 4 and `limit` = 2, six entries qualify, the
// start moves on by four, and the page holds 9 and 10 with `last` = 10.
LoadRun::LogPage LoadRun::log_page(std::uint64_t after, std::size_t limit) const {
  LogPage page;
  std::lock_guard lock(log_mu_);
  page.last = log_seq_;
  // Entries are in increasing seq order: find the first one past `after`.
  auto first = std::partition_point(log_.begin(), log_.end(),
                                    [after](const LoadTestLogEntry& e) { return e.seq <= after; });
  const std::size_t n = static_cast<std::size_t>(log_.end() - first);
  if (n > limit) first += static_cast<std::ptrdiff_t>(n - limit);
  page.lines.assign(first, log_.end());
  return page;
}

std::vector<LoadTestLogEntry> LoadRun::log_after(std::uint64_t after) const {
  // The log never holds more than log_capacity entries, so this limit cuts nothing off.
  return log_page(after, log_capacity).lines;
}

std::expected<void, std::string> write_file_replacing(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  // The temporary file sits in the target's own folder, so the rename stays within one file
  // system, where it replaces the old file in one step.
  tmp += ".tmp";
  // A write that returns 0 need not set errno, so a code of 0 is reported as EIO instead of a
  // success text.
  const auto system_text = [](int e) { return std::error_code(e ? e : EIO, std::generic_category()).message(); };
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(system_text(errno));
  // write may take only part of the bytes, so the loop goes on from `done`; a call interrupted by
  // a signal is simply repeated.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(system_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // The text is on the device before it takes the name, and the name after: a power loss
  // leaves the old file or the new one, never an empty one.
  auto synced = vellistor::sync_file(fd, tmp);
  // The descriptor is closed whatever the sync gave. A close error is reported only after a good
  // sync; otherwise the sync error, being the earlier one, is returned below.
  if (::close(fd) != 0 && synced) return std::unexpected(system_text(errno));
  if (!synced) return std::unexpected(synced.error().message);
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return std::unexpected(ec.message());
  // An error from here on comes after the rename, so `path` already names the new content even
  // though the caller gets a failure.
  if (auto placed = vellistor::sync_folder_of(path); !placed) return std::unexpected(placed.error().message);
  return {};
}

std::expected<std::filesystem::path, std::string> LoadRun::save_report(const json::JsonValue& report) {
  const std::filesystem::path folder = directory / "reports";
  auto made = vellistor::make_folders(folder);
  std::expected<std::filesystem::path, std::string> outcome;
  if (!made) {
    outcome = std::unexpected(made.error().message);
  } else {
    // The stamp's colons and dots become dashes, so "03:04:05.6" turns into "03-04-05-6" and the
    // only dot left in the file name is that of ".json".
    const std::filesystem::path path = folder / ("report-" + split_at_dots_colons(now_rfc3339()) + ".json");
    if (auto written = write_file_replacing(path, pretty_json(report)); !written) outcome = std::unexpected(written.error());
    else outcome = path;
  }
  if (!outcome) log("error", "server", "could not save the run's report: " + outcome.error());
  return outcome;
}

std::string split_at_dots_colons(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '.' || c == ':') c = '-';
  return out;
}

// Only the prefix is changed: "load_test_" with "a_b" gives "load-test-a_b".
std::string dashed_name(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  std::replace(out.begin(), out.end(), '_', '-');
  out += name;
  return out;
}

std::string dashed_events_name(std::string_view prefix) { return dashed_name(prefix, "events"); }

std::uint64_t random_below(std::uint64_t n) {
  // Handled first, since a remainder by zero is undefined.
  if (n == 0) return 0;
  std::uint64_t r = 0;
  tarvik::random_bytes(&r, sizeof r);
  return r % n;
}

// Adds up file sizes by recursion. Entries whose status or size cannot be read are left out, and
// an error partway through a folder ends that folder with the sum reached so far.
std::uint64_t dir_size(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    // Asks about the link itself, so a link counts as neither folder nor file; this also keeps a
    // link to a parent folder from causing endless recursion.
    const auto st = it->symlink_status(e2);
    if (e2) continue;
    if (std::filesystem::is_directory(st)) {
      total += dir_size(it->path());
    } else if (std::filesystem::is_regular_file(st)) {
      const auto size = it->file_size(e2);
      if (!e2) total += size;
    }
  }
  return total;
}

std::uint64_t loadtest_data_mb(const std::filesystem::path& data_dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir / "databases", ec), end;
  // A missing "databases" folder adds nothing, and the objects are still counted below.
  if (!ec)
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      if (!it->path().filename().string().starts_with("loadtest")) continue;
      std::error_code e2;
      const auto st = it->symlink_status(e2);
      if (e2) continue;
      if (std::filesystem::is_directory(st)) total += dir_size(it->path());
      else if (std::filesystem::is_regular_file(st)) {
        const auto size = it->file_size(e2);
        if (!e2) total += size;
      }
    }
  total += dir_size(data_dir / "objects" / "loadtest");
  // Bytes are summed before the one division, so many small files still add up; the result is
  // rounded down, and 1.9 MiB gives 1.
  return total / 1048576;
}

}  // namespace tarvik::server
