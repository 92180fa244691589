#pragma once

// The statement layer as the storage layer sees it: how SQL text becomes statements, and how
// one statement runs inside a storage transaction. The statement layer installs its
// implementation with `set_statement_engine`; storage code only calls the free functions here.
//
//   auto list = TARVIK_TRY(parse_statements("UPDATE t SET a = 1"));
//   ExecContext ctx(tx, principal, params, now_micros());
//   auto result = TARVIK_TRY(execute_statement(ctx, list[0]));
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

#include "tarvik-core/json/value.hpp"
#include "tarvik-core/principal.hpp"
#include "tarvik-core/sql_error.hpp"
#include "tarvik-core/value.hpp"

namespace tarvik::core {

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
  // The statement layer's own tree; storage never looks inside.
  std::shared_ptr<const void> tree;

  bool is_standard() const { return kind <= StatementKind::Other; }
  bool is_query() const { return kind == StatementKind::Query; }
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

struct RoutineDef;
struct PendingAfterEvent;  // a queued AFTER trigger event; defined by the trigger machinery
struct CompiledExprEntry;  // an entry of the per-statement compiled-expression cache
struct OuterFrame;         // the variables of an enclosing routine body

// Per-statement context: all reads and writes go through `tx`. One context per running
// statement, and one per nested query or routine call; it belongs to one thread.
//
// The caller and the parameters are borrowed from the one who makes the context, who holds
// them for longer anyway (a commit job, a session, the parent context); only those handed
// over as temporaries are kept by the context itself.
struct ExecContext {
  ExecContext(StorageTx& tx, const Principal& principal, const std::vector<Value>& params, std::int64_t now)
      : tx(tx), principal(principal), params(params), now_micros(now) {}
  ExecContext(StorageTx& tx, const Principal& principal, std::vector<Value>&& params, std::int64_t now)
      : owned_params_(std::move(params)), tx(tx), principal(principal), params(owned_params_), now_micros(now) {}
  ExecContext(StorageTx& tx, Principal&& principal, std::vector<Value>&& params, std::int64_t now)
      : owned_principal_(std::move(principal)),
        owned_params_(std::move(params)),
        tx(tx),
        principal(*owned_principal_),
        params(owned_params_),
        now_micros(now) {}
  // A caller made for the context alone with borrowed parameters would be gone before the
  // context: hand the parameters over too, or keep the caller.
  ExecContext(StorageTx& tx, Principal&& principal, const std::vector<Value>& params, std::int64_t now) = delete;
  ExecContext(const ExecContext&) = delete;
  ExecContext& operator=(const ExecContext&) = delete;

 private:
  // Declared first, so that they are made before the references to them.
  std::optional<Principal> owned_principal_;
  std::vector<Value> owned_params_;

 public:
  StorageTx& tx;
  const Principal& principal;
  const std::vector<Value>& params;
  std::int64_t now_micros;
  // Taken by the engine's commit.
  std::vector<AuditNote> audit_notes;
  std::vector<ChangeItem> changes;
  // The materialised common table expressions of the running query, by name.
  std::unordered_map<std::string, std::shared_ptr<const StatementResult>> ctes;
  std::unordered_map<std::string, std::shared_ptr<const CompiledExprEntry>> compiled;
  std::shared_ptr<const OuterFrame> outer_frame;
  // Routine cache: a null definition records a known absence.
  std::unordered_map<std::string, std::shared_ptr<const RoutineDef>> routines;
  std::vector<std::shared_ptr<PendingAfterEvent>> pending_after;

  // Appends a finished child context's change records, audit notes and pending AFTER
  // trigger events, in that order, to this context's lists.
  void absorb_child(ExecContext& child);
};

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
  virtual std::expected<StatementResult, SqlError> execute_statement(ExecContext& ctx,
                                                                     const ParsedStatement& st) = 0;
  // Runs an already unwrapped standard statement (the inner statement of EXPLAIN ANALYZE).
  virtual std::expected<StatementResult, SqlError> execute_sql_statement(
      ExecContext& ctx, const ParsedStatement& st) {
    return execute_statement(ctx, st);
  }
  virtual std::expected<std::vector<std::string>, SqlError> explain_statement(
      ExecContext& ctx, const ParsedStatement& st) = 0;
  virtual std::expected<VerifyReport, SqlError> verify_database(ExecContext& ctx) = 0;
};

void set_statement_engine(std::shared_ptr<StatementEngine> engine);
std::shared_ptr<StatementEngine> statement_engine();

std::expected<std::vector<ParsedStatement>, SqlError> parse_statements(const std::string& sql);
std::expected<StatementResult, SqlError> execute_statement(ExecContext& ctx, const ParsedStatement& st);
std::expected<StatementResult, SqlError> execute_sql_statement(ExecContext& ctx, const ParsedStatement& st);
std::expected<std::vector<std::string>, SqlError> explain_statement(ExecContext& ctx, const ParsedStatement& st);
std::expected<VerifyReport, SqlError> verify_database(ExecContext& ctx);

// Exactly one statement: 42601 "empty statement" for none, 42601 "send one statement per
// query; use a transaction to run several" for more.
std::expected<ParsedStatement, SqlError> parse_one_statement(const std::string& sql);
// The same, sharing the parsed statement the engine keeps for the text.
std::expected<std::shared_ptr<const ParsedStatement>, SqlError> parse_one_statement_shared(const std::string& sql);
std::expected<std::vector<std::string>, SqlError> split_statements(const std::string& sql);

}  // namespace tarvik::core
