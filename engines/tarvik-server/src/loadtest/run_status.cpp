/*
 * Builds the JSON status of a load test, whether it is running, stopping, paused or stopped.
 * loadtest_status_json reads the settings and the running and stop flags first, then fills in the
 * rest inside a single with_stats callback. The small helpers turn missing or non-finite values
 * into null, and engine_rows makes one row per engine.
 */
#include <cmath>

#include "loadtest/load_run.hpp"

namespace tarvik::server {

namespace {

using json::JsonObject;
using json::JsonValue;

double one_decimal(double v) { return std::round(v * 10) / 10; }

// JSON has no NaN or infinity, so such a value is written as null.
JsonValue finite_or_null(double v) { return std::isfinite(v) ? JsonValue(v) : JsonValue(); }

template <class T>
JsonValue optional_value(const std::optional<T>& v) {
  return v ? JsonValue(*v) : JsonValue();
}

JsonValue engine_rows(const std::map<std::string, EngineStats, std::less<>>& engines) {
  JsonValue::Array rows;
  rows.reserve(engines.size());
  for (const auto& [id, e] : engines) {
    JsonObject row;
    row.set("engine", JsonValue(id));
    row.set("ops", JsonValue(e.count));
    row.set("errors", JsonValue(e.errors));
    row.set("p50", finite_or_null(engine_latency_percentile(e.ring, 0.5)));
    row.set("p95", finite_or_null(engine_latency_percentile(e.ring, 0.95)));
    rows.emplace_back(std::move(row));
  }
  return JsonValue(std::move(rows));
}

}  // namespace

JsonValue loadtest_status_json(const LoadRun& run) {
  const Settings settings = run.settings();
  const bool running = run.running.load();
  const bool stopping = run.stop.load();
  return run.with_stats([&](const RunStats& s) {
    JsonObject o;
    // The order of the tests decides: a finished run whose stop flag is still set shows "stopped",
    // and a paused run that was asked to stop shows "stopping".
    const char* state = !running ? "stopped" : stopping ? "stopping" : s.users_paused ? "paused" : "running";
    o.set("state", JsonValue(state));
    std::optional<double> spent;
    // Both balances must be known. A start of 5.00 and a present 4.98766 give 0.0123 after
    // rounding to four decimals; a balance that rose during the run gives 0, not a negative cost.
    if (s.balanceAtStart && s.balance)
      spent = std::round(std::max(*s.balanceAtStart - *s.balance, 0.0) * 10000) / 10000;
    const auto scoreboard = run.scoreboard();
    const auto report = scoreboard ? scoreboard->report() : std::nullopt;
    o.set("workload", JsonValue(run.workload()));
    // The stored final report replaces the live one as soon as set_report has been called; without
    // a scoreboard the member is null. A social run is reported under "commerce" too. report_json
    // takes the scoreboard's mutexes inside this callback, while sample_stats calls with_stats
    // holding none of them, so the two do not nest in opposite orders.
    o.set("commerce", scoreboard ? (report ? *report : scoreboard->report_json()) : JsonValue());
    o.set("maxUsers", JsonValue(max_users));
    o.set("finishedBecause", optional_value(run.finished_because()));
    o.set("intensity", JsonValue(intensity_name(run.intensity())));
    o.set("budgetUsd", finite_or_null(run.budget_usd()));
    o.set("database", JsonValue("loadtest"));
    o.set("startedAt", s.startedAt.empty() ? JsonValue() : JsonValue(s.startedAt));
    // Null once the run has ended; the final report carries its own "seconds".
    if (running && s.started)
      o.set("seconds", JsonValue(static_cast<std::uint64_t>(
                           std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *s.started)
                               .count())));
    else
      o.set("seconds", JsonValue());
    o.set("ops", JsonValue(s.ops));
    o.set("opsPerSecond", finite_or_null(one_decimal(s.opsPerSecond)));
    o.set("errors", JsonValue(s.errors));
    o.set("checksPassed", JsonValue(s.checksPassed));
    o.set("checksFailed", JsonValue(s.checksFailed));
    o.set("engines", engine_rows(s.engines));
    JsonObject host;
    host.set("cpu", finite_or_null(one_decimal(s.cpu)));
    host.set("memory", finite_or_null(one_decimal(s.memory)));
    host.set("paused", JsonValue(s.users_paused));
    host.set("pauseAbove", JsonValue(pause_above_percent));
    o.set("host", JsonValue(std::move(host)));
    o.set("scenario", JsonValue(s.scenario));
    o.set("scenarios", JsonValue(s.scenarios));
    o.set("rowsWritten", JsonValue(s.rowsWritten));
    o.set("diskMb", JsonValue(s.diskMb));
    o.set("diskBudgetMb", JsonValue(disk_budget_mb));
    JsonObject ai;
    // Tells whether a key is stored without giving out the sealed key itself.
    ai.set("configured", JsonValue(!settings.key_sealed.empty()));
    ai.set("url", JsonValue(settings.url));
    ai.set("model", JsonValue(settings.model));
    ai.set("keyHint", JsonValue(settings.key_hint));
    ai.set("calls", JsonValue(s.calls));
    ai.set("tokensIn", JsonValue(s.tokensIn));
    ai.set("tokensOut", JsonValue(s.tokensOut));
    ai.set("errors", JsonValue(s.aiErrors));
    ai.set("lastError", optional_value(s.lastError));
    ai.set("balanceUsd", optional_value(s.balance));
    ai.set("spentUsd", optional_value(spent));
    o.set("ai", JsonValue(std::move(ai)));
    return JsonValue(std::move(o));
  });
}

}  // namespace tarvik::server
