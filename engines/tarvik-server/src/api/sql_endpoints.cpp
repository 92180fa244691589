// POST {p}/query and POST {p}/transaction.

#include <chrono>
#include <cmath>

#include "access/access.hpp"
#include "endpoint/named_database.hpp"
#include "http/json_out.hpp"
#include "endpoint/api_bodies.hpp"
#include "api/api_handlers.hpp"
#include "access/audit.hpp"
#include "access/caller.hpp"
#include "http/client_gone.hpp"
#include "http/error_note.hpp"
#include "runtime/runtime.hpp"
#include "access/tokens.hpp"
#include "runtime/text.hpp"
#include "spread/spread_lookup.hpp"
#include "tarvik-spread/spread_audit.hpp"
#include "tarvik-values/datetime.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "http/request_stats.hpp"

namespace tarvik::server {

namespace {

// Runs SQL sent over HTTP, either one statement or a list applied by a single call, and answers
// with JSON. Both handlers settle the caller, the database and the run-as identity before any
// statement runs, and run the statements on the blocking pool under the client-gone check and the
// statement timeout. Once the results are known, follow_up records a slow query and a run-as audit
// entry in a second pool job, posted only when one of them is due.
constexpr std::size_t max_transaction_statements = 100;

// A slow query without its plan.
SlowQuery slow_query_record(const std::string& name, const std::string& sql, double ms, const SlowRun& run) {
  SlowQuery q;
  q.at = values::format_timestamp(values::now_micros());
  // Rounds to three decimals, so 12.34567 ms is stored as 12.346.
  q.ms = std::round(ms * 1000.0) / 1000.0;
  q.database = name;
  q.command = run.command;
  // Only a prefix of a long text is kept in the record; the plan in slow_query_of is made from the
  // full text, not from this copy.
  q.sql = std::string(utf8_prefix(sql, 4000));
  // Role and tenant are those the statement ran under, which under run-as differ from the actor
  // named in the audit entry.
  q.role = run.identity.role;
  q.tenant = run.identity.tenant;
  q.rows = run.rows;
  return q;
}

// The steady clock keeps the figure right when the wall clock is adjusted in between. Fractions of
// a millisecond are kept.
double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The statements committed: a failure after them is told as a warning beside the result, never
// as an error that would invite the client to run them again.
std::string warning_of(const ErrorNote& note) { return note.code + " " + note.message; }

// The slow-query record and the run-as audit entry, made only when needed and after the result
// is known.
// A spread database's slow queries are recorded without a plan; its run-as entries go to its
// own log, kept by the member that holds slot 0, through a commit of their own.
std::expected<void, ErrorNote> follow_up(AppState& state, const DatabaseRef& db, const std::string& name,
                                         const std::string& sql, double ms, std::optional<SlowRun> slow,
                                         const Principal& actor, const std::optional<RunAs>& run_as) {
  // Null means a spread database, and both steps below branch on it. Otherwise it points at a
  // handle, hence the double dereference.
  const auto* local = db.local();
  if (slow) {
    if (!local) slow->with_plan = false;
    // The slow query is recorded before the audit entry is tried, so a failed audit write does not
    // lose it.
    state.stats->record_slow_query(local ? slow_query_of(**local, name, sql, ms, *slow)
                                        : slow_query_record(name, sql, ms, *slow));
  }
  if (run_as) {
    // The entry carries the identity that was assumed and the SQL; who assumed it is passed
    // separately as the actor.
    json::JsonValue detail = run_as_to_json(run_as->role, run_as->tenant, run_as->user_id, sql);
    std::expected<void, values::SqlError> w;
    if (local) {
      w = write_audit_entry(**local, actor, "admin.run_as", std::move(detail));
    } else if (auto spread = lookup_spread_database(state, name); !spread) {
      w = std::unexpected(std::move(spread.error()));
    } else if (*spread) {
      w = spread::write_spread_audit(**spread, actor, {AuditNote{"admin.run_as", std::move(detail)}});
    }
    if (!w) return std::unexpected(note_of(std::move(w.error())));
  }
  return {};
}

struct Target {
  ApiCaller caller;
  std::string name;
  DatabaseRef db;
};

// Checks in a fixed order, caller, database name, database, and returns the first failure. Opening
// the database goes through the blocking pool, so it does not hold up the coroutine's thread.
asio::awaitable<std::expected<Target, ErrorNote>> writable_target(std::shared_ptr<AppState> state, Request& req) {
  auto caller = co_await authenticate(state, req.headers);
  if (!caller) co_return std::unexpected(caller.error());
  auto name = resolve_database(*caller, req.params);
  if (!name) co_return std::unexpected(name.error());
  // The job captures its own copy of the name, which leaves the outer one intact for the Target
  // built after the wait.
  auto open = [state, name = *name] { return open_named_database(*state, name); };
  auto db = co_await on_blocking_pool(*state->blocking, std::move(open));
  if (!db) co_return std::unexpected(db.error());
  co_return Target{std::move(*caller), std::move(*name), std::move(*db)};
}

}  // namespace

// Adds the plan to the bare record. Explaining is database work of its own, so this belongs on a
// blocking thread, where follow_up runs.
SlowQuery slow_query_of(Database& db, const std::string& name, const std::string& sql, double ms,
                        const SlowRun& run) {
  SlowQuery q = slow_query_record(name, sql, ms, run);
  // The plan is asked for with the same identity and parameters as the run. A transaction clears
  // with_plan, because its text is several statements joined together.
  if (run.with_plan) {
    // A text the planner cannot explain is still worth recording, without its plan.
    if (auto plan = db.explain(run.identity, sql, run.params)) q.plan = std::move(*plan);
  }
  return q;
}

namespace {

// A query that ran, with what its follow-up needs.
struct QueryRun {
  std::string name;
  DatabaseRef db;
  // The caller's own identity, kept for the audit entry; the one the statement runs under is
  // run.principal.
  Principal actor;
  RunWith run;
  std::string sql;
  std::vector<values::Value> params;
  // Taken after the checks, so the measured time covers the statement, the building of its JSON
  // and the return to the coroutine, but not the wait for a pool thread.
  std::chrono::steady_clock::time_point start;
  std::string command;
  std::uint64_t rows = 0;
  std::string answer;  // the result's JSON
  std::vector<std::string> warnings;
};

// Blocking: the frame's steps in their order (caller, database, body, run-as) and the statement,
// in one job, so that a query costs one hop to the blocking pool instead of two.
std::expected<QueryRun, ErrorNote> run_query(AppState& state, const CredentialRequest& credential,
                                             const PathParams& path, std::expected<StatementIn, ErrorNote> body) {
  auto caller = resolve_caller(state, credential);
  if (!caller) return std::unexpected(caller.error());
  auto name = resolve_database(*caller, path);
  if (!name) return std::unexpected(name.error());
  auto db = open_named_database(state, *name);
  if (!db) return std::unexpected(db.error());
  if (!body) return std::unexpected(body.error());
  auto run = apply_run_as(*caller, body->as);
  if (!run) return std::unexpected(run.error());
  // When apply_run_as reports no run-as, the header's takes its place, so that follow_up writes an
  // audit entry for it too.
  if (!run->run_as) run->run_as = caller->run_as_header;
  auto params = params_to_values(body->params);
  if (!params) return std::unexpected(params.error());
  QueryRun out{std::move(*name), std::move(*db), caller->actor(), std::move(*run), std::move(body->sql),
               std::move(*params), std::chrono::steady_clock::now(), {}, 0, {}, {}};
  // Runs from the fields of out, since the principal, the SQL and the parameters were moved into
  // it just above.
  auto result = out.db.run_sql(out.run.principal, out.sql, out.params);
  if (!result) return std::unexpected(note_of(std::move(result.error())));
  out.command = result->command;
  out.rows = result->row_count;
  // Built on the pool thread, so a large result does not occupy the coroutine's thread.
  out.answer = query_result_json(*result);
  collect_param_notes(*body, out.warnings);
  collect_warnings(*result, out.warnings);
  return out;
}

}  // namespace

Handler query_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    // This only extracts the credential; run_query resolves it to a caller on the pool.
    auto credential = credential_request(req.headers);
    if (!credential) co_return error_note_response(credential.error());
    // Read now, but a faulty body is answered only after the caller and the database are known.
    auto job = [state, credential = std::move(*credential), path = req.params,
                body = parse_json_body<StatementIn>(req.body)]() mutable {
      return run_query(*state, credential, path, std::move(body));
    };
    auto ran = co_await on_pool_for_client(*state->blocking, req.client_gone, state->statement_timeout_ms, std::move(job));
    if (!ran) co_return error_note_response(ran.error());
    const double ms = elapsed_ms(ran->start);
    // The limit is inclusive: with slow_ms at 200, a run of 200.0 ms is recorded and one of 199.9
    // ms is not. The parameters can be moved out because nothing later reads them from ran.
    std::optional<SlowRun> slow;
    if (ms >= static_cast<double>(state->stats->slow_ms()))
      slow = SlowRun{ran->command, ran->rows, ran->run.principal, std::move(ran->params), true};
    if (slow || ran->run.run_as) {
      auto followup = [state, db = ran->db, name = ran->name, sql = ran->sql, ms, slow, actor = ran->actor,
                       as = ran->run.run_as] { return follow_up(*state, db, name, sql, ms, slow, actor, as); };
      auto done = co_await on_blocking_pool(*state->blocking, std::move(followup));
      if (!done) ran->warnings.push_back(warning_of(done.error()));
    }
    add_warnings(ran->answer, ran->warnings);
    co_return json_reply(http::status::ok, std::move(ran->answer));
  };
}

