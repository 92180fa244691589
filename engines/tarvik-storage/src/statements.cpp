/*
 * Gives statement engines their shared helpers for one-statement parsing and plain text results,
 * and supplies an engine and a runner for use when no real one is given. Those two answer every
 * request for work with the same internal error, so callers can hold a valid object and need no
 * null check. The engine hands out the matching runner, so both refuse alike.
 */
#include "tarvik-storage/statements.hpp"

#include <mutex>

#include "tarvik-base/sqlstate.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-storage/statement_runner.hpp"

namespace tarvik::inline storage {

// Each line becomes a row of one text value, and row_count is the number of lines; no lines give a
// result with its column but no rows.
StatementResult StatementResult::single_text_column(std::string command, std::string column,
                                                    const std::vector<std::string>& lines) {
  StatementResult r;
  r.command = std::move(command);
  r.columns.push_back({std::move(column), "text"});
  for (const auto& l : lines) r.rows.push_back({Value::text(l)});
  r.row_count = lines.size();
  return r;
}

// Copies the statement out of the shared list, so the result stands alone; the shared form below
// avoids that copy.
std::expected<ParsedStatement, SqlError> StatementEngine::parse_one_statement(const std::string& sql) {
  auto one = parse_one_statement_shared(sql);
  if (!one) return std::unexpected(std::move(one.error()));
  return **one;
}

std::expected<std::shared_ptr<const ParsedStatement>, SqlError> StatementEngine::parse_one_statement_shared(
    const std::string& sql) {
  auto list = parse_statements_shared(sql);
  if (!list) return std::unexpected(std::move(list.error()));
  if ((*list)->empty()) return std::unexpected(SqlError{sqlstate::syntax_error, "empty statement"});
  if ((*list)->size() > 1)
    return std::unexpected(
        SqlError{sqlstate::syntax_error, "send one statement per query; use a transaction to run several"});
  // Shares the list's ownership: the statement lives as long as the list does.
  const ParsedStatement* first = &(*list)->front();
  // The result points at the first statement but counts as an owner of the whole list. Moving the
  // list's pointer leaves the list where it is, so first stays valid.
  return std::shared_ptr<const ParsedStatement>(std::move(*list), first);
}

namespace {

SqlError no_engine() { return SqlError{sqlstate::internal_error, "no statement engine is given"}; }

class NoStatements final : public StatementEngine {
 public:
  std::expected<std::vector<ParsedStatement>, SqlError> parse_statements(const std::string&) override {
    return std::unexpected(no_engine());
  }
  std::expected<StatementResult, SqlError> execute_statement(core::ExecContext&, const ParsedStatement&) override {
    return std::unexpected(no_engine());
  }
  std::expected<std::vector<std::string>, SqlError> explain_statement(core::ExecContext&, const ParsedStatement&) override {
    return std::unexpected(no_engine());
  }
  std::expected<VerifyReport, SqlError> verify_database(core::ExecContext&) override { return std::unexpected(no_engine()); }
  std::shared_ptr<StatementRunner> make_runner() override { return no_statement_runner(); }
};

class NoRunner final : public StatementRunner {
 public:
  void run_sql_transaction(Database&, const Principal&, const std::string&, const std::vector<Value>&,
                           ResultCallback callback) override {
    // There is no return value to carry the error, so it goes through the callback, which runs
    // before this method returns.
    callback(std::unexpected(no_engine()));
  }
  std::expected<StatementResult, SqlError> run_statement(Database&, const Principal&, const ParsedStatement&,
                                                         const std::string&, const std::vector<Value>&) override {
    return std::unexpected(no_engine());
  }
  std::expected<std::vector<StatementResult>, SqlError> apply_statements(
      Database&, const Principal&, const std::vector<StatementInput>&) override {
    return std::unexpected(no_engine());
  }
  std::expected<std::optional<std::vector<StatementColumn>>, SqlError> describe_columns(
      Database&, const Principal&, const ParsedStatement&) override {
    return std::unexpected(no_engine());
  }
  std::expected<std::vector<std::string>, SqlError> explain(Database&, const Principal&, const std::string&,
                                                            const std::vector<Value>&) override {
    return std::unexpected(no_engine());
  }
  std::expected<VerifyReport, SqlError> verify(Database&) override { return std::unexpected(no_engine()); }
  // Unlike the other requests this one is carried out: the notes join the database's pending
  // entries under their mutex, so they are not lost for want of an engine.
  void queue_audit_notes(const DatabaseParts& db, Principal principal, std::vector<AuditNote> notes) override {
    std::lock_guard lock(db.pending_audit->mutex);
    db.pending_audit->entries.push_back(PendingAudit{std::move(principal), std::move(notes)});
  }
  // This runner never starts any work, so there are no writes to refuse and nothing to wait for.
  void refuse_writes() override {}
  void wait_idle() override {}
};

}  // namespace

std::shared_ptr<StatementRunner> no_statement_runner() { return std::make_shared<NoRunner>(); }

std::shared_ptr<StatementEngine> no_statement_engine() {
  // One engine, created on first use, serves all callers; it has no state of its own, whereas each
  // call for a runner makes a new one.
  static const std::shared_ptr<StatementEngine> none = std::make_shared<NoStatements>();
  return none;
}

}  // namespace tarvik::storage
