/*
 * Serves the load test over HTTP: status, start, stop, number of users, log, report and the AI
 * settings. Each handler first goes through loadtest_for, which checks the caller and yields the
 * shared LoadRun, and then reads or changes that state. Start claims the run with an atomic flag,
 * resets the state and launches the runner; stop and the users handler only leave requests in the
 * shared state. Reading saved reports and changing AI settings go to the blocking pool. Most
 * changes answer with the fresh status JSON, so a client sees their effect at once.
 */
#include "loadtest/loadtest_endpoints.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "access/access.hpp"
#include "access/caller.hpp"
#include "http/error_note.hpp"
#include "http/query_string.hpp"
#include "loadtest/ai_client.hpp"
#include "loadtest/ai_settings.hpp"
#include "loadtest/load_run.hpp"
#include "loadtest/runner.hpp"
#include "replication/replication_state.hpp"
#include "runtime/runtime.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-json/reader.hpp"

namespace tarvik::server {

namespace {

using json::JsonValue;

ErrorNote refusal(std::string message) { return {std::move(message), sqlstate::invalid_parameter_value}; }

// Identifies the caller first and then asks for server admin rights, so a failed login and a
// missing right give their own errors. `state` is taken by value and lives in the coroutine; `req`
// is a reference and must outlive the await.
asio::awaitable<std::expected<void, ErrorNote>> require_loadtest_admin(std::shared_ptr<AppState> state,
                                                                      const Request& req) {
  auto caller = co_await authenticate(state, req.headers);
  if (!caller) co_return std::unexpected(caller.error());
  co_return require_server_admin(*caller);
}

// Checks the JSON syntax only; whether the value is an object, and what is in it, is left to the
// caller.
std::expected<JsonValue, ErrorNote> body_value(std::string_view body) {
  auto v = json::parse_json_value(body);
  if (!v) return std::unexpected(ErrorNote{"invalid request body: " + v.error().to_string(), sqlstate::protocol_violation});
  return std::move(*v);
}

Reply status_reply(const LoadRun& run) { return json_reply(http::status::ok, loadtest_status_json(run).dump()); }

bool read_replica(const AppState& state) {
  // A replica that has been promoted no longer counts as one, so it may run load tests.
  return state.replication_state && state.replication_state->replica && !state.replication_state->replica->promoted.load();
}

// An unsigned decimal with an optional leading "+"; none for anything else.
std::optional<std::uint64_t> unsigned_query(const QueryMap& q, std::string_view name) {
  auto v = query_value(q, name);
  if (!v) return std::nullopt;
  std::string_view s = *v;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  // from_chars takes no sign for an unsigned type, so "-1" and "++5" are refused while "+5" gives
  // 5. The end check refuses "12x", and a number too large for 64 bits sets `ec`.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// The admin check, then the server's load-test state.
asio::awaitable<std::expected<std::shared_ptr<LoadRun>, ErrorNote>> loadtest_for(std::shared_ptr<AppState> state,
                                                                                const Request& req) {
  // The rights are checked before the state, so a caller without them gets the same refusal
  // whether or not the server has a load test.
  if (auto ok = co_await require_loadtest_admin(state, req); !ok) co_return std::unexpected(ok.error());
  if (!state->loadtest)
    co_return std::unexpected(ErrorNote{"the load test is not available on this server", sqlstate::feature_not_supported});
  co_return state->loadtest;
}

// The newest report file's JSON; none when there is none readable.
std::optional<JsonValue> newest_saved_report(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir / "reports", ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    // A report being written is not read.
    if (it->path().extension() == ".tmp") continue;
    files.push_back(it->path());
  }
  if (files.empty()) return std::nullopt;
  // The names carry their time stamp, largest unit first, so the last path in sorted order is
  // taken as the newest report. Changing the name pattern in save_report affects this choice.
  std::sort(files.begin(), files.end());
  std::ifstream in(files.back(), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto v = json::parse_json_value(text.str());
  // Only the newest file is tried; if it does not parse, the result is none and no older report
  // takes its place.
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::expected<AiSettingsChange, ErrorNote> ai_settings_body(std::string_view body) {
  auto v = body_value(body);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object())
    return std::unexpected(ErrorNote{"invalid request body: expected an object with url, model and key",
                                     sqlstate::protocol_violation});
  AiSettingsChange in;
  // A missing or null member leaves its slot as AiSettingsChange set it up, and other member names
  // are ignored. The first member that is present but not a string refuses the whole body.
  for (auto [name, slot] : {std::pair{"url", &in.url}, std::pair{"model", &in.model}, std::pair{"key", &in.key}}) {
    const JsonValue* m = v->find(name);
    if (!m || m->is_null()) continue;
    if (!m->is_string())
      return std::unexpected(ErrorNote{"invalid request body: " + std::string(name) + " must be a string",
                                       sqlstate::protocol_violation});
    *slot = m->as_string();
  }
  return in;
}

}  // namespace

Handler loadtest_status_handler(std::shared_ptr<AppState> state) {
  // The captures live in the lambda object and not in the coroutine's frame, so the handler must
  // stay alive until its reply is done. The same holds for the other handlers here.
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto opened = co_await loadtest_for(state, req);
    if (!opened) co_return error_note_response(opened.error());
    auto run = *opened;
    co_return status_reply(*run);
  };
}

// Everything in the request is checked before `running` is claimed, so a refused request leaves
// the state of the current or last run untouched.
Handler loadtest_start_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto opened = co_await loadtest_for(state, req);
    if (!opened) co_return error_note_response(opened.error());
    auto run = *opened;
    if (read_replica(*state))
      co_return error_note_response(
          {"a read replica cannot run a load test; run it on the primary", sqlstate::read_only_sql_transaction});
    // An empty body acts like {}: the commerce workload at light intensity with a budget of 0.
    JsonValue body{json::JsonObject{}};
    if (!req.body.empty()) {
      auto parsed = body_value(req.body);
      if (!parsed) co_return error_note_response(parsed.error());
      body = std::move(*parsed);
    }
    auto in = deserialize_run_options(body);
    if (!in) co_return error_note_response(refusal(in.error()));
    Intensity intensity = Intensity::light;
    if (in->intensity) {
      if (*in->intensity == "medium") intensity = Intensity::medium;
      else if (*in->intensity == "heavy") intensity = Intensity::heavy;
      else if (*in->intensity != "light") co_return error_note_response(refusal("intensity is light, medium or heavy"));
    }
    const std::string workload = in->workload.value_or("commerce");
    // Stays empty for the simple workload, which has no options to parse.
    std::optional<LoadTestOptions> options;
    if (workload == "commerce" || workload == "social") {
      auto o = parse_run_options(body, workload);
      if (!o) co_return error_note_response(refusal(o.error()));
      options = std::move(*o);
    } else if (workload != "simple") {
      co_return error_note_response(refusal("workload is commerce, social or simple"));
    }
    if (!workload_built(workload))
      co_return error_note_response({"the " + workload + " workload is not built into this server yet; start the simple workload",
                                     sqlstate::feature_not_supported});
    // The exchange tests and sets in one step, so of two start requests at the same moment only
    // one gets past this line. What follows may therefore reset the shared state without racing
    // another start.
    if (run->running.exchange(true)) co_return error_note_response(refusal("the load test is already running"));
    // The stop flags still hold what ended the last run and must be cleared before the runner
    // starts, or the new run would see a stop request at once.
    run->stop = false;
    run->stopByServer = false;
    run->set_finished_because(std::nullopt);
    run->set_intensity(intensity);
    run->set_budget_usd(in->budgetUsd.value_or(0));
    run->reset_stats();
    run->set_workload(workload);
    run->set_scoreboard(Scoreboard::create(std::move(options)));
    // Started last, so the runner finds the intensity, budget, statistics, workload and scoreboard
    // of this run already in place.
    if (auto started = start_load_test_runner(state, run->scoreboard()); !started)
      co_return error_note_response({started.error(), sqlstate::internal_error});
    co_return status_reply(*run);
  };
}

