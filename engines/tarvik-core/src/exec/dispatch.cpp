/*
 * Routes one parsed statement to the executor of its kind and then runs the after-triggers it
 * queued. run_sql_statement is the way in: it opens the scopes for the statement, calls dispatch,
 * and drains the trigger queue only if that succeeded. CALL and the trigger queue go through
 * routine_hooks, so this code needs no direct link to the routine engine.
 */
#include "tarvik-core/exec/dispatch.hpp"

#include "context_callbacks.hpp"
#include "not_built.hpp"
#include "tarvik-core/exec/routine_hooks.hpp"
#include "set_show.hpp"
#include "tarvik-core/exec/ddl.hpp"
#include "tarvik-core/exec/dml.hpp"
#include "tarvik-core/exec/query.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

SqlError refused(std::string message) { return SqlError::make(sqlstate::feature_not_supported, std::move(message)); }

// Both paths refuse, since a statement that comes this way already runs in a transaction opened by
// its caller; the message differs by kind to tell the user what to do instead.
SqlResult<StatementResult> run_transaction_statement(const sql::Transaction& t) {
  using K = sql::Transaction::Kind;
  if (t.kind == K::Savepoint || t.kind == K::Release)
    return std::unexpected(refused("savepoints work inside an interactive transaction (BEGIN \u2026 COMMIT)"));
  return std::unexpected(refused("send the statements together to /v1/transaction; each request is one transaction"));
}

SqlResult<StatementResult> dispatch(ExecContext& ctx, const sql::Statement& st) {
  if (auto* q = st.as<sql::Query>()) return execute_query(ctx, *q);
  if (auto* i = st.as<sql::Insert>()) return execute_insert(ctx, *i);
  if (auto* u = st.as<sql::Update>()) return execute_update(ctx, *u);
  if (auto* d = st.as<sql::Delete>()) return execute_delete(ctx, *d);
  if (auto* t = st.as<sql::Transaction>()) return run_transaction_statement(*t);
  if (auto* e = st.as<sql::Explain>()) {
    if (e->analyze) return std::unexpected(refused("EXPLAIN ANALYZE runs on its own, not inside a transaction"));
    auto lines = explain_statement_lines(ctx, *e->statement);
    if (!lines) return std::unexpected(lines.error());
    return StatementResult::single_text_column("EXPLAIN", "QUERY PLAN", *lines);
  }
  if (auto* s = st.as<sql::SetVariable>()) return execute_set(ctx, *s);
  if (auto* s = st.as<sql::Show>()) return execute_show(ctx, *s);
  if (auto* t = st.as<sql::Truncate>()) return execute_truncate(ctx, *t);
  if (auto* c = st.as<sql::Call>()) return routine_hooks().execute_call(ctx, *c);
  // Whatever matched no test above is taken for data definition, so a new kind of statement that
  // is not needs its own test before this line.
  return execute_ddl(ctx, st);
}

}  // namespace

SqlResult<void> fire_pending_after_triggers(ExecContext& ctx) { return routine_hooks().drain_after_trigger_queue(ctx); }

SqlResult<StatementResult> run_sql_statement(ExecContext& ctx, const sql::Statement& st) {
  // Both scopes are named objects so that they last to the end of the function and cover the
  // triggers fired below as well.
  CurrentContextScope current(ctx);
  KeptSubqueryRowsScope kept(ctx);
  auto result = dispatch(ctx, st);
  if (!result) return result;
  // An error from a trigger replaces the result, so the statement counts as failed though its own
  // work went through.
  TARVIK_TRY(fire_pending_after_triggers(ctx));
  return result;
}

}  // namespace tarvik::core
