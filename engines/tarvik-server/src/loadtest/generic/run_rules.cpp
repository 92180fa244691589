/*
 * Decides from plain figures when the workers pause for a busy host and when the AI credit ends a
 * run. The pause state belongs to the caller and is changed in place; a message comes back only
 * when it flips, so repeated readings do not repeat the log line.
 */
#include "loadtest/generic/run_rules.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarvik::server {

namespace {

using namespace std::chrono_literals;

constexpr double pause_above = 80;
constexpr double resume_below = 72;
constexpr auto shortest_pause = 15s;
// What is left of a credit that is as good as spent.
constexpr double credit_floor_usd = 0.01;

// TARVIK_LOADTEST_HOST_PAUSE=off in the server's environment keeps a run going whatever the
// host's load: the tests run their short loads beside every other suite at once.
bool host_pause_off() {
  // Read once, at the first call; later changes to the environment have no effect. Only the exact
  // text "off" counts.
  static const bool off = [] {
    const char* v = std::getenv("TARVIK_LOADTEST_HOST_PAUSE");
    return v != nullptr && std::strcmp(v, "off") == 0;
  }();
  return off;
}

}  // namespace

std::string fixed_decimals(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::optional<PauseChange> apply_host_pause(HostPause& p, double cpu, double memory, SteadyTime now) {
  if (host_pause_off()) return std::nullopt;
  // One figure above 80 is enough to pause; exactly 80 is not.
  if (!p.paused && (memory > pause_above || cpu > pause_above)) {
    p.paused = true;
    p.since = now;
    return PauseChange{true, "host at CPU " + fixed_decimals(cpu, 0) + "% / memory " + fixed_decimals(memory, 0) +
                                 "%: workers paused until both are below " + fixed_decimals(resume_below, 0) + "%"};
  }
  // Between the two limits the state holds: paused at 85, a reading of 75 changes nothing, and 71
  // resumes if the other figure is below 72 too and the pause has lasted over 15 seconds.
  if (p.paused && memory < resume_below && cpu < resume_below && (!p.since || now - *p.since > shortest_pause)) {
    const auto secs = p.since ? std::chrono::duration_cast<std::chrono::seconds>(now - *p.since).count() : 0;
    p.paused = false;
    p.since.reset();
    return PauseChange{false, "host back to CPU " + fixed_decimals(cpu, 0) + "% / memory " + fixed_decimals(memory, 0) +
                                  "% after " + std::to_string(secs) + " s: workers resumed"};
  }
  return std::nullopt;
}

std::optional<std::string> ai_credit_reason(double balance, std::optional<double> balance_at_start, double budget) {
  if (balance <= credit_floor_usd) return "the AI credit ran out";
  // Reaching the budget exactly ends the run: from 10 down to 8 with a budget of 2. Without a
  // starting balance this rule is skipped.
  if (budget > 0 && balance_at_start && *balance_at_start - balance >= budget)
    return "the AI budget of $" + fixed_decimals(budget, 2) + " was spent";
  return std::nullopt;
}

}  // namespace tarvik::server
