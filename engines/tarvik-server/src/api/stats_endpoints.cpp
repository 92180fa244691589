// GET /v1/stats and GET /metrics: the whole server's figures, for the console and for a
// Prometheus scraper.

#include <charconv>
#include <cmath>

#include "access/access.hpp"
#include "api/api_handlers.hpp"
#include "access/caller.hpp"
#include "api/engines_report.hpp"
#include "http/json_out.hpp"
#include "runtime/runtime.hpp"
#include "tarvik-core/session/commit_queue.hpp"
#include "api/tx_registry.hpp"
#include "http/request_stats.hpp"
#include "tarvik-server/version.hpp"

namespace tarvik::server {

namespace {

// Serves the server's figures as JSON and as Prometheus text, and a health report of the engines
// as JSON, to server admins only. The first two handlers share server_figures, which checks the
// caller and then reads the database summaries on the blocking pool; request counts and latencies
// come from the RequestStats in the shared state. No common snapshot covers these sources, so
// figures in one reply may stem from slightly different moments.
struct Figures {
  ApiCaller caller;
  std::vector<DatabaseSummary> databases;
};

asio::awaitable<std::expected<Figures, ErrorNote>> server_figures(std::shared_ptr<AppState> state, Request& req) {
  auto caller = co_await authenticate(state, req.headers);
  if (!caller) co_return std::unexpected(caller.error());
  // The admin check comes before the pool job, so a refused caller causes no reading of database
  // figures.
  if (auto ok = require_server_admin(*caller); !ok) co_return std::unexpected(ok.error());
  auto job = [state] { return state->engine->database_stats(); };
  auto databases = co_await on_blocking_pool(*state->blocking, std::move(job));
  if (!databases) co_return std::unexpected(note_of(std::move(databases.error())));
  co_return Figures{std::move(*caller), std::move(*databases)};
}

// Shortest round-trip text without an exponent: 1, 0.5, 1234567.25.
std::string metric_value(double v) {
  // Prometheus spells these values NaN, +Inf and -Inf, unlike to_chars. NaN must be tested first:
  // it compares false with 0 and would come out as -Inf.
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  // Fixed notation can be long: the largest double takes 309 digits and the smallest ones well
  // over 300 characters, which still fit.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

// Writes the two header lines of a metric. The text format wants them once per name, ahead of its
// samples, and the samples of one name kept together.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// The labels follow the name as given, so they must bring their own braces: tarvik_commits_total
// with database_label of shop and the value 3 gives tarvik_commits_total{database="shop"} 3.
void sample(std::string& out, std::string_view name, std::string_view labels, double v) {
  out.append(name).append(labels).append(" ").append(metric_value(v)).append("\n");
}

std::string database_label(const std::string& name) { return "{database=\"" + name + "\"}"; }

}  // namespace

Handler server_stats_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto figures = co_await server_figures(state, req);
    if (!figures) co_return error_note_response(figures.error());
    // A local copy, so the loop below sees one fixed list even while other requests record slow
    // queries.
    const auto slow = state->stats->slow_queries();
    std::uint64_t data_bytes = 0;
    // System databases count towards this sum, although metrics_handler leaves them out of its row
    // and table figures.
    for (const auto& d : figures->databases) data_bytes += d.bytes;
    // Keys are written by hand in byte order at each level, which puts dataBytes before databases;
    // a new key belongs at its sorted place.
    std::string out = "{\"dataBytes\":" + std::to_string(data_bytes) + ",\"databases\":[";
    for (std::size_t i = 0; i < figures->databases.size(); ++i) {
      if (i) out += ',';
      out += summary_json(figures->databases[i]);
    }
    const RequestStats& s = *state->stats;
    out += "],\"latencyMs\":" + s.latency_summary() + ",\"requests\":{\"clientErrors\":" +
           std::to_string(s.client_errors()) + ",\"serverErrors\":" + std::to_string(s.server_errors()) +
           ",\"total\":" + std::to_string(s.requests()) + "},\"slowQueries\":[";
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (i) out += ',';
      out += slow_query_json(slow[i]);
    }
    // The uptime is cut to whole seconds, so 59.9 becomes 59; the metrics keep the fraction.
    out += "],\"slowQueryMs\":" + std::to_string(s.slow_ms()) + ",\"uptimeSeconds\":" +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s.uptime()).count()) +
           ",\"version\":" + json_string(version_text) + "}";
    co_return json_reply(http::status::ok, std::move(out));
  };
}

