#pragma once

// The statement layer as the storage layer sees it: how SQL text becomes statements, and how
// one statement runs inside a storage transaction. A database is given its StatementEngine
// when it is made and runs every statement through that one.
//
//   auto st = TARVIK_TRY(engine.parse_one_statement("UPDATE t SET a = 1"));
//   ExecContext ctx(tx, principal, params, now_micros());
//   auto result = TARVIK_TRY(engine.execute_statement(ctx, st));
//   // ctx.audit_notes and ctx.changes now hold what the statement queued

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarvik-json/value.hpp"
#include "tarvik-storage/principal.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-values/value.hpp"

namespace tarvik::core {
// The context of one running statement, the statement layer's own: all reads and writes of the
// statement go through its storage transaction.
struct ExecContext;
}  // namespace tarvik::core

namespace tarvik::inline storage {

class StorageTx;


// An audit action queued by a statement and written at commit.
struct AuditNote {
  std::string action;
  JsonValue detail;
  // The detail already written as its JSON text, in place of `detail`: the note an admin's
  // every statement gets is only ever written out, so it is made in that form. Empty for none.
  std::string detail_json;
};

// One captured row change; rows map column names to values in their JSON form.
struct ChangeItem {
  std::string table;
  std::string op;  // "insert", "update" or "delete"
  std::optional<JsonValue> old_row;  // JSON objects
  std::optional<JsonValue> new_row;
  std::optional<std::string> sql;
  // A row already written as its JSON object's text, in place of old_row or new_row: the rows
  // a statement writes are only ever written out again, into the change log, so they are
  // captured in that form. Empty for none.
  std::string old_row_json;
  std::string new_row_json;
};

enum class StatementKind : std::uint8_t {
  Query,  // SELECT, VALUES, set operations, WITH queries
  Explain,
  Insert,
  Update,
  Delete,
  Begin,
  Commit,
  Rollback,
  Savepoint,
  ReleaseSavepoint,
  Other,  // every other standard statement (DDL, SET, SHOW, CALL, ...)
  // The engine's own forms:
  RefreshMaterializedView,
  Do,
  CreateRoutine,
  CreateTrigger,
  CreateMaterializedViewNoData,
};

struct SavepointName {
  std::string text;
  bool quoted = false;
};

struct ParsedStatement {
  StatementKind kind = StatementKind::Other;
  // The statement written back as SQL.
  std::string sql;
  // EXPLAIN: the ANALYZE flag and the inner statement.
  bool analyze = false;
  std::shared_ptr<const ParsedStatement> inner;
  // ROLLBACK TO, SAVEPOINT and RELEASE SAVEPOINT.
  std::optional<SavepointName> savepoint;
  // COMMIT AND CHAIN and ROLLBACK AND CHAIN: a new transaction is to follow the end at once.
  bool chain = false;
  // The statement layer's own tree; storage never looks inside.
  std::shared_ptr<const void> tree;
  // The highest n of the statement's $n parameters (0 for none), read from the tree, so that
  // a "$1" inside a string or a comment is not one; none when the engine does not say.
  std::optional<std::size_t> parameters;
  // Whether running it may change data or definitions, decided from its tree when it is made:
  // a query writes only through a data-changing WITH item or a call of a stored function,
  // which may change data. It decides where the statement runs (a snapshot or the commit
  // queue) before it starts, so a query never has to fail to be found out.
  bool writes = false;
  // The relations it names, resolved as the executor resolves them (CTE names among them for
  // a query), each once; empty when the engine does not say.
  std::vector<std::string> tables;
  // Whether it can answer rows: a query, EXPLAIN, SHOW, a write with RETURNING, ... False only
  // where the tree settles that it answers a command tag alone.
  bool returns_rows = true;
  // Told to the client beside every answer of the statement: what its text loses as it is
  // read (a number rounded, say), decided from its tree when it is made.
  std::vector<std::string> warnings;
  // BEGIN, START TRANSACTION and SET TRANSACTION: the access mode they name, READ ONLY (true)
  // or READ WRITE (false), the last one named holding; none when they name neither.
  std::optional<bool> read_only;
  // SET TRANSACTION: it sets the modes of the transaction it runs in.
  bool sets_transaction = false;

