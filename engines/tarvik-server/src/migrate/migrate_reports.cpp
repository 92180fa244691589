// What `tarvik migrate` prints: the inspection report, verifications, status and list lines,
// and the lines of a job's log that a wait has not printed yet.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "migrate/migrate_command.hpp"

namespace tarvik::server {
namespace {

using json::JsonValue;

// Gives a reference in every case: into `v` when the member exists, else to one shared null value.
// Callers can chain lookups without testing for absence, but `v` must outlive the result.
const JsonValue& member(const JsonValue& v, std::string_view key) {
  static const JsonValue null;
  const JsonValue* found = v.find(key);
  return found ? *found : null;
}

std::string text_of(const JsonValue& v) { return v.is_string() ? v.as_string() : std::string(); }
std::string text(const JsonValue& v, std::string_view key) { return text_of(member(v, key)); }
// Prints a value as its JSON text, so a count keeps its digits whatever its number type. An absent
// member prints as null, where `text` would give nothing.
std::string json_text(const JsonValue& v, std::string_view key) { return member(v, key).dump(); }
bool flag(const JsonValue& v, std::string_view key) {
  const JsonValue& m = member(v, key);
  return m.is_bool() && m.as_bool();
}
const JsonValue::Array& list(const JsonValue& v, std::string_view key) {
  static const JsonValue::Array empty;
  const JsonValue& m = member(v, key);
  return m.is_array() ? m.as_array() : empty;
}
// Anything but an integer counts as 0, and so does an unsigned value above the signed 64-bit
// maximum, which the cast could not keep. `inspection_text` shows no estimate for 0.
std::int64_t count(const JsonValue& v, std::string_view key) {
  const JsonValue& m = member(v, key);
  if (m.kind() == JsonValue::Kind::I64) return m.as_i64();
  if (m.kind() == JsonValue::Kind::U64)
    return m.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(m.as_u64());
  return 0;
}

}  // namespace

std::vector<std::string> LogFollower::next(const std::vector<std::string>& now) {
  // Nothing new in a log that stayed as it was or lost lines at its end.
  if (now.size() <= seen_.size() && std::equal(now.begin(), now.end(), seen_.begin())) return {};
  // The shortest drop from the front of what was seen that leaves a prefix of the new log;
  // without one, every line is new.
  std::size_t kept = 0;
  // With a, b, c seen and b, c, d now, drop 0 fails because a is not b. Drop 1 keeps 2 lines that
  // match the front of the new log, so only d is returned. Trying small drops first keeps the
  // longest overlap, so the fewest lines are printed again.
  for (std::size_t drop = 0; drop < seen_.size(); ++drop) {
    const std::size_t keep = seen_.size() - drop;
    if (keep <= now.size() && std::equal(seen_.begin() + static_cast<std::ptrdiff_t>(drop), seen_.end(), now.begin())) {
      kept = keep;
      break;
    }
  }
  std::vector<std::string> added(now.begin() + static_cast<std::ptrdiff_t>(kept), now.end());
  // Reached only when the log has moved on. The early return above leaves `seen_` alone, so lines
  // that vanish from the end and come back are not printed twice.
  seen_ = now;
  return added;
}

std::vector<std::string> job_log(const JsonValue& job) {
  std::vector<std::string> out;
  for (const JsonValue& line : list(job, "log")) out.push_back(text_of(line));
  return out;
}

std::string inspection_text(const JsonValue& report) {
  std::string out = "Source: ";
  const JsonValue& version = member(report, "version");
  out += version.is_string() ? version.as_string() : "?";
  out += "\n";
  for (const JsonValue& t : list(report, "tables")) {
    out += "  " + text(t, "name");
    // An absent, zero or negative estimate leaves the row count out instead of printing "about 0".
    if (const std::int64_t n = count(t, "estimatedRows"); n > 0) out += " (about " + std::to_string(n) + ")";
    out += "\n";
  }
  for (const JsonValue& i : list(report, "issues"))
    out += "  [" + text(i, "level") + "] " + text(i, "object") + ": " + text(i, "message") + "\n";
  out += "Changes: " + text(report, "changeCaptureNote") + "\n";
  return out;
}

bool has_error_issue(const JsonValue& report, const std::vector<std::string>& only) {
  // An issue without an object concerns the whole source and always counts. With `users` named,
  // `users` and `users.email` count but `users_old` does not, because the dot is part of the
  // prefix.
  const auto counts = [&](const std::string& object) {
    if (only.empty() || object.empty()) return true;
    return std::ranges::any_of(only, [&](const std::string& t) { return object == t || object.starts_with(t + "."); });
  };
  for (const JsonValue& i : list(report, "issues"))
    if (text(i, "level") == "error" && member(i, "level").is_string() && counts(text(i, "object"))) return true;
  return false;
}

std::string verification_text(const JsonValue& job) {
  const JsonValue& v = member(job, "verification");
  // A job not yet verified gives empty text, so `status_text` can append the result
  // unconditionally.
  if (v.is_null()) return {};
  std::string out = std::string("Verification: ") + (flag(v, "ok") ? "every row matches" : "differences found") + "\n";
  for (const JsonValue& t : list(v, "tables")) {
    out += "  " + text(t, "name") + ": " + json_text(t, "compared") + " compared, " + json_text(t, "mismatched") +
           " differ\n";
    for (const JsonValue& e : list(t, "examples")) out += "    " + text_of(e) + "\n";
  }
  return out;
}

std::string status_text(const JsonValue& job) {
  std::string out = text(job, "id") + " " + text(job, "source") + " \u2192 " + text(job, "database") + ": " +
                    text(job, "phase") + "\n";
  for (const JsonValue& t : list(job, "tables")) {
    out += "  " + text(t, "name") + ": " + json_text(t, "rowsCopied") + " copied" + (flag(t, "done") ? "" : " \u2026");
    if (member(t, "error").is_string()) out += " (" + text(t, "error") + ")";
    out += "\n";
  }
  out += "  changes applied: " + json_text(job, "changesApplied") + "\n";
  out += verification_text(job);
  return out;
}

std::string list_line(const JsonValue& job) {
  std::string phase = text(job, "phase");
  // Pads to 11 bytes to line up the columns: a 7-letter phase gets 4 spaces. A longer phase is
  // kept whole and shifts its line.
  if (phase.size() < 11) phase.append(11 - phase.size(), ' ');
  return text(job, "id") + "  " + phase + " " + text(job, "createdAt") + "  " + text(job, "source") + "\n";
}

// Falls back step by step: the error's message, then the whole error, then the whole reply. A
// string is printed bare and anything else as JSON, so an unexpected reply still shows something.
std::string reply_error_text(const JsonValue& reply) {
  const JsonValue* error = reply.find("error");
  if (!error) return reply.is_string() ? reply.as_string() : reply.dump();
  const JsonValue* taken = error->find("message");
  if (!taken) taken = error;
  return taken->is_string() ? taken->as_string() : taken->dump();
}

}  // namespace tarvik::server
