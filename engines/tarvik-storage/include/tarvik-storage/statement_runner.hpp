#pragma once

// The statement layer's side of one database: how its statements run and how their writes
// are committed (in batches, through a commit queue). Storage holds one per database, made by
// the database's StatementEngine when the database is made, and only hands calls through:
// it never learns how statements queue, run or commit.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarvik-storage/principal.hpp"
#include "tarvik-storage/statements.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-values/value.hpp"

namespace tarvik::inline storage {

class Database;
struct DatabaseParts;

class StatementRunner {
 public:
  using ResultCallback = std::move_only_function<void(std::expected<StatementResult, SqlError>)>;

  virtual ~StatementRunner() = default;

  // The statement methods of `Database`, which hands them here.
  virtual void run_sql_transaction(Database& db, const Principal& principal, const std::string& sql,
                                   const std::vector<Value>& params, ResultCallback callback) = 0;
  virtual std::expected<StatementResult, SqlError> run_statement(Database& db, const Principal& principal,
                                                                 const ParsedStatement& st, const std::string& sql,
                                                                 const std::vector<Value>& params) = 0;
  virtual std::expected<std::vector<StatementResult>, SqlError> apply_statements(
      Database& db, const Principal& principal, const std::vector<StatementInput>& statements) = 0;
  virtual std::expected<std::optional<std::vector<StatementColumn>>, SqlError> describe_columns(
      Database& db, const Principal& principal, const ParsedStatement& st) = 0;
  virtual std::expected<std::vector<std::string>, SqlError> explain(Database& db, const Principal& principal,
                                                                    const std::string& sql,
                                                                    const std::vector<Value>& params) = 0;
  virtual std::expected<VerifyReport, SqlError> verify(Database& db) = 0;

  // Puts audit notes on the database's pending list, to be written by a later commit; the
  // caller does not wait for it.
  virtual void queue_audit_notes(const DatabaseParts& db, Principal principal, std::vector<AuditNote> notes) = 0;
  // From now on every write is refused with 40001: the database is moving into the cluster.
  virtual void refuse_writes() = 0;
  // Returns when nothing of the database is being committed; what is pending is committed first.
  virtual void wait_idle() = 0;
};

// The runner of a database without a statement engine: every statement fails with XX000, and
// audit notes only wait on the pending list.
std::shared_ptr<StatementRunner> no_statement_runner();

}  // namespace tarvik::storage
