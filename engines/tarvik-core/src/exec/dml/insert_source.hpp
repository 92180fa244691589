#pragma once

// The source rows of an INSERT, which a view target shares with a table target.

#include <optional>
#include <vector>

#include "tarvik-core/session/exec_context.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core {

// One entry per target column; none stands for DEFAULT (which is not NULL).
using SourceRow = std::vector<std::optional<Value>>;

// Every source row, computed before the first write: the VALUES rows, the query's rows, or
// one empty row for DEFAULT VALUES.
SqlResult<std::vector<SourceRow>> insert_source_rows(ExecContext& ctx, const std::optional<sql::Box<sql::Query>>& source);

}  // namespace tarvik::core
