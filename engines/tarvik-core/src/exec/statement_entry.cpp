/*
 * Runs one parsed statement and returns its result with the warnings gathered on the way. Standard
 * SQL trees first try a shortcut for point selects, kept updates, kept inserts or carried rows,
 * and go to the general dispatcher when none answers. The other kinds go through a switch of their
 * own, and on success all but DO advance the catalog generation and are recorded as DDL.
 */
#include "context_callbacks.hpp"
#include "not_built.hpp"
#include "tarvik-core/exec/routine_hooks.hpp"
#include "dml/insert_plan.hpp"
#include "dml/insert_rows.hpp"
#include "dml/update_plan.hpp"
#include "rows/statement_access_plans.hpp"
#include "select/point_plan.hpp"
#include "table/catalog_generation.hpp"
#include "tarvik-core/exec/dispatch.hpp"
#include "tarvik-core/session/statement_memory.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/exec/views.hpp"
#include "tarvik-values/conversion_notes.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

template <class T>
const T* tree_as(const ParsedStatement& st) {
  // Gives null both for a missing tree and for a tree of another type, so callers need one test.
  const sql::Statement* tree = statement_tree(st);
  return tree ? tree->as<T>() : nullptr;
}

// The engine's own statement forms: the ones that are not plain SQL trees for the dispatcher.
SqlResult<StatementResult> run_own_form(ExecContext& ctx, const ParsedStatement& st) {
  // A case that breaks found a tree that does not match its kind; it ends, like an unlisted kind,
  // in the internal error after the switch.
  switch (st.kind) {
    case StatementKind::RefreshMaterializedView:
      TARVIK_TRY(require_admin(ctx, "refreshing a materialized view"));
      if (auto* r = tree_as<sql::RefreshMaterializedView>(st)) return refresh_materialized_view(ctx, *r);
      break;
    case StatementKind::Do:
      // DO needs no admin key: the block runs with the caller's own rights.
      if (auto* d = statement_tree(st)->as<sql::Do>()) return routine_hooks().execute_do(ctx, d->body);
      break;
    case StatementKind::CreateRoutine:
      TARVIK_TRY(require_admin(ctx, "creating procedures"));
      if (auto* f = statement_tree(st)->as<sql::CreateFunction>()) return routine_hooks().create_routine(ctx, *f, true);
      return std::unexpected(SqlError::make(sqlstate::syntax_error, "could not read CREATE PROCEDURE"));
    case StatementKind::CreateTrigger:
      TARVIK_TRY(require_admin(ctx, "creating triggers"));
      if (auto* t = statement_tree(st)->as<sql::CreateTrigger>()) return routine_hooks().create_trigger(ctx, *t);
      break;
    case StatementKind::CreateMaterializedViewNoData:
      // The tree is tested before the admin right, so a misplaced WITH NO DATA gets the syntax
      // error whoever the caller is.
      if (auto* v = tree_as<sql::CreateView>(st)) {
        TARVIK_TRY(require_admin(ctx, "changing the schema"));
        return create_view(ctx, *v, false);
      }
      return std::unexpected(SqlError::make(sqlstate::syntax_error, "WITH NO DATA belongs to CREATE MATERIALIZED VIEW"));
    default: break;
  }
  return std::unexpected(SqlError::internal("statement form without a runner"));
}

SqlResult<StatementResult> run_statement_body(ExecContext& ctx, const ParsedStatement& st) {
  StatementMemoryScope memory;
  KeptSubqueryRowsScope kept(ctx);
  if (st.is_standard()) {
    const sql::Statement* tree = statement_tree(st);
    if (!tree) return std::unexpected(SqlError::internal("statement without a tree"));
    // Lives until the dispatcher returns, so the shortcuts and the general path both run inside
    // it.
    StatementPlansScope plans(ctx, statement_access_plans(st));
    const sql::Query* query = nullptr;
    if (const sql::Select* select = select::statement_select(st, &query)) {
      if (select::PointPlans* plans = select::statement_point_plans(st)) {
        CurrentContextScope current(ctx);
        // An empty optional means the shortcut does not apply and the dispatcher takes over; an
        // error is returned at once and is not retried there. The kept update and insert below
        // follow the same rule.
        if (auto r = TARVIK_TRY(select::run_point_select(ctx, *select, query, plans))) return std::move(*r);
      }
    } else if (st.kind == StatementKind::Update) {
      CurrentContextScope current(ctx);
      if (auto r = TARVIK_TRY(dml::run_kept_update(ctx, st))) return std::move(*r);
    } else if (st.kind == StatementKind::Insert) {
      if (const ParameterRows* rows = dml::statement_rows(st)) {
        const auto* insert = tree->as<sql::Insert>();
        if (!insert) return std::unexpected(SqlError::internal("rows carried by a statement that is not an INSERT"));
        CurrentContextScope current(ctx);
        auto result = TARVIK_TRY(dml::execute_insert_rows(ctx, *insert, *rows));
        // This path returns without reaching the dispatcher, so pending AFTER triggers are fired
        // here; if one fails, its error replaces the insert's result.
        TARVIK_TRY(fire_pending_after_triggers(ctx));
        return result;
      }
      CurrentContextScope current(ctx);
      if (auto r = TARVIK_TRY(dml::run_kept_insert(ctx, st))) return std::move(*r);
    }
    return run_sql_statement(ctx, *tree);
  }
  SqlResult<StatementResult> result;
  {
    CurrentContextScope current(ctx);
    result = run_own_form(ctx, st);
  }
  // A DO block changes no definition of its own and leaves no DDL record.
  if (result && st.kind != StatementKind::Do) {
    // Comes before the record: if the bump fails, the statement returns that error and no DDL is
    // recorded. A failed form does neither.
    TARVIK_TRY(bump_catalog_generation(ctx.tx));
    record_ddl(ctx, st.to_sql(), result->command);
  }
  return result;
}

}  // namespace

SqlResult<StatementResult> run_parsed_statement(ExecContext& ctx, const ParsedStatement& st) {
  // What its text and the values it converts lose as they are read goes with its answer.
  ConversionNotes converted;
  auto result = run_statement_body(ctx, st);
  if (result && !st.warnings.empty())
    result->warnings.insert(result->warnings.begin(), st.warnings.begin(), st.warnings.end());
  // Placed after the parse warnings and before those of the run: with two parse warnings, the
  // notes start at index 2.
  if (result && !converted.notes().empty())
    result->warnings.insert(result->warnings.begin() + static_cast<std::ptrdiff_t>(st.warnings.size()),
                            converted.notes().begin(), converted.notes().end());
  return result;
}

}  // namespace tarvik::core
