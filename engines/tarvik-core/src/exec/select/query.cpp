// The query driver: every query of the engine (client SELECTs, subqueries, CTE bodies, view
// queries, INSERT ... SELECT) runs through execute_query. Each step materialises its rows in
// full; there is no plan tree.

#include "tarvik-core/exec/query.hpp"

#include <memory>

#include "select_internal.hpp"
#include "tarvik-core/exec/statement_text.hpp"
#include "tarvik-core/session/statement_memory.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

SqlError query_form_refused() { return SqlError::make(sqlstate::feature_not_supported, "this query form is not supported yet"); }

// Runs the WITH clause: every CTE once, in the order written, each seeing the ones before
// it. A CTE of the same name replaces the earlier entry.
SqlResult<void> run_ctes(ExecContext& ctx, const sql::WithClause& with) {
  if (with.recursive) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "WITH RECURSIVE is not supported yet"));
  for (const auto& cte : with.ctes) {
    const auto* q = cte.statement->as<sql::Query>();
    if (!q) return std::unexpected(query_form_refused());
    StatementResult result = TARVIK_TRY(execute_query(ctx, *q));
    // The rows stay for the rest of the statement, whatever reads them.
    TARVIK_TRY(charge_until_statement_end(rows_bytes(result.rows)));
    TARVIK_TRY(apply_column_aliases(result.columns, cte.columns));
    ctx.ctes[ident_to_name(cte.name)] = std::make_shared<const StatementResult>(std::move(result));
  }
  return {};
}

}  // namespace

SqlResult<StatementResult> execute_query(ExecContext& ctx, const sql::Query& query) {
  // Locking clauses are accepted and change nothing: every read sees the transaction's snapshot.
  if (query.fetch || query.with_ties) return std::unexpected(query_form_refused());
  if (query.with) TARVIK_TRY(run_ctes(ctx, *query.with));
  if (const auto* s = std::get_if<sql::Select>(&query.body)) return select::execute_select(ctx, *s, &query);
  StatementResult result = TARVIK_TRY(select::execute_set_expr(ctx, query));
  TARVIK_TRY(select::order_and_limit(ctx, result, query));
  return result;
}

SqlResult<void> apply_column_aliases(std::vector<StatementColumn>& columns,
                                     const std::vector<sql::Ident>& aliases) {
  if (aliases.size() > columns.size()) {
    return std::unexpected(SqlError::make(sqlstate::syntax_error, "too many column names: " + std::to_string(aliases.size()) +
                                                       " given for " + std::to_string(columns.size()) +
                                                       " columns"));
  }
  for (std::size_t i = 0; i < aliases.size(); ++i) columns[i].name = ident_to_name(aliases[i]);
  return {};
}

SqlResult<sql::Query> decode_stored_query(std::string_view text) {
  auto list = TARVIK_TRY(parse_sql_statements(text));
  if (list.empty() || !list.back().is_standard()) {
    return std::unexpected(SqlError::make(sqlstate::internal_error, "a stored query could not be read"));
  }
  const sql::Statement* tree = statement_tree(list.back());
  if (!tree) return std::unexpected(SqlError::make(sqlstate::internal_error, "a stored query could not be read"));
  const auto* q = tree->as<sql::Query>();
  if (!q) return std::unexpected(SqlError::make(sqlstate::internal_error, "a stored query is not a query"));
  return *q;
}

}  // namespace tarvik::core
