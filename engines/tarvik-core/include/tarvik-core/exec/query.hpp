#pragma once

// The query executor: SELECT, VALUES, set operations and WITH, from a parsed query to a
// statement result.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-core/expr/compile.hpp"
#include "tarvik-core/sql_error.hpp"
#include "tarvik-core/storage/statements.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core {

// Command "SELECT", the columns with their type names, the rows in order, the row count.
SqlResult<StatementResult> execute_query(ExecContext& ctx, const sql::Query& query);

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

// The type name of a result column: the known type's name, else the kind of the first
// non-null value in the column, else "text".
std::string result_column_type_name(std::optional<DataType> type,
                                    const std::vector<std::vector<Value>>& rows, std::size_t column);

}  // namespace tarvik::core
