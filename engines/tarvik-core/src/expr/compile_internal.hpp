#pragma once

// The parts of the compiler that call each other across files.

#include <optional>
#include <string_view>
#include <vector>

#include "tarvik-core/expr/callbacks.hpp"
#include "tarvik-core/expr/compile.hpp"

namespace tarvik::core {

std::expected<Expr, SqlError> compile_function_call(const CompileScope& scope, GroupingScope& grouping,
                                                    const sql::Expr& whole, const sql::FunctionCall& call);

std::expected<std::vector<Expr>, SqlError> compile_call_args(const CompileScope& scope,
                                                             GroupingScope& grouping,
                                                             const std::vector<sql::Expr>& args);

std::expected<Expr, SqlError> compile_subquery(const CompileScope& scope, GroupingScope& grouping,
                                               const sql::Query& query, SubqueryKind kind,
                                               std::optional<Expr> needle, bool negated);

// The column references inside `query` that none of its own levels answers, in the order
// written: the candidates for columns of the enclosing query.
std::expected<std::vector<sql::Expr*>, SqlError> free_column_refs(ExecCallbacks& cb, sql::Query& query);

// 42803 inside an aggregate's arguments, ORDER BY or FILTER means an aggregate in an
// aggregate.
SqlError nested_aggregate_error(SqlError e);

// A built-in scalar function by folded name: identifier, variant and argument limits
// (max -1: no upper bound).
struct BuiltinEntry {
  Builtin id;
  std::uint8_t variant;
  int min_args;
  int max_args;
};
std::optional<BuiltinEntry> find_builtin(std::string_view name);
// The variant of Builtin::Format that quotes one name, as "%I" does.
inline constexpr std::uint8_t kQuoteIdent = 1;

// Window-only functions: kind and argument limits.
struct WindowOnlyEntry {
  AggregateKind kind;
  int min_args;
  int max_args;
};
std::optional<WindowOnlyEntry> find_window_only(std::string_view name);

SqlError arity_error(std::string_view name, std::size_t count);

std::string ascii_lower_text(std::string_view s);

}  // namespace tarvik::core

namespace tarvik::core {
struct QueryRows;
// The value of a Scalar or Exists subquery from its rows.
std::expected<Value, SqlError> subquery_rows_value(SubqueryKind kind, bool negated, const QueryRows& rows);
}  // namespace tarvik::core