  bool is_standard() const { return kind <= StatementKind::Other; }
  bool is_query() const { return kind == StatementKind::Query; }
  // A query that changes nothing: it runs on a snapshot, every other statement through the
  // commit queue (EXPLAIN aside).
  bool reads_only() const { return kind == StatementKind::Query && !writes; }
  const std::string& to_sql() const { return sql; }
};

struct StatementColumn {
  std::string name;
  std::string type;
};

struct StatementResult {
  std::string command;
  std::vector<StatementColumn> columns;
  std::vector<std::vector<Value>> rows;
  std::uint64_t row_count = 0;
  // Told to the client beside the answer, which still stands: e.g. that a commit went ahead
  // without its synchronous replicas.
  std::vector<std::string> warnings;

  static StatementResult single_text_column(std::string command, std::string column,
                                            const std::vector<std::string>& lines);
};

struct Issue {
  std::string table;
  std::string kind;
  std::string detail;
};

struct VerifyReport {
  std::vector<Issue> issues;
  std::uint64_t tables = 0;
  std::uint64_t rows = 0;
  std::uint64_t index_entries = 0;
};

struct StatementInput {
  std::string sql;
  std::vector<Value> params;
};

class StatementRunner;

// Parsed statements are immutable once made, so that one list serves every caller of a text.
using SharedStatements = std::shared_ptr<const std::vector<ParsedStatement>>;

class StatementEngine {
 public:
  virtual ~StatementEngine() = default;
  virtual std::expected<std::vector<ParsedStatement>, SqlError> parse_statements(
      const std::string& sql) = 0;
  // The same without a copy of what the engine keeps.
  virtual std::expected<SharedStatements, SqlError> parse_statements_shared(const std::string& sql) {
    auto list = parse_statements(sql);
    if (!list) return std::unexpected(std::move(list.error()));
    return std::make_shared<const std::vector<ParsedStatement>>(std::move(*list));
  }
  virtual std::expected<StatementResult, SqlError> execute_statement(core::ExecContext& ctx,
                                                                     const ParsedStatement& st) = 0;
  // Runs an already unwrapped standard statement (the inner statement of EXPLAIN ANALYZE).
  virtual std::expected<StatementResult, SqlError> execute_sql_statement(
      core::ExecContext& ctx, const ParsedStatement& st) {
    return execute_statement(ctx, st);
  }
  virtual std::expected<std::vector<std::string>, SqlError> explain_statement(
      core::ExecContext& ctx, const ParsedStatement& st) = 0;
  virtual std::expected<VerifyReport, SqlError> verify_database(core::ExecContext& ctx) = 0;
  // What runs and commits the statements of one more database (Database::make asks once for
  // each): the statement layer's commit queue.
  virtual std::shared_ptr<StatementRunner> make_runner() = 0;
  // The columns the statement's rows will have, worked out from the catalog as `ctx` sees it
  // without running the statement; none when they are only known once it runs (the type of
  // a computed column is that of its values). Empty for a statement that answers no rows.
  virtual std::expected<std::optional<std::vector<StatementColumn>>, SqlError> describe_columns(
      core::ExecContext& ctx, const ParsedStatement& st) {
    (void)ctx;
    if (!st.returns_rows) return std::vector<StatementColumn>{};
    return std::nullopt;
  }

  // Exactly one statement: 42601 "empty statement" for none, 42601 "send one statement per
  // query; use a transaction to run several" for more.
  std::expected<ParsedStatement, SqlError> parse_one_statement(const std::string& sql);
  // The same, sharing the parsed statement the engine keeps for the text.
  std::expected<std::shared_ptr<const ParsedStatement>, SqlError> parse_one_statement_shared(const std::string& sql);
};

// An engine whose every call fails with XX000 "no statement engine is given".
std::shared_ptr<StatementEngine> no_statement_engine();

}  // namespace tarvik::storage
