#pragma once

// Executors of the data-definition kinds that need no file of their own.

#include "tarvik-values/sql_error.hpp"
#include "tarvik-storage/statements.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core {

SqlResult<StatementResult> execute_create_schema(ExecContext& ctx, const sql::CreateSchema& s);
SqlResult<StatementResult> execute_create_type(ExecContext& ctx, const sql::CreateType& t);
SqlResult<StatementResult> execute_drop_extension(const sql::Drop& d);

}  // namespace tarvik::core
