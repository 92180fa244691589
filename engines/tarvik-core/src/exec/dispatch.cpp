#include "tarvik-core/exec/dispatch.hpp"

#include "context_callbacks.hpp"
#include "not_built.hpp"
#include "tarvik-core/exec/ddl.hpp"
#include "tarvik-core/exec/dml.hpp"
#include "tarvik-core/exec/query.hpp"

namespace tarvik::core {

namespace {

SqlResult<StatementResult> dispatch(ExecContext& ctx, const sql::Statement& st) {
  if (auto* q = st.as<sql::Query>()) return execute_query(ctx, *q);
  if (auto* i = st.as<sql::Insert>()) return execute_insert(ctx, *i);
  if (auto* u = st.as<sql::Update>()) return execute_update(ctx, *u);
  if (auto* d = st.as<sql::Delete>()) return execute_delete(ctx, *d);
  if (st.is<sql::Explain>()) return std::unexpected(not_supported_yet("EXPLAIN"));
  if (st.is<sql::Transaction>())
    return std::unexpected(not_supported_yet("transaction control in this place"));
  return execute_ddl(ctx, st);
}

}  // namespace

SqlResult<StatementResult> run_sql_statement(ExecContext& ctx, const sql::Statement& st) {
  CurrentContextScope current(ctx);
  return dispatch(ctx, st);
}

SqlResult<StatementResult> run_parsed_statement(ExecContext& ctx, const ParsedStatement& st) {
  const sql::Statement* tree = statement_tree(st);
  if (!tree) return std::unexpected(SqlError::internal("statement without a tree"));
  return run_sql_statement(ctx, *tree);
}

}  // namespace tarvik::core
