#pragma once

// Statement entry: one parsed statement run inside its context, sent to the executor of its
// kind (the text is read into statements by statement_text.hpp).

#include <string>
#include <string_view>
#include <vector>

#include "tarvik-values/sql_error.hpp"
#include "tarvik-core/exec/statement_text.hpp"
#include "tarvik-core/session/exec_context.hpp"
#include "tarvik-sql/ast.hpp"
#include "tarvik-sql/parser.hpp"

namespace tarvik::core {


SqlResult<StatementResult> run_parsed_statement(ExecContext& ctx, const ParsedStatement& st);
// A standard statement tree: installs the context's callbacks, runs the executor of the
// statement's kind and fires the AFTER triggers it queued.
SqlResult<StatementResult> run_sql_statement(ExecContext& ctx, const sql::Statement& st);

// Fires the AFTER trigger events queued on the context until none is left.
SqlResult<void> fire_pending_after_triggers(ExecContext& ctx);

// The EXPLAIN lines of the statement inside EXPLAIN, first line first; nothing runs.
SqlResult<std::vector<std::string>> explain_statement_lines(ExecContext& ctx, const sql::Statement& st);


}  // namespace tarvik::core
