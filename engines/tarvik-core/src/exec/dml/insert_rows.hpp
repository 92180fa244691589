#pragma once

// The statement that carries the rows of insert_rows to the executor, through the commit
// queue as any other write.

#include <memory>

#include "tarvik-core/exec/insert_rows.hpp"
#include "tarvik-core/session/exec_context.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core::dml {

// `one_row` (a parsed INSERT) with `rows` to run it for; the tree is its own copy.
ParsedStatement statement_with_rows(const ParsedStatement& one_row, std::shared_ptr<const ParameterRows> rows);
// The rows a statement carries, null for any other statement.
const ParameterRows* statement_rows(const ParsedStatement& st);

// The INSERT once for each row of parameters, as one statement; 0A000 when it is not of one
// VALUES row, or names a view.
SqlResult<StatementResult> execute_insert_rows(ExecContext& ctx, const sql::Insert& insert, const ParameterRows& rows);

}  // namespace tarvik::core::dml
