#pragma once

// Compiling parsed SQL expressions into `Expr` trees.
//
// All name work happens here, once per statement: column names become row positions, `$n`
// parameter positions, function names built-in identifiers or stored-routine calls;
// aggregate and window calls are gathered for the executor and read back from slots;
// subqueries are bound to the outer columns they use and, when they use none, run once and
// folded into constants; values fixed for the statement (its time, the caller's role, the
// server version) become constants.
//
// Children are visited by visit_expr_nodes in this order: Binary, IsDistinct, Like: left
// then right; Not, Neg, IsNull, IsBool, Cast: the operand; InList: needle then list;
// Between: operand, low, high; Case: operand, each WHEN and its THEN, ELSE; Call, UserCall:
// the arguments; Subquery: the needle of an IN subquery only.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-core/expr/expr.hpp"
#include "tarvik-storage/principal.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-values/value.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core {

// Gives an InList node its in_set when its list is long and all constants of one kind
// (integers or texts, nulls allowed); leaves it as it is otherwise.
void index_in_list(Expr& e);

struct ScopeColumn {
  std::string relation;
  std::string name;
  // The column's type by the name clients know it by ("integer", "character varying"), for
  // the texts that name argument types; empty when the scope does not know it. Always a
  // static text.
  std::string_view type = {};
};

// The name clients know a column's type by, from the type as its definition wrote it
// ("varchar(20)" is "character varying", "serial" is "integer"); empty for an array or a type
// of a form not listed.
std::string_view declared_type_name(std::string_view declared);

// The SQL-language routine whose body is being compiled: its name and argument names.
struct RoutineArgNames {
  std::string routine;
  std::vector<std::string> args;
};

// What one compilation may refer to; built by the caller and borrowed for the compilation.
struct CompileScope {
  std::vector<ScopeColumn> columns;
  Principal principal;
  std::vector<Value> params;
  std::int64_t statement_time = 0;          // microseconds since 1970-01-01 UTC
  WindowRegistry* windows = nullptr;        // only where window functions are allowed
  std::optional<RoutineArgNames> routine;   // only inside SQL-language routine bodies
  // The access mode of the open transaction, which current_setting('transaction_read_only')
  // tells; none outside BEGIN ... COMMIT.
  std::optional<bool> transaction_read_only;
  // Whether the statement reads a read-only replica, which pg_is_in_recovery() tells.
  bool on_replica = false;
};

// The grouping context of the output of a grouped query. In force only while `aggregates`
// is set.
struct GroupingScope {
  std::vector<AggregateCall>* aggregates = nullptr;
  std::vector<std::pair<std::string, std::uint32_t>> group_texts;  // (SQL text, slot)
  std::vector<std::uint32_t> group_columns;                        // scope positions
  std::uint32_t aggregate_slot_base = 0;

  bool active() const { return aggregates != nullptr; }
};

// The release number shown by version().
inline constexpr std::string_view TARVIK_RELEASE = "0.2.9";

std::expected<Expr, SqlError> compile_expr(const CompileScope& scope, GroupingScope& grouping,
                                           const sql::Expr& expr);
std::expected<Expr, SqlError> compile_expr_ungrouped(const CompileScope& scope,
                                                     const sql::Expr& expr);

// Whether compiling any of `exprs` over `scope` would read one of the scope's first `stored`
// columns, itself or through a subquery that refers to it. Worked out from the names alone, as
// the compiler binds them, so nothing runs; a name the scope does not answer reads nothing
// here (compiling it fails). Null entries are passed by.
std::expected<bool, SqlError> reads_scope_columns(const CompileScope& scope, std::size_t stored,
                                                  std::span<const sql::Expr* const> exprs);

// Whether every column `query` names is answered by one of its own levels, so that it reads
// nothing of an enclosing query's rows (a reference to a routine's variable counts as not).
// Only definitions are read; false outside a statement.
std::expected<bool, SqlError> query_is_self_contained(const sql::Query& query);

// What a number literal's text loses when it is read as a value, said to the user: nothing
// for a text read exactly (an integer of 64 bits, a decimal within a numeric's 38 digits and
// 18 places) or refused; else the note that it was rounded to 18 places, or read as a float
// beyond a numeric's range.
std::optional<std::string> inexact_number_note(const std::string& text);

// Reads once, as a vector, each operand of a distance operator that is a parameter or a cast
// of one to vector, instead of once per row. Only for an expression that is evaluated with
// these same parameters: a compiled form kept for later runs must not have them folded in.
void bind_vector_operands(Expr& e, std::span<const Value> params);

std::expected<Expr, SqlError> resolve_identifier(const CompileScope& scope,
                                                 const GroupingScope& grouping,
                                                 const std::optional<std::string>& qualifier,
                                                 const sql::Ident& ident);

// The scope lookup: one position, none, or 42702 'column reference "{}" is ambiguous'.
std::expected<std::optional<std::uint32_t>, SqlError> lookup_column(
    const std::vector<ScopeColumn>& columns, const std::optional<std::string>& qualifier,
    std::string_view name);

std::expected<std::vector<SortKey>, SqlError> compile_sort_keys(
    const CompileScope& scope, const std::vector<sql::OrderByItem>& items,
    GroupingScope& grouping);

std::expected<WindowFrame, SqlError> compile_window_frame(const CompileScope& scope,
                                                          const sql::WindowFrame& frame);

// The three built-in settings answered from the principal; nothing for any other name.
std::optional<Value> builtin_setting(const Principal& principal, std::string_view name);

// A setting's value as SHOW and current_setting answer it, by its lower-case name: the fixed
// server values, the session's settings, the caller's identity (a tenant or user id it does
// not have is NULL). `transaction_read_only` is the open transaction's access mode, none
// outside BEGIN ... COMMIT. Nothing for a name this system does not know.
std::optional<Value> setting_value(const Principal& principal, std::optional<bool> transaction_read_only,
                                   std::string_view name);

// Folding of SQL names (unquoted to lower case).
std::string ident_to_name(const sql::Ident& ident);
std::expected<std::string, SqlError> resolve_relation_name(const sql::ObjectName& name);

// Whether the call is of a built-in scalar function whose value depends on its arguments
// alone (and the statement's fixed settings), so that evaluating it once more, or earlier,
// gives the same value: not random() or gen_random_uuid(), no aggregate, window function or
// stored routine.
bool repeatable_builtin_call(const sql::FunctionCall& call);

// The name of a select item written without an alias: "?column?" when nothing names it.
std::string default_column_name(const sql::Expr& expr);

// Maps an SQL type to a column type (the serial flag set for the serial spellings).
std::expected<std::pair<DataType, bool>, SqlError> column_type_from_sql(const sql::TypeName& t);

// Analyses over the parsed tree.
std::optional<AggregateKind> aggregate_kind(std::string_view name, bool star);
// Whether a call of that name is answered by the engine itself (built-ins, aggregates, window
// and set-returning functions) rather than by a stored routine.
bool is_engine_function(std::string_view name);
// The set-returning functions the engine answers itself in FROM.
bool is_builtin_set_function(std::string_view name);
bool expr_has_aggregate(const sql::Expr& expr);
void join_equality_keys(const sql::Expr& on, const std::vector<ScopeColumn>& left,
                        const std::vector<ScopeColumn>& right,
                        std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs);

}  // namespace tarvik::core
