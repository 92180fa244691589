#pragma once

// The FROM clause of a SELECT: each FROM item read into a row set (tables under their SELECT
// privilege and row-level security, CTEs, subqueries, table functions), then joined.

#include <optional>
#include <vector>

#include "tarvik-core/expr/compile.hpp"
#include "tarvik-core/sql_error.hpp"
#include "tarvik-core/storage/statements.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core {

// Rows with the scope that names their columns; `types` holds each column's type when known.
struct RowSet {
  std::vector<ScopeColumn> columns;
  std::vector<std::optional<DataType>> types;
  std::vector<std::vector<Value>> rows;
};

// The joined rows of the whole FROM clause; an empty clause gives one row of no columns.
// `where` (or null) only helps choose key lookups: the caller still filters by it.
SqlResult<RowSet> execute_from(ExecContext& ctx, const std::vector<sql::TableRef>& from,
                               const sql::Expr* where);

}  // namespace tarvik::core