Handler metrics_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto figures = co_await server_figures(state, req);
    if (!figures) co_return error_note_response(figures.error());
    const RequestStats& s = *state->stats;
    // Read once, so the three percentiles below come from the same summary.
    const LatencySummary latency = s.latency();
    // The counters are read one by one, so the errors may outrun the total they were read after.
    const std::uint64_t total = s.requests(), client = s.client_errors(), server = s.server_errors();
    // Each subtraction is guarded because unsigned values would wrap to a huge count. Usually 100
    // requests with 5 client and 2 server errors give 93; a total of 10 with 4 and 7 gives 6, then
    // 0.
    std::uint64_t ok = total > client ? total - client : 0;
    ok = ok > server ? ok - server : 0;

    std::string out;
    out.reserve(4096);
    family(out, "tarvik_up", "gauge", "1 while the server runs.");
    sample(out, "tarvik_up", "", 1);
    family(out, "tarvik_uptime_seconds", "gauge", "Seconds since the server started.");
    sample(out, "tarvik_uptime_seconds", "", std::chrono::duration<double>(s.uptime()).count());
    family(out, "tarvik_requests_total", "counter", "API requests served.");
    sample(out, "tarvik_requests_total", "{outcome=\"ok\"}", static_cast<double>(ok));
    sample(out, "tarvik_requests_total", "{outcome=\"client_error\"}", static_cast<double>(client));
    sample(out, "tarvik_requests_total", "{outcome=\"server_error\"}", static_cast<double>(server));
    family(out, "tarvik_request_latency_ms", "gauge", "Request latency percentiles over recent requests.");
    sample(out, "tarvik_request_latency_ms", "{quantile=\"0.5\"}", latency.p50);
    sample(out, "tarvik_request_latency_ms", "{quantile=\"0.95\"}", latency.p95);
    sample(out, "tarvik_request_latency_ms", "{quantile=\"0.99\"}", latency.p99);
    family(out, "tarvik_slow_queries", "gauge", "Slow queries kept in memory.");
    sample(out, "tarvik_slow_queries", "", static_cast<double>(s.slow_query_count()));
    family(out, "tarvik_open_transactions", "gauge", "Interactive transactions open now.");
    sample(out, "tarvik_open_transactions", "", static_cast<double>(state->transactions->len()));

    family(out, "tarvik_database_bytes", "gauge", "Size of each database file.");
    for (const auto& d : figures->databases)
      sample(out, "tarvik_database_bytes", database_label(d.name), static_cast<double>(d.bytes));
    family(out, "tarvik_database_rows", "gauge", "Rows in each database.");
    for (const auto& d : figures->databases)
      if (!d.system) sample(out, "tarvik_database_rows", database_label(d.name), static_cast<double>(d.rows));
    family(out, "tarvik_database_tables", "gauge", "Tables in each database.");
    for (const auto& d : figures->databases)
      if (!d.system) sample(out, "tarvik_database_tables", database_label(d.name), static_cast<double>(d.tables));

    // The counters are found per database but must be printed per metric, so they are collected
    // here first and written out afterwards. Plain copies mean that no database handle is needed
    // by then.
    struct Counters {
      std::string name;
      std::uint64_t commits, requests, parallel, rerun;
    };
    std::vector<Counters> counters;
    for (const auto& d : figures->databases) {
      if (d.system) continue;
      auto db = state->engine->database(d.name);
      if (!db) continue;  // dropped since the listing
      // The queue is reached through db, so it is used only within this pass of the loop. The four
      // loads are separate, and writes committing meanwhile can fall between them.
      core::CommitQueue& q = core::commit_queue(**db);
      counters.push_back({d.name, q.commits.load(), q.commit_requests.load(), q.commit_parallel.load(),
                          q.commit_rerun.load()});
    }
    // Each row pairs a metric with the Counters member that holds its value; a further metric
    // needs a member, its load above and a row here.
    const std::tuple<std::string_view, std::string_view, std::uint64_t Counters::*> commit_families[] = {
        {"tarvik_commits_total", "Commits of queued writes (each carries one or more requests).", &Counters::commits},
        {"tarvik_commit_requests_total", "Write requests committed through the queue.", &Counters::requests},
        {"tarvik_commit_parallel_total", "Write requests applied as they ran alongside others.", &Counters::parallel},
        {"tarvik_commit_rerun_total",
         "Write requests run again in order because they touched what an earlier one in the group changed.",
         &Counters::rerun},
    };
    for (const auto& [name, help, field] : commit_families) {
      family(out, name, "counter", help);
      for (const auto& c : counters) sample(out, name, database_label(c.name), static_cast<double>(c.*field));
    }
    Reply reply = text_reply(http::status::ok, std::move(out));
    // Replaces the content type set by text_reply with the one of the Prometheus text format.
    reply.msg.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    co_return reply;
  };
}

// Repeats the checks of server_figures rather than calling it, since the report needs no database
// summaries.
Handler engines_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto caller = co_await authenticate(state, req.headers);
    if (!caller) co_return error_note_response(caller.error());
    if (auto ok = require_server_admin(*caller); !ok) co_return error_note_response(ok.error());
    // The report is also turned into text on the pool. Whatever it says about the engines, the
    // reply status is 200.
    auto job = [state] { return engines_health_report(*state).dump(); };
    std::string body = co_await on_blocking_pool(*state->blocking, std::move(job));
    co_return json_reply(http::status::ok, std::move(body));
  };
}

}  // namespace tarvik::server
