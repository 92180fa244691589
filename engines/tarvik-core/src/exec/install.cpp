/*
 * Connects the SQL layer to the session layer through the StatementEngine interface. Each override
 * forwards to a free function, and the engine is registered by a single install call.
 */
#include "tarvik-core/exec/install.hpp"

#include <memory>

#include "not_built.hpp"
#include "tarvik-core/exec/dispatch.hpp"
#include "tarvik-core/exec/verify.hpp"

namespace tarvik::core {

namespace {

// Holds no state of its own: what a call needs comes in through its arguments, so one instance can
// serve every caller.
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
  // Runs the same path as execute_statement.
  std::expected<StatementResult, SqlError> execute_sql_statement(ExecContext& ctx,
                                                                 const ParsedStatement& st) override {
    return run_parsed_statement(ctx, st);
  }
  std::expected<std::vector<std::string>, SqlError> explain_statement(ExecContext& ctx,
                                                                     const ParsedStatement& st) override {
    // EXPLAIN works from the syntax tree, so a statement without one is refused here.
    const sql::Statement* tree = statement_tree(st);
    if (!tree) return std::unexpected(not_supported_yet("EXPLAIN of this statement"));
    return explain_statement_lines(ctx, *tree);
  }
  std::expected<VerifyReport, SqlError> verify_database(ExecContext& ctx) override { return verify_sql_database(ctx); }
};

}  // namespace

void install_sql_statements() {
  // The static local is built once, even under concurrent first calls; a repeated call registers
  // the same engine again.
  static const std::shared_ptr<StatementEngine> engine = std::make_shared<SqlStatementEngine>();
  set_statement_engine(engine);
}

}  // namespace tarvik::core
