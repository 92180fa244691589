#pragma once

// The query executor: SELECT, VALUES, set operations and WITH, from a parsed query to a
// statement result.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik-values/catalog/table_def.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-core/session/exec_context.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core {

// Command "SELECT", the columns with their type names, the rows in order, the row count.
SqlResult<StatementResult> execute_query(ExecContext& ctx, const sql::Query& query);

// The order in which a SELECT over its one table, of the columns given, would ask for the
// table's rows so as to stop early (see WantedOrder); none when it would ask for none.
std::optional<WantedOrder> select_wanted_order(ExecContext& ctx, const sql::Select& select, const sql::Query* order_limit,
                                               const std::vector<ScopeColumn>& columns);

// A SELECT of nothing but min(c) and max(c), both, of a column c that leads an index (or the
// primary key) of its one stored table, over all its rows: its answers lie at the two ends of
// c's order, where a read from each end stops at its first non-null value. The two selects
// that read one end each: min's items, then max's. None for any other SELECT.
SqlResult<std::optional<std::pair<sql::Select, sql::Select>>> both_ends_selects(ExecContext& ctx,
                                                                                const sql::Select& select,
                                                                                const sql::Query* order_limit);

// Renames result columns after an alias column list (a data type after an alias is ignored):
// 42601 "too many column names: {} given for {} columns" when there are more aliases.
SqlResult<void> apply_column_aliases(std::vector<StatementColumn>& columns,
                                     const std::vector<sql::Ident>& aliases);

// The row identity of grouping, DISTINCT and set operations: the key texts of the values,
// each after its length.
std::string group_key_text(const std::vector<Value>& values);
// Appends one value's part of that identity to `out`.
void append_group_key(std::string& out, const Value& v);

// A stored query text (views, materialized views) parsed back: XX000 "a stored query could
// not be read" or "a stored query is not a query".
SqlResult<sql::Query> decode_stored_query(std::string_view text);

// The result of INSERT, UPDATE or DELETE: without RETURNING the tag and the row count; with
// RETURNING the items compiled over `scope` and evaluated over each affected row.
SqlResult<StatementResult> build_dml_result(ExecContext& ctx,
                                            const std::vector<sql::SelectItem>* returning,
                                            const std::vector<ScopeColumn>& scope,
                                            const std::vector<std::vector<Value>>& rows,
                                            std::string_view command);

// The same, with the declared type of each scope column when known: a RETURNING item that
// is a plain reference to such a column takes that type's name even when no row comes back.
SqlResult<StatementResult> build_dml_result(ExecContext& ctx,
                                            const std::vector<sql::SelectItem>* returning,
                                            const std::vector<ScopeColumn>& scope,
                                            const std::vector<std::optional<DataType>>& types,
                                            const std::vector<std::vector<Value>>& rows,
                                            std::string_view command);

// The declared type of every column of a table, in column order (for build_dml_result).
std::vector<std::optional<DataType>> declared_column_types(const TableDef& def);

// The type name of a result column: the known type's name, else the kind of the first
// non-null value in the column, widened over the column's other numbers (see
// wider_number_type), else "text".
std::string result_column_type_name(std::optional<DataType> type,
                                    const std::vector<std::vector<Value>>& rows, std::size_t column);

// The type that holds the numbers of both types when they differ and both are int, numeric or
// float: float when either is, else numeric. None for any other pair.
std::optional<std::string_view> wider_number_type(std::string_view a, std::string_view b);

}  // namespace tarvik::core