Handler loadtest_stop_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto opened = co_await loadtest_for(state, req);
    if (!opened) co_return error_note_response(opened.error());
    auto run = *opened;
    bool check = false;
    if (!req.body.empty()) {
      auto parsed = body_value(req.body);
      if (!parsed) co_return error_note_response(parsed.error());
      const JsonValue* c = parsed->find("check");
      // Only a JSON true asks for the final checks; a missing member or another type such as
      // "true" in quotes means stop now.
      check = c && c->is_bool() && c->as_bool();
    }
    // Without a run in progress nothing is changed or logged, and the caller still gets the
    // status.
    if (run->running.load()) {
      // Stored before `stop`, because stop_now() reads `stop` first: in the other order a thread
      // could see the stop with an old false here and skip the checks. A later request may change
      // the choice: after check = true, one without "check" sets this to false, and stop_now()
      // becomes true.
      run->finalChecks = check;
      run->stop = true;
      run->log("info", "server", check ? "finishing: users stop, then the final checks" : "stopping now");
    }
    co_return status_reply(*run);
  };
}

Handler loadtest_users_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto opened = co_await loadtest_for(state, req);
    if (!opened) co_return error_note_response(opened.error());
    auto run = *opened;
    auto parsed = body_value(req.body);
    if (!parsed) co_return error_note_response(parsed.error());
    const JsonValue* u = parsed->find("users");
    // A missing member or a value of another kind, such as 5.5 or "10", becomes 0 and is refused
    // by the range test below.
    const std::uint64_t n = u && u->kind() == JsonValue::Kind::U64 ? u->as_u64() : 0;
    if (n < 1 || n > max_users) co_return error_note_response(refusal("users is 1 to " + std::to_string(max_users)));
    auto board = run->scoreboard();
    // Both are needed: nothing here clears the scoreboard when a run ends, so its presence alone
    // does not show that users can still be set.
    if (!board || !run->running.load())
      co_return error_note_response(refusal("no e-commerce or social network load test is running"));
    board->set_users(n);
    run->log("info", "server", "users set to " + std::to_string(n));
    co_return status_reply(*run);
  };
}

