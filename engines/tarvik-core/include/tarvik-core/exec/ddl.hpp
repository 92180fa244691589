#pragma once

// Data-definition statements: the admin rule, then the executor of each kind.

#include "tarvik-core/sql_error.hpp"
#include "tarvik-core/storage/statements.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core {

SqlResult<StatementResult> execute_ddl(ExecContext& ctx, const sql::Statement& statement);

}  // namespace tarvik::core
