/*
 * Declares two entry points that each take the execution context and a parsed tree and return a
 * result or an error.
 */
#pragma once

#include <string>

#include "tarvik-values/sql_error.hpp"
#include "tarvik-core/session/exec_context.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core {

SqlResult<StatementResult> execute_set(ExecContext& ctx, const sql::SetVariable& set);
SqlResult<StatementResult> execute_show(ExecContext& ctx, const sql::Show& show);

}  // namespace tarvik::core
