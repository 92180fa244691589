/*
 * Builds and changes the job record that a migration's runner thread shares with other threads.
 * Job::create masks the source URL before storing it; after that, snapshot_job copies the job and
 * update_job changes and saves it, both under the job's mutex. end_job_failed goes through
 * update_job to close a job as failed or cancelled, and push_log keeps the job's log bounded.
 */
#include "tarvik-migrate/job.hpp"

#include <array>
#include <chrono>
#include <thread>

#include "tarvik-values/datetime.hpp"
#include "tarvik-text/text_util.hpp"

namespace tarvik::inline migrate {
namespace {

// The text before the first "://", or the whole URL when it has none.
std::string_view scheme_of(std::string_view url) {
  const auto sep = url.find("://");
  return sep == std::string_view::npos ? url : url.substr(0, sep);
}

// Redis reads user information without a colon as a password: there it is masked whole.
bool userinfo_is_password(std::string_view scheme) {
  // The scheme arrives here as it was typed, so "REDISS" has to match too.
  const std::string s = ascii_lower(scheme);
  return s == "redis" || s == "rediss";
}

}  // namespace

std::string_view phase_display_name(Phase p) {
  static constexpr std::array<std::string_view, 9> names = {"Inspecting", "Copying",    "Following",
                                                            "Copied",     "CuttingOver", "CutOver",
                                                            "RolledBack", "Cancelled",  "Failed"};
  // The value indexes the names, so they must stand in the enumerators' order; a value past the
  // ninth reads as "Failed".
  const auto i = static_cast<std::size_t>(p);
  return i < names.size() ? names[i] : std::string_view("Failed");
}

bool phase_is_running(Phase p) {
  switch (p) {
    case Phase::Inspecting:
    case Phase::Copying:
    case Phase::Following:
    case Phase::Copied:
    case Phase::CuttingOver: return true;
    // A phase added to the enumeration counts as ended until it is listed above.
    default: return false;
  }
}

std::string now_rfc3339() { return format_timestamp(now_micros()); }

namespace {

// A libpq URL may carry its password as a query parameter too ("?password=..."); the value of
// such a parameter, and of the key pass phrase "sslpassword", is masked as the user
// information's password is.
std::string redact_query_passwords(std::string url) {
  const auto sep = url.find("://");
  auto pos = url.find('?', sep == std::string::npos ? 0 : sep + 3);
  while (pos != std::string::npos) {
    const std::size_t name_at = pos + 1;
    const auto eq = url.find('=', name_at);
    const auto amp = url.find('&', name_at);
    if (eq == std::string::npos) break;
    // A parameter without a value: in "?ssl&password=x" the first "=" lies beyond the "&", so the
    // scan moves on to "password" instead of reading "ssl&password" as one name.
    if (amp != std::string::npos && amp < eq) {
      pos = amp;
      continue;
    }
    const std::string name = ascii_lower(std::string_view(url).substr(name_at, eq - name_at));
    const std::size_t value_end = amp == std::string::npos ? url.size() : amp;
    if ((name == "password" || name == "sslpassword") && value_end > eq + 1)
      url.replace(eq + 1, value_end - eq - 1, "***");
    // Searches again from the "=", because the replacement may have shifted the "&" found earlier.
    pos = url.find('&', eq);
  }
  return url;
}

std::string redact_userinfo_password(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const std::size_t start = sep + 3;
  // The last "@" ends the user information: an unescaped "@" in a password stays hidden.
  const auto at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const auto colon = url.find(':', start);
  if (colon != std::string_view::npos && colon < at) {
    std::string out(url.substr(0, colon));
    out += ":***";
    out += url.substr(at);
    return out;
  }
  if (at > start && userinfo_is_password(url.substr(0, sep))) {
    std::string out(url.substr(0, start));
    out += "***";
    out += url.substr(at);
    return out;
  }
  return std::string(url);
}

}  // namespace

// The user information goes first, so a "?" inside its password is already masked when the query
// is looked for.
std::string redact_source_url(std::string_view url) { return redact_query_passwords(redact_userinfo_password(url)); }

Job Job::create(std::string id, std::string database, std::string_view source_url, bool follow, std::string prefix,
                std::vector<std::string> only) {
  Job j;
  j.id = std::move(id);
  j.database = std::move(database);
  // Only the masked URL is kept, so the job cannot reconnect from its own record; the runners take
  // the real URL as a separate argument.
  j.source = redact_source_url(source_url);
  j.kind = ascii_lower(scheme_of(source_url));
  j.follow = follow;
  j.prefix = std::move(prefix);
  j.only = std::move(only);
  j.phase = Phase::Inspecting;
  j.createdAt = now_rfc3339();
  j.updatedAt = now_rfc3339();
  return j;
}

// Takes no lock itself: on a shared job, call it inside update_job's change, as end_job_failed
// does.
void Job::push_log(std::string_view message) {
  std::string line = now_rfc3339();
  line += ' ';
  line += message;
  log.push_back(std::move(line));
  if (log.size() > kJobLogLines)
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(log.size() - kJobLogLines));
  updatedAt = now_rfc3339();
}

Job snapshot_job(SharedJob& shared) {
  std::lock_guard lock(shared.mutex);
  return shared.job;
}

void update_job(SharedJob& shared, const SaveFn& save, const std::function<void(Job&)>& change) {
  std::lock_guard lock(shared.mutex);
  change(shared.job);
  shared.job.updatedAt = now_rfc3339();
  // Saving under the mutex keeps the saved states in the order of the changes, but a slow save
  // also holds up snapshot_job. Without a save function the change stays in memory.
  if (save) save(shared.job);
}

void SharedJob::stay_if_held(bool holds_mutex) {
  // Only the runner's own thread is parked, and only while a hold is asked for; other callers pass
  // straight through.
  if (!hold.load() || std::this_thread::get_id() != runner.load()) return;
  // Never returns: the caller's lock of the mutex is never given back twice.
  if (holds_mutex) mutex.unlock();
  // Set after the unlock, so a thread that sees it does not find the mutex still kept by the
  // parked runner.
  held.store(true);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void end_job_failed(SharedJob& shared, const SaveFn& save, const std::string& message) {
  const bool cancelled = shared.cancel.load();
  update_job(shared, save, [&](Job& job) {
    // A job already cancelled keeps its phase and log, though update_job still renews updatedAt
    // and saves.
    if (job.phase == Phase::Cancelled) return;
    // A cancel shuts the source's sockets down, which makes waiting calls fail; such an error is
    // the cancel's result, so the message is dropped and the job does not count as failed.
    if (cancelled) {
      job.phase = Phase::Cancelled;
      job.push_log("cancelled");
      return;
    }
    job.phase = Phase::Failed;
    job.error = message;
    job.push_log("failed: " + message);
  });
}

}  // namespace tarvik::migrate
