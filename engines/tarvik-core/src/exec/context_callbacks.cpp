/*
 * Lets expression evaluation and query planning reach back into the running statement: running
 * subqueries, naming a relation's columns, judging whether a column leads a key, and finding and
 * calling routines. Everything works through the one borrowed context, so subqueries see its
 * transaction, parameters and CTEs. A subquery runs in a child context whose queued effects are
 * then merged into the parent. Routine work goes through routine_hooks().
 */
#include "context_callbacks.hpp"

#include "tarvik-core/exec/routine_hooks.hpp"
#include "tarvik-core/exec/query.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/exec/views.hpp"
#include "tarvik-core/session/statement_memory.hpp"
#include "tarvik-sql/printer.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

std::expected<QueryRows, SqlError> ContextCallbacks::run_subquery(const sql::Query& query,
                                                                 std::vector<Value> extra) {
  // The extra values go after the statement's own parameters, so existing positions stay valid:
  // with two parameters and one extra, the extra is at index 2.
  std::vector<Value> params = ctx_.params;
  for (auto& v : extra) params.push_back(std::move(v));
  ExecContext child(ctx_.tx, ctx_.principal, std::move(params), ctx_.now_micros);
  child.outer_frame = ctx_.outer_frame;
  child.ctes = ctx_.ctes;
  child.view_owner_rights = ctx_.view_owner_rights;
  SqlResult<StatementResult> result;
  {
    CurrentContextScope current(child);
    KeptSubqueryRowsScope kept(child);
    result = execute_query(child, query);
  }
  // Merged before the result is checked, so what the child queued reaches the parent even when the
  // query failed.
  ctx_.absorb_child(child);
  if (!result) return std::unexpected(result.error());
  QueryRows rows;
  // The width is kept apart from the rows, so a result with no rows still tells how many columns
  // it has.
  rows.column_count = result->columns.size();
  rows.rows = std::move(result->rows);
  return rows;
}

// Without a map in the context the query runs on each call. Otherwise the first run's rows are
// kept under the query's printed text, and a later query that prints the same gets a copy of them.
// A failed run or a refused memory charge keeps nothing.
std::expected<QueryRows, SqlError> ContextCallbacks::run_kept_subquery(const sql::Query& query) {
  if (!ctx_.kept_subquery_rows) return run_subquery(query, {});
  auto& kept = *ctx_.kept_subquery_rows;
  std::string text = sql::to_sql(query);
  if (auto it = kept.find(text); it != kept.end()) return *it->second;
  auto rows = TARVIK_TRY(run_subquery(query, {}));
  // The kept copy stays until the statement ends, whoever reads it.
  TARVIK_TRY(charge_until_statement_end(rows_bytes(rows.rows)));
  kept.emplace(std::move(text), std::make_shared<const QueryRows>(rows));
  return rows;
}

namespace {

std::vector<std::string> function_columns(ExecContext& ctx, const sql::FunctionCall& call) {
  auto name = resolve_relation_name(call.name);
  if (!name) return {};
  auto def = routine_hooks().find_routine(ctx, *name);
  if (!def) return {};
  std::vector<std::string> out;
  if (*def) {
    // A routine that does not return a table gives one column, named after the routine.
    if ((*def)->returns.kind != RoutineReturn::Kind::Table) return {*name};
    for (const auto& [column, type] : (*def)->returns.columns) out.push_back(column);
    return out;
  }
  // A built-in names its columns whatever its arguments; nulls give no rows and fail nothing.
  KeptSetRows shape(*name);
  if (routine_hooks().feed_set_returning_function(*name, std::vector<Value>(call.args.size()), shape))
    for (auto& c : shape.result.columns) out.push_back(std::move(c.name));
  return out;
}

}  // namespace

// Failed lookups and unknown relations give an empty list, not an error.
std::expected<std::vector<std::string>, SqlError> ContextCallbacks::relation_columns(const sql::TableRef& item) {
  std::vector<std::string> out;
  if (const auto* f = std::get_if<sql::TableFunction>(&item.node)) {
    if (const auto* call = f->call.as<sql::FunctionCall>()) out = function_columns(ctx_, *call);
    return out;
  }
  const auto* t = std::get_if<sql::TableName>(&item.node);
  if (!t) return out;
  if (t->name.parts.size() == 1) {
    // Only a one-part name can mean a CTE, and it is tried first, so a CTE hides a view or table
    // of the same name.
    if (auto it = ctx_.ctes.find(ident_to_name(t->name.parts[0])); it != ctx_.ctes.end()) {
      for (const auto& c : it->second->columns) out.push_back(c.name);
      return out;
    }
  }
  auto name = resolve_relation_name(t->name);
  if (!name) return out;
  if (auto view = find_view(ctx_.tx, *name); view && *view) return (*view)->def.columns;
  if (auto def = require_shared_table(ctx_, *name); def && *def)
    for (const auto& c : (*def)->columns) out.push_back(c.name);
  return out;
}

// True only for a base table's column that surely leads no key or index; every doubtful case,
// failed lookups included, gives false. With primary key (a, b) and nothing else, a gives false
// and b true.
bool ContextCallbacks::unkeyed_column(const sql::TableRef& item, std::string_view column) {
  const auto* t = std::get_if<sql::TableName>(&item.node);
  if (!t) return false;
  if (t->name.parts.size() == 1 && ctx_.ctes.contains(ident_to_name(t->name.parts[0]))) return false;
  auto name = resolve_relation_name(t->name);
  if (!name) return false;
  if (auto view = find_view(ctx_.tx, *name); !view || *view) return false;
  auto def = require_shared_table(ctx_, *name);
  if (!def || !*def) return false;
  const TableDef& d = **def;
  if (!d.column_index(std::string(column))) return false;
  auto leads = [&](const std::vector<std::string>& columns) { return !columns.empty() && columns.front() == column; };
  if (leads(d.primary_key)) return false;
  // One expression in a unique constraint or index rules out the whole table's columns, as the
  // expressions are not examined for the column.
  for (const auto& u : d.uniques)
    if (leads(u.columns) || !u.exprs.empty()) return false;
  for (const auto& i : d.indexes)
    if (leads(i.columns) || !i.exprs.empty()) return false;
  return true;
}

std::expected<std::optional<RoutineFacts>, SqlError> ContextCallbacks::find_routine(std::string_view name) {
  auto def = TARVIK_TRY(routine_hooks().find_routine(ctx_, name));
  // An unknown routine is a success with an empty optional; only a failed lookup is an error.
  if (!def) return std::optional<RoutineFacts>{};
  return std::optional(routine_hooks().routine_facts(*def));
}

std::expected<Value, SqlError> ContextCallbacks::call_function(std::string_view name, std::vector<Value> args,
                                                               std::size_t field) {
  auto def = TARVIK_TRY(routine_hooks().find_routine(ctx_, name));
  if (!def) return std::unexpected(SqlError::make(sqlstate::undefined_function, "function " + std::string(name) + "() does not exist"));
  return routine_hooks().call_function(ctx_, *def, std::move(args), field);
}

}  // namespace tarvik::core
