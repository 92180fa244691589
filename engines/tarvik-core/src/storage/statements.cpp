/*
 * Turns a parsed statement list into exactly one statement, builds one-column text results, and
 * provides an engine that answers with errors when no real one is given. Both single-statement
 * calls go through the shared form, so the rule of one statement per query is kept in one place.
 */
#include "tarvik-core/storage/statements.hpp"

namespace tarvik::core {

// Two lines give two rows and a row_count of 2; an empty list still names its column.
StatementResult StatementResult::single_text_column(std::string command, std::string column,
                                                    const std::vector<std::string>& lines) {
  StatementResult r;
  r.command = std::move(command);
  r.columns.push_back({std::move(column), "text"});
  for (const auto& l : lines) r.rows.push_back({Value::text(l)});
  r.row_count = lines.size();
  return r;
}

std::expected<ParsedStatement, SqlError> StatementEngine::parse_one_statement(const std::string& sql) {
  auto one = parse_one_statement_shared(sql);
  if (!one) return std::unexpected(std::move(one.error()));
  // Copies the statement out, so the caller's value no longer depends on the shared list.
  return **one;
}

std::expected<std::shared_ptr<const ParsedStatement>, SqlError> StatementEngine::parse_one_statement_shared(
    const std::string& sql) {
  auto list = parse_statements_shared(sql);
  if (!list) return std::unexpected(std::move(list.error()));
  // Past this check and the next, the list holds exactly one element, which front() needs.
  if ((*list)->empty()) return std::unexpected(SqlError{sqlstate::syntax_error, "empty statement"});
  if ((*list)->size() > 1)
    return std::unexpected(
        SqlError{sqlstate::syntax_error, "send one statement per query; use a transaction to run several"});
  // Shares the list's ownership: the statement lives as long as the list does.
  const ParsedStatement* first = &(*list)->front();
  // Moving the list pointer leaves the list itself in place, so the address taken before the move
  // stays valid.
  return std::shared_ptr<const ParsedStatement>(std::move(*list), first);
}

namespace {

SqlError no_engine() { return SqlError{sqlstate::internal_error, "no statement engine is given"}; }

class NoStatements final : public StatementEngine {
 public:
  std::expected<std::vector<ParsedStatement>, SqlError> parse_statements(const std::string&) override {
    return std::unexpected(no_engine());
  }
  std::expected<StatementResult, SqlError> execute_statement(ExecContext&, const ParsedStatement&) override {
    return std::unexpected(no_engine());
  }
  std::expected<std::vector<std::string>, SqlError> explain_statement(ExecContext&, const ParsedStatement&) override {
    return std::unexpected(no_engine());
  }
  std::expected<VerifyReport, SqlError> verify_database(ExecContext&) override { return std::unexpected(no_engine()); }
};

}  // namespace

// One stateless instance, built on first use, serves every caller; Database falls back to it for a
// null engine and so calls its engine without null checks.
std::shared_ptr<StatementEngine> no_statement_engine() {
  static const std::shared_ptr<StatementEngine> none = std::make_shared<NoStatements>();
  return none;
}

}  // namespace tarvik::core
