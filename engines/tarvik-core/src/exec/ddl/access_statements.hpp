#pragma once

// Executors of the statements that change who may reach a table and its rows, and of ALTER
// TABLE: GRANT/REVOKE, CREATE/DROP POLICY.

#include "tarvik-core/session/exec_context.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core {

SqlResult<StatementResult> execute_grant_revoke(ExecContext& ctx, const sql::Grant& grant);
SqlResult<StatementResult> execute_create_policy(ExecContext& ctx, const sql::CreatePolicy& policy);
SqlResult<StatementResult> execute_drop_policy(ExecContext& ctx, const sql::Drop& drop);
SqlResult<StatementResult> execute_alter_table(ExecContext& ctx, const sql::AlterTable& alter);

}  // namespace tarvik::core
