// POST {p}/query and POST {p}/transaction.

#include <chrono>

#include "access.hpp"
#include "api_bodies.hpp"
#include "api_handlers.hpp"
#include "audit.hpp"
#include "caller.hpp"
#include "error_note.hpp"
#include "runtime.hpp"
#include "tokens.hpp"
#include "text.hpp"

namespace tarvik::server {

namespace {

// A transaction of exactly 100 statements is accepted. With 101, transaction_handler answers 54000
// before any of them runs.
constexpr std::size_t max_transaction_statements = 100;

// Uses the steady clock, so setting the system time while a statement runs cannot make it look
// slow or give a negative duration.
double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The slow-query record and the run-as audit entry, made only when needed and after the result
// is known. A failed audit write is the request's answer, although the statements committed.
std::expected<void, ErrorNote> follow_up(AppState& state, core::Database& db, const std::string& name,
                                         const std::string& sql, double ms, bool slow,
                                         const core::Principal& actor, const std::optional<RunAs>& run_as) {
  // The cast drops the fraction, so a query of 812.9 ms is recorded as 812.
  if (slow)
    state.stats.record_slow_query(SlowQuery{name, std::string(utf8_prefix(sql, 4000)),
                                            static_cast<std::uint64_t>(ms), unix_now_seconds()});
  // The entry is written under `actor`, the principal the caller signed in as, while the
  // statements ran under the principal from apply_run_as. Both handlers must keep passing the
  // caller here, or the log would name the assumed identity as the one who acted.
  if (run_as) {
    auto w = write_audit_entry(db, actor, "admin.run_as",
                               run_as_to_json(run_as->role, run_as->tenant, run_as->user_id, sql));
    if (!w) return std::unexpected(note_of(std::move(w.error())));
  }
  return {};
}

// What both handlers settle before they look at the body. The shared pointer is copied into each
// pool job, so the database stays open while a job uses it.
struct Target {
  ApiCaller caller;
  std::string name;
  std::shared_ptr<core::Database> db;
};

// Each step needs the one before: the name is resolved for an authenticated caller, and the open
// needs the resolved name. The first failure ends the chain and its note becomes the reply.
asio::awaitable<std::expected<Target, ErrorNote>> writable_target(std::shared_ptr<AppState> state, Request& req) {
  auto caller = co_await authenticate(state, req.headers);
  if (!caller) co_return std::unexpected(caller.error());
  auto name = resolve_database(*caller, req.params);
  if (!name) co_return std::unexpected(name.error());
  auto db = open_writable_database(*state, *name);
  if (!db) co_return std::unexpected(db.error());
  co_return Target{std::move(*caller), std::move(*name), std::move(*db)};
}

}  // namespace

// The captured state lives in the handler object, not in the coroutine frame, so the handler and
// the request must both outlive the awaitable this returns.
Handler query_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto target = co_await writable_target(state, req);
    if (!target) co_return error_note_response(target.error());
    auto body = parse_json_body<StatementIn>(req.body);
    if (!body) co_return error_note_response(body.error());
    auto run = apply_run_as(target->caller, body->as);
    if (!run) co_return error_note_response(run.error());
    auto params = params_to_values(body->params);
    // Started before the job is handed to the pool, so time spent waiting for a free thread counts
    // towards the slow limit too.
    const auto start = std::chrono::steady_clock::now();
    // The job owns its principal, SQL and parameters, so nothing in it refers back to the
    // coroutine's locals.
    auto job = [db = target->db, p = run->principal, sql = body->sql, params = std::move(params)] {
      return db->run_sql(p, sql, params);
    };
    auto result = co_await on_blocking_pool(*state->blocking, std::move(job));
    if (!result) co_return error_note_response(note_of(std::move(result.error())));
    const double ms = elapsed_ms(start);
    // The limit itself counts as slow: at a limit of 200, a query of 200.0 ms is recorded and one
    // of 199.9 ms is not. A limit of 0 records every query that succeeds.
    const bool slow = ms >= static_cast<double>(state->stats.slow_ms());
    // The audit write uses the database, so it makes a second trip through the blocking pool. A
    // fast request without run-as skips that trip.
    if (slow || run->run_as) {
      auto followup = [state, db = target->db, name = target->name, sql = body->sql, ms, slow,
                       actor = target->caller.principal, as = run->run_as] {
        return follow_up(*state, *db, name, sql, ms, slow, actor, as);
      };
      auto done = co_await on_blocking_pool(*state->blocking, std::move(followup));
      if (!done) co_return error_note_response(done.error());
    }
    co_return json_reply(http::status::ok, query_result_json(*result));
  };
}

Handler transaction_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto target = co_await writable_target(state, req);
    if (!target) co_return error_note_response(target.error());
    auto body = parse_json_body<TransactionIn>(req.body);
    if (!body) co_return error_note_response(body.error());
    if (body->statements.size() > max_transaction_statements)
      co_return error_note_response(
          {"at most " + std::to_string(max_transaction_statements) + " statements per transaction", "54000"});
    // The first statement's `as` sets the principal for the whole transaction. An empty list
    // leaves it unset, and `front()` must not be called on one.
    std::optional<RunAs> as;
    if (!body->statements.empty()) as = body->statements.front().as;
    auto run = apply_run_as(target->caller, as);
    if (!run) co_return error_note_response(run.error());
    std::vector<core::StatementInput> inputs;
    // Text for the slow-query record and the audit entry only; the database gets the separate
    // inputs. Statements "a" and "b" are joined as "a;", a newline and "b".
    std::string joined;
    for (const auto& st : body->statements) {
      inputs.push_back({st.sql, params_to_values(st.params)});
      if (!joined.empty()) joined += ";\n";
      joined += st.sql;
    }
    const auto start = std::chrono::steady_clock::now();
    auto job = [db = target->db, p = run->principal, inputs = std::move(inputs)] {
      return db->apply_statements(p, inputs);
    };
    auto results = co_await on_blocking_pool(*state->blocking, std::move(job));
    if (!results) co_return error_note_response(note_of(std::move(results.error())));
    const double ms = elapsed_ms(start);
    const bool slow = ms >= static_cast<double>(state->stats.slow_ms());
    if (slow || run->run_as) {
      auto followup = [state, db = target->db, name = target->name, sql = std::move(joined), ms, slow,
                       actor = target->caller.principal, as = run->run_as] {
        return follow_up(*state, *db, name, sql, ms, slow, actor, as);
      };
      auto done = co_await on_blocking_pool(*state->blocking, std::move(followup));
      if (!done) co_return error_note_response(done.error());
    }
    // Results keep the order in which apply_statements returned them, and an empty list gives
    // {"results":[]}.
    std::string out = "{\"results\":[";
    for (std::size_t i = 0; i < results->size(); ++i) {
      if (i) out += ',';
      out += query_result_json((*results)[i]);
    }
    out += "]}";
    co_return json_reply(http::status::ok, std::move(out));
  };
}

}  // namespace tarvik::server
