/*
 * Adapts the executor's free functions to the StatementEngine interface. Statements made by the
 * parse calls come back through the execute, explain and describe calls, which work in the
 * caller's ExecContext, as the class has no fields of its own. Both execute calls take the same
 * path. One engine object serves every caller, while each runner asked for is a new CommitQueue.
 */
#include "exec/executor_statement_engine.hpp"

#include <memory>

#include "context_callbacks.hpp"
#include "not_built.hpp"
#include "rows/statement_access_plans.hpp"
#include "select/point_plan.hpp"
#include "tarvik-core/exec/dispatch.hpp"
#include "tarvik-core/exec/verify.hpp"
#include "tarvik-core/session/commit_queue.hpp"

namespace tarvik::core {

namespace {

class SqlStatementEngine final : public StatementEngine {
 public:
  std::expected<std::vector<ParsedStatement>, SqlError> parse_statements(const std::string& sql) override {
    return parse_sql_statements(sql);
  }
  std::expected<SharedStatements, SqlError> parse_statements_shared(const std::string& sql) override {
    return parse_sql_statements_shared(sql);
  }
  std::expected<StatementResult, SqlError> execute_statement(ExecContext& ctx, const ParsedStatement& st) override {
    return run_parsed_statement(ctx, st);
  }
  std::expected<StatementResult, SqlError> execute_sql_statement(ExecContext& ctx,
                                                                 const ParsedStatement& st) override {
    return run_parsed_statement(ctx, st);
  }
  std::expected<std::vector<std::string>, SqlError> explain_statement(ExecContext& ctx,
                                                                     const ParsedStatement& st) override {
    const sql::Statement* tree = statement_tree(st);
    if (!tree) return std::unexpected(not_supported_yet("EXPLAIN of this statement"));
    // The plans the statement's runs take, so that the lines describe what they do; with the
    // statement's services in place, as inside a transaction, so that a key lookup for the
    // values of an uncorrelated IN subquery is described with the values it reads.
    StatementPlansScope plans(ctx, statement_access_plans(st));
    CurrentContextScope current(ctx);
    KeptSubqueryRowsScope kept(ctx);
    // The three scopes above must outlive this call; they end in reverse order once the lines are
    // made.
    return explain_statement_lines(ctx, *tree);
  }
  std::expected<VerifyReport, SqlError> verify_database(ExecContext& ctx) override { return verify_sql_database(ctx); }
  std::shared_ptr<StatementRunner> make_runner() override { return std::make_shared<CommitQueue>(); }
  std::expected<std::optional<std::vector<StatementColumn>>, SqlError> describe_columns(
      ExecContext& ctx, const ParsedStatement& st) override {
    // An empty list says the statement gives no rows; nullopt says its columns are not told here,
    // as for a statement that returns rows but is not a Query.
    if (!st.returns_rows) return std::vector<StatementColumn>{};
    if (st.kind != StatementKind::Query) return std::nullopt;
    return select::plain_select_columns(ctx, st);
  }
};

}  // namespace

std::shared_ptr<StatementEngine> executor_statement_engine() {
  // Made on the first call, once even if threads race to it; callers share it, so per-session
  // state must not be added to the class.
  static const std::shared_ptr<StatementEngine> engine = std::make_shared<SqlStatementEngine>();
  return engine;
}

}  // namespace tarvik::core
