#pragma once

// Tables as statements use them: loading and saving definitions in the "catalog" tree, the
// admin rule, table privileges, the DDL record, and the per-statement compiled form of a
// table (defaults, checks, row-level security policies) with its two security checks.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-values/catalog/table_def.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-core/expr/expr.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-core/session/exec_context.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core {

using TableCommand = Privilege;

// 42501 "{what} needs an admin key" unless the caller is an administrator.
SqlResult<void> require_admin(const ExecContext& ctx, std::string_view what);

// The definition stored under `name` in "catalog", none when absent.
SqlResult<std::optional<TableDef>> load_table_def(StorageTx& tx, std::string_view name);
SqlResult<void> save_table_def(StorageTx& tx, const TableDef& def);
// Every definition in "catalog", in ascending byte order of name; the first undecodable
// record fails the whole listing.
SqlResult<std::vector<TableDef>> load_all_table_defs(StorageTx& tx);
// A stored record holds each name as a JSON string. A name of plain printable ASCII without
// '"', '\' or '/' is written between its quotes as it is, so a record without that quoted
// text does not name it: that text, or none for a name a record may hold escaped.
std::optional<std::string> quoted_in_records(std::string_view name);
// Whether `record` may name what `quoted` (from quoted_in_records) stands for; always for none.
bool may_name(std::string_view record, const std::optional<std::string>& quoted);
// Every definition in "catalog" that may name `name` (as its own name, a column, a foreign
// key's target or a relation a materialized view reads), in the order of
// load_all_table_defs; a record that cannot name it is not decoded. For a statement about
// one relation, so that it does not pay for decoding the whole catalog.
SqlResult<std::vector<TableDef>> load_table_defs_naming(StorageTx& tx, std::string_view name);
// (referencing table, its foreign key) for every foreign key whose target is `name`, the
// table itself included, in table-name order then declaration order.
SqlResult<std::vector<std::pair<TableDef, ForeignKeyDef>>> referencing_foreign_keys(StorageTx& tx,
                                                                                    std::string_view name);
// The position of each named column, in the order of `names`; the first unknown name gives
// 42703 'column "{}" of table "{}" does not exist'.
SqlResult<std::vector<std::size_t>> column_positions(const TableDef& def, const std::vector<std::string>& names);
// 42P01 'relation "{}" does not exist' when absent.
SqlResult<TableDef> require_table(ExecContext& ctx, std::string_view name);
// The same, as the one decoded copy every statement shares, for callers that only read it.
SqlResult<std::shared_ptr<const TableDef>> require_shared_table(ExecContext& ctx, std::string_view name);
// 42501 "permission denied for table {}" unless admin or granted (directly or to public).
SqlResult<void> require_table_privilege(ExecContext& ctx, const TableDef& def, Privilege p);

// Marks a table as having its rows written by a statement (or its triggers fired) on this
// thread, for as long as the object lives. A statement that writes rows holds the table's
// definition as it loaded it; a trigger or function it runs must not change that layout
// under it.
class TableBeingWritten {
 public:
  explicit TableBeingWritten(std::string name);
  ~TableBeingWritten();
  TableBeingWritten(const TableBeingWritten&) = delete;
  TableBeingWritten& operator=(const TableBeingWritten&) = delete;
};
// 55006 'cannot {statement} "{}" because it is being used by active queries in this session'
// while a statement on this thread writes the table's rows.
SqlResult<void> refuse_if_being_written(std::string_view name, std::string_view statement);

// A result of no columns and no rows that carries only its command tag.
StatementResult command_only(std::string command);

// Queues one "ddl" change record and one "ddl" audit note; the text is cut to 4000 bytes on a
// character boundary followed by "…". Never fails.
void record_ddl(ExecContext& ctx, std::string_view sql, std::string_view command);
// CREATE/DROP EXTENSION: the command-only result for the extensions this build carries
// (uuid-ossp, vector, postgis, plpgsql), or for any name under DROP ... IF EXISTS; otherwise
// 0A000 'extension "{}" is not available'. An unquoted name is folded to lower case.
SqlResult<StatementResult> check_extension_available(const sql::Ident& name, bool flag,
                                                     std::string_view command);
// A statement text as kept in audit notes and change records (the same cut).
std::string cut_statement_text(std::string_view sql);

// A compile scope over `columns` with the statement's caller, parameters and time.
CompileScope statement_scope(const ExecContext& ctx, std::vector<ScopeColumn> columns);
// A table's column in a scope under `relation`, with its declared type's name.
ScopeColumn table_scope_column(std::string relation, const ColumnDef& column);

struct CompiledPolicy {
  std::optional<Expr> using_expr;
  std::optional<Expr> check_expr;
  std::string name;
  std::vector<std::string> roles;
  TableCommand command = TableCommand::All;
  std::optional<std::string> using_sql;
  std::optional<std::string> check_sql;
};

// A table definition compiled for one statement.
struct CompiledTable {
  TableDef def;
  std::vector<ScopeColumn> scope;               // one per column, qualified by the scope name
  std::vector<std::optional<Expr>> defaults;    // one per column
  std::vector<std::pair<std::string, Expr>> checks;
  std::vector<CompiledPolicy> policies;
};

SqlResult<CompiledTable> compile_table(ExecContext& ctx, TableDef def, std::string_view scope_name);
// An expression with no columns in scope, evaluated once (LIMIT, OFFSET, options...).
SqlResult<Value> eval_const_expr(ExecContext& ctx, const sql::Expr& expr);
// Row-level security on reads: whether the caller may see the stored row.
SqlResult<bool> rls_row_visible(ExecContext& ctx, const CompiledTable& table, TableCommand command,
                                std::span<const Value> row);
// Row-level security on writes: 42501 'new row violates row-level security policy for table
// "{}"' unless an applicable policy allows the new row.
SqlResult<void> check_rls_new_row(ExecContext& ctx, const CompiledTable& table, TableCommand command,
                                  std::span<const Value> row);

}  // namespace tarvik::core