Handler transaction_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto target = co_await writable_target(state, req);
    if (!target) co_return error_note_response(target.error());
    auto body = parse_json_body<TransactionIn>(req.body);
    if (!body) co_return error_note_response(body.error());
    // Exactly 100 statements pass and 101 are refused, before any parameter is converted.
    if (body->statements.size() > max_transaction_statements)
      co_return error_note_response(
          {"at most " + std::to_string(max_transaction_statements) + " statements per transaction", sqlstate::program_limit_exceeded});
    std::optional<RunAs> as;
    // One identity serves the whole transaction and is taken from the first statement; an empty
    // list has none to give.
    if (!body->statements.empty()) as = body->statements.front().as;
    auto run = apply_run_as(target->caller, as);
    if (!run) co_return error_note_response(run.error());
    if (!run->run_as) run->run_as = target->caller.run_as_header;
    std::vector<StatementInput> inputs;
    std::string joined;
    std::vector<std::string> warnings;
    for (const auto& st : body->statements) {
      // All parameters are converted before the job is posted, so a bad value in the last
      // statement is reported with none of them run.
      auto params = params_to_values(st.params);
      if (!params) co_return error_note_response(params.error());
      inputs.push_back({st.sql, std::move(*params)});
      collect_param_notes(st, warnings);
      // The joined text serves the slow-query record and the audit entry only; the statements
      // themselves run one by one from inputs.
      if (!joined.empty()) joined += ";\n";
      joined += st.sql;
    }
    // Unlike in run_query, the clock starts before the job is posted, so the wait for a pool
    // thread counts, while building the JSON does not.
    const auto start = std::chrono::steady_clock::now();
    auto job = [db = target->db, p = run->principal, inputs = std::move(inputs)] {
      return db.apply_statements(p, inputs);
    };
    auto results = co_await on_pool_for_client(*state->blocking, req.client_gone, state->statement_timeout_ms, std::move(job));
    if (!results) co_return error_note_response(note_of(std::move(results.error())));
    const double ms = elapsed_ms(start);
    std::optional<SlowRun> slow;
    if (ms >= static_cast<double>(state->stats->slow_ms())) {
      // A slow transaction is one record with the rows of all its statements: results of 2 and 3
      // rows give 5.
      std::uint64_t rows = 0;
      for (const auto& r : *results) rows += r.row_count;
      slow = SlowRun{"TRANSACTION", rows, run->principal, {}, false};
    }
    for (const auto& r : *results) collect_warnings(r, warnings);
    if (slow || run->run_as) {
      auto followup = [state, db = target->db, name = target->name, sql = std::move(joined), ms, slow,
                       actor = target->caller.actor(), as = run->run_as] {
        return follow_up(*state, db, name, sql, ms, slow, actor, as);
      };
      auto done = co_await on_blocking_pool(*state->blocking, std::move(followup));
      if (!done) warnings.push_back(warning_of(done.error()));
    }
    std::string out = "{\"results\":[";
    for (std::size_t i = 0; i < results->size(); ++i) {
      if (i) out += ',';
      out += query_result_json((*results)[i]);
    }
    out += "]}";
    add_warnings(out, warnings);
    co_return json_reply(http::status::ok, std::move(out));
  };
}

}  // namespace tarvik::server