Handler loadtest_log_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto opened = co_await loadtest_for(state, req);
    if (!opened) co_return error_note_response(opened.error());
    auto run = *opened;
    const QueryMap q = parse_query(req.query);
    const std::uint64_t after = unsigned_query(q, "after").value_or(0);
    // A missing or unreadable limit means 300; otherwise 0 is raised to 1 and 9999 lowered to
    // 2000.
    const std::uint64_t limit = std::clamp<std::uint64_t>(unsigned_query(q, "limit").value_or(300), 1, 2000);
    auto page = run->log_page(after, static_cast<std::size_t>(limit));
    std::string body = "{\"lines\":[";
    for (std::size_t i = 0; i < page.lines.size(); ++i) {
      if (i) body += ',';
      body += page.lines[i].to_json();
    }
    // A client passes `last` as `after` in its next request to get only newer lines. It is the
    // newest number in the log even when the limit left out older lines, so those are not sent
    // later.
    body += "],\"last\":" + std::to_string(page.last) + "}";
    co_return json_reply(http::status::ok, std::move(body));
  };
}

Handler loadtest_report_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto opened = co_await loadtest_for(state, req);
    if (!opened) co_return error_note_response(opened.error());
    auto run = *opened;
    // The report in memory comes first and needs no disk access; the saved file serves when the
    // scoreboard is absent or has no report, as after a server restart.
    if (auto board = run->scoreboard())
      if (auto report = board->report()) co_return json_reply(http::status::ok, report->dump());
    // Carries its own copy of the folder path, so the work on the other thread does not depend on
    // this coroutine's variables.
    auto work = [dir = run->directory] { return newest_saved_report(dir); };
    auto saved = co_await on_blocking_pool(*state->blocking, std::move(work));
    if (!saved) co_return error_note_response(refusal("no e-commerce or social network load test has finished yet"));
    co_return json_reply(http::status::ok, saved->dump());
  };
}

Handler loadtest_ai_put_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto opened = co_await loadtest_for(state, req);
    if (!opened) co_return error_note_response(opened.error());
    auto run = *opened;
    auto in = ai_settings_body(req.body);
    if (!in) co_return error_note_response(in.error());
    // Holds the run by shared pointer and owns the parsed settings, so both stay valid on the pool
    // thread. The key check is passed in as a function, which leaves change_ai_settings to decide
    // when to call it.
    auto work = [run, in = std::move(*in)] {
      return change_ai_settings(*run, in, [](const std::string& url, const std::string& key) { return check_ai_key(url, key); });
    };
    auto changed = co_await on_blocking_pool(*state->blocking, std::move(work));
    if (!changed) co_return error_note_response(changed.error());
    // Built after the change has returned, so the reply is not made from the settings before it.
    co_return status_reply(*run);
  };
}

Handler loadtest_ai_delete_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto opened = co_await loadtest_for(state, req);
    if (!opened) co_return error_note_response(opened.error());
    auto run = *opened;
    // Runs on the pool like the settings change above, with the shared pointer keeping the run
    // alive until the work is done.
    auto work = [run] { return forget_ai_key(*run); };
    auto changed = co_await on_blocking_pool(*state->blocking, std::move(work));
    if (!changed) co_return error_note_response(changed.error());
    co_return status_reply(*run);
  };
}

}  // namespace tarvik::server
